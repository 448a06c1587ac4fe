// The client's start without starting a process: the command line rules, hiding the
// arguments, the scheme handler's desktop entry, the mimeapps.list edits, the choice of
// processes the uninstall ends, and the registration in a temporary home.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/store/atomic_file.h"
#include "src/main/command_line.h"
#include "src/shell/layout.h"
#include "src/main/leftover.h"
#include "src/main/registration.h"
#include "src/main/uninstall.h"
#include "tests/main/env_fixture.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::TempFolder;
using testkit::write_text;

// Besides standing for an ordinary link in the rows below, its length places the third argument in
// the block that the blanking test lays out.
constexpr std::string_view kLink = "https://sala.vokari.app/#AAAA";

// The rows hold the arguments without the program name, so index 0 is what the user or the desktop
// passed first. Whether that first argument is a switch decides how the rest is read.
TEST(CommandLine, OnlyAFirstSwitchIsHonoured) {
  struct Row {
    std::vector<std::string> args;
    StartMode mode;
    // Index into args, not the text, so a row can tell a link at the front from one that follows a
    // leading "--". Empty means the start has no link.
    std::optional<std::size_t> link;
  };
  const std::string link(kLink);
  // Two rows to compare: in {"--", link, ...} the marker sits at index 0, so the link is argument
  // 1 and the switches behind it are inert. In {"--desinstalar", "--", "--silencioso"} the marker
  // comes after a switch: it cuts off "--silencioso", so the uninstall still asks, and what
  // follows it is not taken as a link.
  const std::vector<Row> rows = {
      {{}, StartMode::Start, std::nullopt},
      {{link}, StartMode::Start, 0},
      // A link first: no switch after it counts, however it got there.
      {{link, "--desinstalar"}, StartMode::Start, 0},
      {{link, "--desinstalar", "--silencioso"}, StartMode::Start, 0},
      {{"vokari:x\" --desinstalar"}, StartMode::Start, 0},
      {{"vokari:x\"", "--desinstalar", "--silencioso"}, StartMode::Start, 0},
      {{"--desinstalar"}, StartMode::UninstallAsking, std::nullopt},
      {{"--desinstalar", "--silencioso"}, StartMode::UninstallSilently, std::nullopt},
      {{"--silencioso", "--desinstalar"}, StartMode::UninstallSilently, std::nullopt},
      {{"--desinstalar", "otra cosa", "--silencioso"}, StartMode::UninstallSilently, std::nullopt},
      // Byte for byte: another letter case is no switch.
      {{"--DESINSTALAR"}, StartMode::Start, 0},
      {{"--DESINSTALAR", "--desinstalar"}, StartMode::Start, 0},
      {{"--silencioso"}, StartMode::Start, std::nullopt},
      // "--" ends the switches; what follows a leading "--" is the link.
      {{"--", "--desinstalar"}, StartMode::Start, 1},
      {{"--", link}, StartMode::Start, 1},
      {{"--", link, "--desinstalar", "--silencioso"}, StartMode::Start, 1},
      {{"--"}, StartMode::Start, std::nullopt},
      {{"--desinstalar", "--", "--silencioso"}, StartMode::UninstallAsking, std::nullopt},
  };
  for (const auto& row : rows) {
    // Brackets around each argument keep the boundaries visible in a failure message, since some
    // rows hold spaces and quotes inside one argument.
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "] ";
    const CommandLine line = read_command_line(row.args);
    // Compared as integers so a mismatch prints as two plain numbers.
    EXPECT_EQ(static_cast<int>(line.mode), static_cast<int>(row.mode)) << shown;
    EXPECT_EQ(line.link_argument, row.link) << shown;
  }
}

TEST(CommandLine, TakingTheArgumentsBlanksThemInPlace) {
  // One block, as the system lays the arguments out.
  std::string block = "Vokari.exe";
  // The terminator is appended as a character of its own: appending a string literal stops at its
  // first zero, so one written inside the literal would be lost.
  block += '\0';
  block += kLink;
  block += '\0';
  block += "--x";
  block += '\0';
  // The pointers are taken after the last append, because growing the string could move its
  // buffer. "Vokari.exe" fills 0 to 9 and its zero is at 10, so the link starts at 11; its 29
  // characters end in a zero at 40, and "--x" starts at 41, which is 12 + 29.
  char* argv[] = {block.data(), block.data() + 11, block.data() + 12 + kLink.size(), nullptr};
  // The returned strings must own their text: the next checks need the values intact after the
  // block they came from has been overwritten.
  const auto args = take_arguments(3, argv);
  EXPECT_EQ(args, (std::vector<std::string>{std::string(kLink), "--x"}));
  EXPECT_EQ(std::string_view(argv[0]), "Vokari.exe");
  // From the program name's own terminator at 10 to the end, 35 bytes must all be zero. The
  // program name before them stays, as argv[0] is still expected to read "Vokari.exe".
  EXPECT_EQ(block.substr(10), std::string(block.size() - 10, '\0'));
}

// Reads an entry's Exec line the way a desktop launcher does: the value's string escapes,
// then the argument quoting, then the field codes, with `url` for %u.
std::vector<std::string> launch_arguments(const std::string& entry, const std::string& url) {
  // The leading newline makes the match start at a line, so "Exec=" inside another value, or a key
  // ending in it, is not taken.
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  // Skips the six characters of "\nExec=" and stops before the next newline; the search starts at
  // at + 1 so it does not find the newline already matched. With no later newline the length is
  // huge and substr cuts it at the end of the entry.
  const std::string raw = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string value;
  // First layer, the value's string escapes. It has to run before the quoting is read: four
  // backslashes in the file become two here and a single one inside the quotes below. A backslash
  // that ends the value is kept.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    const char c = raw[++i];
    // A character with no special meaning after the backslash stands for itself, which is how a
    // doubled backslash becomes one.
    value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> args;
  std::string current;
  // Tells an empty quoted argument from a mere gap: "" sets it and yields an empty string, while a
  // run of spaces yields nothing.
  bool started = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      started = true;
      // Steps over the opening quote and stops on the closing one, which the outer loop then
      // passes. Spaces in between are copied and do not split the argument.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Inside quotes a backslash is dropped only before a double quote, backtick, dollar sign
        // or another backslash; before any other character it is kept as text.
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"`$\\").find(value[i + 1]) != std::string::npos)
          ++i;
        current += value[i];
      }
    } else if (value[i] == ' ') {
      if (started) args.push_back(current);
      current.clear();
      started = false;
    } else {
      current += value[i];
      started = true;
    }
  }
  // The last argument has no space after it to push it.
  if (started) args.push_back(current);
  // Field codes are expanded after the splitting, so spaces and quotes in the link cannot break it
  // into more arguments.
  for (auto& arg : args) {
    // Built apart from arg so that the inserted link is not scanned again for "%". For example
    // "/opt/%%u/Vokari.exe" gives "/opt/%u/Vokari.exe": the pair becomes one "%" and the "u" is
    // then copied as an ordinary letter.
    std::string expanded;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%' || i + 1 == arg.size()) {
        expanded += arg[i];
        continue;
      }
      // Codes other than "%%" and "%u" expand to nothing; a lone "%" at the end of an argument was
      // already copied above.
      const char code = arg[++i];
      if (code == '%')
        expanded += '%';
      else if (code == 'u')
        expanded += url;
    }
    arg = expanded;
  }
  return args;
}

TEST(DesktopEntry, ThePathReachesTheLauncherWholeAndTheLinkComesAfterTheEnd) {
  // A link with a quote and a switch in it: if either took effect, the launcher would see more
  // than three arguments or a switch of its own.
  const std::string url = "vokari://j/abc\" --desinstalar";
  for (const std::string path :
       {"/opt/Mi Programa/Vokari.exe", "/opt/a\"b/Vokari.exe", "/home/$HOME/Vokari.exe", "/opt/%u/Vokari.exe",
        "/opt/100%%/Vokari.exe", "/opt/a\\b/Vokari.exe", "/opt/a\nb/Vokari.exe", "/opt/a\tb`c/Vokari.exe"}) {
    const std::string entry = url_handler_desktop_entry(path);
    // Each path holds a character that one of the three layers treats specially and must come back
    // unchanged. The "--" before the link is what makes read_command_line take the next argument
    // as a link, whatever it looks like.
    EXPECT_EQ(launch_arguments(entry, url), (std::vector<std::string>{path, "--", url})) << entry;
    // The path with a newline in it must not add a line to the entry; written unescaped it would
    // make the count seven.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6) << entry;
  }
  // Checks the written text itself, independently of the decoder above: the path is quoted with
  // its "%" doubled, while the real "%u" stays outside the quotes.
  EXPECT_NE(url_handler_desktop_entry("/opt/%u/Vokari.exe").find("Exec=\"/opt/%%u/Vokari.exe\" -- %u\n"),
            std::string::npos);
}

TEST(Mimeapps, TheDefaultLineIsSetAndTakenBackAlone) {
  const std::string type(kUrlSchemeType), id(kUrlHandlerName);
  struct Row {
    // "with" is both the expected result of adding and the input for taking back. "without" may
    // differ from "before": a default that was replaced is not restored, and a missing final
    // newline stays added.
    std::string before, with, without;
  };
  const std::vector<Row> rows = {
      // A section that only our line was in goes with it (with the blank line put before it).
      {"", "[Default Applications]\n" + type + "=" + id + ";\n", ""},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + type + "=" + id + ";\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\n"},
      // Another handler's line is replaced; the other sections stay as they were.
      {"[Added Associations]\n" + type + "=otro.desktop;\n\n[Default Applications]\n" + type +
           "=otro.desktop;\n[X]\na=b",
       "[Added Associations]\n" + type + "=otro.desktop;\n\n[Default Applications]\n" + type + "=" + id +
           ";\n[X]\na=b\n",
       "[Added Associations]\n" + type + "=otro.desktop;\n\n[X]\na=b\n"},
      {"[Otra]\nx=y\n", "[Otra]\nx=y\n\n[Default Applications]\n" + type + "=" + id + ";\n", "[Otra]\nx=y\n"},
      // A comment keeps the section; an empty section that was there before is left alone.
      {"[Default Applications]\n# mío\n", "[Default Applications]\n" + type + "=" + id + ";\n# mío\n",
       "[Default Applications]\n# mío\n"},
  };
  // An empty section that never held our line is kept, so a section is dropped only when removing
  // the line is what emptied it.
  EXPECT_EQ(without_default_handler("[Default Applications]\n\n[X]\n", type, id), "[Default Applications]\n\n[X]\n");
  for (const auto& row : rows) {
    EXPECT_EQ(with_default_handler(row.before, type, id), row.with) << row.before;
    EXPECT_EQ(without_default_handler(row.with, type, id), row.without) << row.before;
  }
  // Taking back leaves another program's default alone, and keeps the rest of a list.
  const std::string other = "[Default Applications]\n" + type + "=otro.desktop;\n";
  EXPECT_EQ(without_default_handler(other, type, id), other);
  // A value may list several handlers separated by semicolons; only our name leaves the list and
  // the line survives with the others.
  EXPECT_EQ(without_default_handler("[Default Applications]\n" + type + "=" + id + ";otro.desktop;\n", type, id),
            "[Default Applications]\n" + type + "=otro.desktop;\n");
}

// Both user ids must match and the path must lie inside the folder by whole components: "VokariX"
// merely shares the beginning of the text, and ".." leads out again. The file name is compared
// without regard to letter case, and subfolders count.
TEST(Uninstall, OnlyThisUsersClientsOfTheProgramFolderAreEnded) {
  const fs::path folder = "/home/ana/.local/share/Programs/Vokari";
  struct Row {
    // Real and effective user id. The row 1000/0 is a process started by this user but running as
    // another, which must be left running.
    std::uint32_t uid, euid;
    std::string exe;
    bool ended;
  };
  const std::vector<Row> rows = {
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/Vokari.exe", true},
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/VOKARI.EXE", true},
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/sub/vokari.exe", true},
      {1001, 1001, "/home/ana/.local/share/Programs/Vokari/Vokari.exe", false},
      {1000, 0, "/home/ana/.local/share/Programs/Vokari/Vokari.exe", false},
      {1000, 1000, "/tmp/Vokari.exe", false},
      {1000, 1000, "/home/ana/.local/share/Programs/VokariX/Vokari.exe", false},
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/../Otro/Vokari.exe", false},
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/Vokari.exe.viejo", false},
      {1000, 1000, "/home/ana/.local/share/Programs/Vokari/Vokari", false},
  };
  for (const auto& row : rows) {
    const platform::ProcessFacts facts{.pid = 7, .uid = row.uid, .euid = row.euid, .executable = row.exe};
    EXPECT_EQ(is_installed_client(facts, 1000, folder), row.ended) << row.exe << " " << row.uid << "/" << row.euid;
  }
}

// The store and the places are built from tmp's path, so tmp has to stay the first member: members
// are initialised in declaration order and destroyed in reverse.
struct Home {
  TempFolder tmp;
  platform::RegistryStore store{tmp.path() / "registro"};
  DesktopPlaces places{.programs_menu = tmp.path() / "applications",
                       .desktop = tmp.path() / "Escritorio",
                       .mimeapps = tmp.path() / "config" / "mimeapps.list",
                       .icon_theme = std::nullopt};
};

TEST(Registration, TheSchemePointsAtTheRunningCopyAndTheVersionOnlyAtAnExistingEntry) {
  Home home;
  write_text(*home.places.mimeapps, "[Default Applications]\ntext/html=firefox.desktop\n");
  const fs::path exe = "/opt/copia/Vokari.exe";
  register_url_scheme(&home.store, home.places, exe);
  // Without an uninstall entry this must write nothing. Creating the key here would make a copy
  // that was merely run look installed, which the key_exists check below rules out.
  refresh_display_version(home.store);
  for (const auto& e : url_scheme_entries(exe)) EXPECT_EQ(home.store.get(e.key, e.name), std::optional(e.value));
  EXPECT_EQ(read_text(*home.places.programs_menu / kUrlHandlerName), url_handler_desktop_entry(exe));
  EXPECT_EQ(read_text(*home.places.mimeapps), "[Default Applications]\n" + std::string(kUrlSchemeType) + "=" +
                                                  std::string(kUrlHandlerName) + ";\ntext/html=firefox.desktop\n");
  EXPECT_FALSE(home.store.key_exists(kUninstallKey));

  // An installed copy: only the version changes.
  const fs::path installed = "/home/ana/Programs/Vokari/Vokari.exe";
  // Kept as the expected state: after the version is overwritten and refreshed, every one of these
  // values must be back, so the refresh may not disturb its neighbours.
  auto entries = uninstall_entries(installed, installed.parent_path());
  write_entries(home.store, entries);
  // set returns something that is false on success, as commit does further down.
  ASSERT_FALSE(home.store.set(kUninstallKey, "DisplayVersion", std::string("0.1.9")));
  refresh_display_version(home.store);
  for (const auto& e : entries) EXPECT_EQ(home.store.get(e.key, e.name), std::optional(e.value)) << e.name;
}

// Replacing the file by renaming a new one over it would turn the link into a plain file and cut
// it off from its target, so neither the link nor what it points at may change.
TEST(Registration, AMimeappsLinkIsLeftAlone) {
  Home home;
  const fs::path real = home.tmp.path() / "dotfiles" / "mimeapps.list";
  write_text(real, "[Default Applications]\n");
  fs::create_directories(home.places.mimeapps->parent_path());
  fs::create_symlink(real, *home.places.mimeapps);
  register_url_scheme(&home.store, home.places, "/opt/Vokari.exe");
  EXPECT_TRUE(fs::is_symlink(*home.places.mimeapps));
  EXPECT_EQ(read_text(real), "[Default Applications]\n");
}

// Follows links and returns the permission bits as a number, to compare with the octal constants.
std::uint32_t mode_of(const fs::path& p) { return static_cast<std::uint32_t>(fs::status(p).permissions()); }

// A rewritten file keeps the mode it had, with and without a batch; new files are readable
// by all, as the desktop's own are.
TEST(Registration, RewrittenFilesKeepTheirMode) {
  for (const bool batched : {false, true}) {
    // 0600 would show a file opened up to other users, and 0664 one narrowed to the mode new files
    // get.
    for (const std::uint32_t before : {0644u, 0600u, 0664u}) {
      Home home;
      // The mode is set after writing, since the one a new file starts with depends on the
      // process's umask, which chmod ignores.
      write_text(*home.places.mimeapps, "[Default Applications]\ntext/html=firefox.desktop\n");
      ::chmod(home.places.mimeapps->c_str(), before);
      write_text(*home.places.programs_menu / kUrlHandlerName, "viejo");
      ::chmod((*home.places.programs_menu / kUrlHandlerName).c_str(), before);
      platform::AtomicWriteBatch batch;
      register_url_scheme(&home.store, home.places, "/opt/copia/Vokari.exe", batched ? &batch : nullptr);
      // With a batch the files are examined only after the commit.
      if (batched) {
        ASSERT_FALSE(batch.commit());
      }
      // Proves the rewrite took place; otherwise an untouched file would pass the mode checks.
      ASSERT_NE(read_text(*home.places.mimeapps).find(kUrlHandlerName), std::string::npos);
      EXPECT_EQ(mode_of(*home.places.mimeapps), before) << std::oct << before << " batch " << batched;
      EXPECT_EQ(mode_of(*home.places.programs_menu / kUrlHandlerName), before) << std::oct << before;
    }
    Home fresh;
    platform::AtomicWriteBatch batch;
    register_url_scheme(&fresh.store, fresh.places, "/opt/copia/Vokari.exe", batched ? &batch : nullptr);
    if (batched) {
      ASSERT_FALSE(batch.commit());
    }
    EXPECT_EQ(mode_of(*fresh.places.mimeapps), 0644u) << batched;
    EXPECT_EQ(mode_of(*fresh.places.programs_menu / kUrlHandlerName), 0644u) << batched;
  }
}

// Every file, folder, store key and mimeapps.list section that only the registration held
// goes with it; what the user keeps beside them stays.
TEST(Registration, RemovingItLeavesNoEmptyFolderKeyOrSection) {
  Home home;
  home.places.icon_theme = home.tmp.path() / "share" / "icons" / "hicolor";
  const fs::path exe = "/opt/copia/Vokari.exe";
  register_url_scheme(&home.store, home.places, exe);
  write_entries(home.store, uninstall_entries(exe, exe.parent_path()));
  write_text(*home.places.icon_theme / kIconFile, "<svg/>");
  write_text(*home.places.programs_menu / kShortcutName, "x");
  write_text(*home.places.desktop / kShortcutName, "x");
  remove_registration(&home.store, home.places);
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(home.tmp.path())) left.push_back(e.path());
  // Directory iteration has no fixed order. Sorted by bytes, the capital in "Escritorio" comes
  // before "config".
  std::ranges::sort(left);
  // The desktop and configuration folders are the user's, even empty.
  EXPECT_EQ(left, (std::vector<fs::path>{home.tmp.path() / "Escritorio", home.tmp.path() / "config",
                                         home.tmp.path() / "share"}))
      << ::testing::PrintToString(left);

  // With something of the user's in each, only the registration's own parts go.
  register_url_scheme(&home.store, home.places, exe);
  write_entries(home.store, uninstall_entries(exe, exe.parent_path()));
  // Another program's key under Software, so that parent must survive while the branches beside it
  // are removed.
  ASSERT_FALSE(home.store.set("Software\\Otro", "x", std::string("y")));
  write_text(*home.places.icon_theme / "index.theme", "x");
  write_text(*home.places.programs_menu / "otro.desktop", "x");
  // Adds a user's line to the section the registration has just created, so taking our line out
  // must now leave the section standing.
  write_text(*home.places.mimeapps, read_text(*home.places.mimeapps) + "text/html=firefox.desktop\n");
  remove_registration(&home.store, home.places);
  EXPECT_TRUE(home.store.key_exists("Software\\Otro"));
  // Keys are folders under the store's root, so looking on the disk shows that the emptied parent
  // keys went too, not just the last one.
  EXPECT_FALSE(fs::exists(home.store.root() / "Software" / "Microsoft"));
  EXPECT_FALSE(fs::exists(home.store.root() / "Software" / "Classes"));
  EXPECT_FALSE(fs::exists(*home.places.icon_theme / "scalable"));
  EXPECT_TRUE(fs::exists(*home.places.icon_theme / "index.theme"));
  EXPECT_TRUE(fs::exists(*home.places.programs_menu / "otro.desktop"));
  EXPECT_EQ(read_text(*home.places.mimeapps), "[Default Applications]\ntext/html=firefox.desktop\n");
}

TEST(Leftover, ThePreviousExecutableGoesAndNothingElse) {
  TempFolder tmp;
  const fs::path exe = tmp.path() / "Vokari.exe";
  write_text(exe, "x");
  write_text(tmp.path() / "Vokari.anterior", "x");
  // Shares the folder and the stem with the file that goes, so a removal matching on the stem
  // alone would be caught here.
  write_text(tmp.path() / "Vokari.nuevo", "x");
  remove_update_leftover(exe);
  EXPECT_FALSE(fs::exists(tmp.path() / "Vokari.anterior"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(tmp.path() / "Vokari.nuevo"));
  remove_update_leftover(exe);  // nothing there: no complaint
}

TEST(Uninstall, ARelativeProgramFolderDeletesNothing) {
  Home home;
  const fs::path old_cwd = fs::current_path();
  // The relative path must resolve to a real file here; otherwise the checks that nothing was
  // deleted would pass without proving anything.
  fs::current_path(home.tmp.path());
  write_text("Programs/Vokari/Vokari.exe", "x");
  write_text(*home.places.programs_menu / kShortcutName, "x");
  write_entries(home.store, uninstall_entries("/x/Vokari.exe", "/x"));
  testing::internal::CaptureStderr();
  const int status = uninstall(true, {}, UninstallPlaces{"Programs/Vokari", home.places, &home.store});
  const std::string err = testing::internal::GetCapturedStderr();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes out of scope.
  fs::current_path(old_cwd);
  // A refusal still returns 0; it shows only in the message. Unlike the linked folder below, a
  // relative one stops the whole uninstall, so the shortcut and the key stay as well.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, std::string(kRelativeFolderRefusal) + "\n");
  EXPECT_TRUE(fs::exists(home.tmp.path() / "Programs/Vokari/Vokari.exe"));
  EXPECT_TRUE(fs::exists(*home.places.programs_menu / kShortcutName));
  EXPECT_TRUE(home.store.key_exists(kUninstallKey));
}

TEST(Uninstall, AnsweredNoOrUnaskedKeepsEverything) {
  Home home;
  const fs::path folder = home.tmp.path() / "Programs" / "Vokari";
  write_text(folder / "Vokari.exe", "x");
  write_text(*home.places.desktop / kShortcutName, "x");
  write_entries(home.store, uninstall_entries(folder / "Vokari.exe", folder));
  int asked = 0;
  // The callback counts its calls and answers no through the comma operator. The second call is
  // not silent either but has no callback, and being unable to ask counts as no; asked staying at
  // 1 shows the question came up once.
  EXPECT_EQ(uninstall(
                false, [&] { return ++asked, false; }, UninstallPlaces{folder, home.places, &home.store}),
            0);
  EXPECT_EQ(uninstall(false, {}, UninstallPlaces{folder, home.places, &home.store}), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fs::exists(folder / "Vokari.exe"));
  EXPECT_TRUE(fs::exists(*home.places.desktop / kShortcutName));
  EXPECT_TRUE(home.store.key_exists(kUninstallKey));
}

// Links planted in the program's own folders or in the registry store are refused, never
// followed: what lies behind them (another folder's files, the data folder with the
// identity) stays, and the uninstall still removes what is its own elsewhere.
TEST(Uninstall, LinksInTheProgramFoldersOrTheStoreDeleteNothingBehindThem) {
  struct Row {
    const char* what;
    fs::path link;  // relative to the temporary folder; points at "detras"
  };
  // With "Programs/Vokari" linked, the program folder is "detras" itself; with "Programs" linked,
  // it becomes "detras/Vokari". That is why an executable is planted at both depths. In the third
  // row the link replaces a folder of the registry store and the program folder is real.
  const Row rows[] = {
      {"the program folder", "Programs/Vokari"},
      {"the folder above it", "Programs"},
      {"a parent key of the uninstall entry", "registro/Software/Microsoft/Windows/CurrentVersion/Uninstall"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Home home;
    const fs::path folder = home.tmp.path() / "Programs" / "Vokari";
    const fs::path behind = home.tmp.path() / "detras";
    // Behind the link: what a walk through it would delete (files of the executable's name,
    // and a folder named as the uninstall entry's key holding an identity).
    write_text(behind / "Vokari.exe", "ajeno");
    write_text(behind / "Vokari" / "Vokari.exe", "ajeno");
    write_text(behind / "Vokari" / "identidad", "secreto");
    // Creates just the parent, as the link itself must not exist yet.
    fs::create_directories((home.tmp.path() / row.link).parent_path());
    fs::create_directory_symlink(behind, home.tmp.path() / row.link);
    // Only the store row gets a real program folder. In the other two this write would pass
    // through the link and overwrite the "ajeno" text that the checks rely on.
    if (!row.link.string().starts_with("Programs")) write_text(folder / "Vokari.exe", "x");
    write_text(*home.places.desktop / kShortcutName, "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(uninstall(true, {}, UninstallPlaces{folder, home.places, &home.store}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(behind / "Vokari.exe"), "ajeno");
    EXPECT_EQ(read_text(behind / "Vokari" / "Vokari.exe"), "ajeno");
    EXPECT_EQ(read_text(behind / "Vokari" / "identidad"), "secreto");
    // The link itself is left in place too, not just what it points at.
    EXPECT_TRUE(fs::is_symlink(home.tmp.path() / row.link));
    EXPECT_FALSE(fs::exists(*home.places.desktop / kShortcutName)) << "the uninstall still did its own part";
    if (row.link.string().starts_with("Programs")) {
      EXPECT_EQ(err, std::string(kLinkedFolderRefusal) + "\n");
    } else {
      // A link in the store is refused without a message, and it does not keep the real program
      // folder from being removed.
      EXPECT_EQ(err, "");
      EXPECT_FALSE(fs::exists(folder)) << "the program folder itself is removed";
    }
  }
}

}  // namespace
}  // namespace vokari::shell
