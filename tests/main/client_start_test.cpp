// The client's start as a process: a probe built on the real start-up path is copied into
// a temporary home and run with the arguments a user or a link would give it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/store/registry.h"
#include "src/main/identity_file.h"
#include "src/shell/layout.h"
#include "src/main/uninstall.h"
#include "src/proto/keys.h"
#include "tests/main/env_fixture.h"
#include "tests/main/temp_home.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"
#ifdef VOKARI_PROBE_DIALOG
#include "tests/support/window_icon_probe.h"
#endif

#include <X11/Xutil.h>
#include "utils/secure_random.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;
using testkit::read_all;
using testkit::ScopedEnv;
using testkit::still_running;
using testkit::TempHome;
using testkit::wait_end;

const fs::path kProbe = VOKARI_START_PROBE;

using testkit::read_text;
using testkit::write_text;

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

struct Spawn {
  std::optional<uid_t> uid;  // run as this user (root only)
  int in = -1, out = -1, err = -1;
  fs::path cwd;
};

pid_t spawn(const std::vector<std::string>& args, const Spawn& how = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = how.cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (how.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(125);
    if (how.in >= 0) ::dup2(how.in, 0);
    if (how.out >= 0) ::dup2(how.out, 1);
    if (how.err >= 0) ::dup2(how.err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

struct Outcome {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // The value of a "name=value" line of the probe.
  std::string line(std::string_view name) const {
    const std::string head = "\n" + std::string(name) + "=";
    const std::string text = "\n" + out;
    const auto at = text.find(head);
    if (at == std::string::npos) return "<none>";
    const auto start = at + head.size();
    return text.substr(start, text.find('\n', start) - start);
  }
};

Outcome run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(args, Spawn{.uid = {}, .in = -1, .out = out[1], .err = err[1], .cwd = cwd});
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  outcome.out = read_all(out[0]);
  outcome.err = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

TEST(ClientStart, RegistersTheSchemeRemovesTheLeftoverAndKeepsTheIdentity) {
  TempHome h;
  copy_program(kProbe, h.exe);
  write_text(h.program / "Vokari.anterior", "anterior");
  write_text(h.config / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");

  const Outcome first = run({h.exe.string()});
  ASSERT_TRUE(first.exited_ok()) << first.status << " " << first.err;
  EXPECT_EQ(first.line("pendiente"), "");
  EXPECT_EQ(first.line("clave").size(), 64u) << first.out;
  EXPECT_FALSE(fs::exists(h.program / "Vokari.anterior"));
  EXPECT_TRUE(fs::exists(h.data / kIdentityFile));
  for (const auto& e : url_scheme_entries(h.exe))
    EXPECT_EQ(h.store.get(e.key, e.name), std::optional(e.value)) << e.key;
  EXPECT_EQ(read_text(h.menu / kUrlHandlerName), url_handler_desktop_entry(h.exe));
  EXPECT_EQ(read_text(h.config / "mimeapps.list"), "[Default Applications]\n" + std::string(kUrlSchemeType) + "=" +
                                                       std::string(kUrlHandlerName) + ";\ntext/html=firefox.desktop\n");
  // Not installed by the installer: no uninstall entry is made.
  EXPECT_FALSE(h.store.key_exists(kUninstallKey));

  // With an uninstall entry, only its version is brought up to date.
  auto entries = uninstall_entries(h.exe, h.program);
  write_entries(h.store, entries);
  ASSERT_FALSE(h.store.set(kUninstallKey, "DisplayVersion", std::string("0.1.9")));
  const Outcome second = run({h.exe.string()});
  ASSERT_TRUE(second.exited_ok()) << second.err;
  EXPECT_EQ(second.line("clave"), first.line("clave"));
  for (const auto& e : entries) EXPECT_EQ(h.store.get(e.key, e.name), std::optional(e.value)) << e.name;

  // A copy started from elsewhere takes the scheme over and leaves the entry as it is.
  const fs::path copy = h.tmp.path() / "otra" / "Vokari.exe";
  copy_program(kProbe, copy);
  const Outcome third = run({copy.string()});
  ASSERT_TRUE(third.exited_ok()) << third.err;
  EXPECT_EQ(third.line("clave"), first.line("clave"));
  EXPECT_EQ(h.store.get(kUrlCommandKey, ""), std::optional<platform::RegistryValue>(url_command(copy)));
  EXPECT_EQ(read_text(h.menu / kUrlHandlerName), url_handler_desktop_entry(copy));
  for (const auto& e : entries) EXPECT_EQ(h.store.get(e.key, e.name), std::optional(e.value)) << e.name;
}

std::string invitation_link() {
  proto::RoomSecret secret{};
  random_bytes(secret);
  return proto::build_invite_link(secret, proto::generate_identity().public_key(), "sala.vokari.app");
}

TEST(ClientStart, TheLinkIsHandedOnButNotLeftInTheProcessList) {
  TempHome h;
  copy_program(kProbe, h.exe);
  h.env.set("VOKARI_PROBE_WAIT", "1");
  const std::string link = invitation_link();
  const std::string secret_part = link.substr(link.find('#') + 1);
  for (const std::vector<std::string>& args : {std::vector<std::string>{h.exe.string(), link},
                                               {h.exe.string(), "--", link},
                                               {h.exe.string(), link, "--desinstalar", "--silencioso"}}) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = spawn(args, Spawn{.uid = {}, .in = in[0], .out = out[1], .err = -1, .cwd = {}});
    ::close(in[0]);
    ::close(out[1]);
    std::string said;
    char c;
    while (said.find("listo\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
    const std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    ::close(in[1]);
    ::close(out[0]);
    const auto status = wait_end(pid);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
    EXPECT_NE(said.find("pendiente=" + link + "\n"), std::string::npos) << said;
    EXPECT_TRUE(cmdline.starts_with(h.exe.string() + '\0')) << cmdline;
    EXPECT_EQ(cmdline.find(secret_part.substr(0, 16)), std::string::npos) << cmdline;
    // The switches after the link uninstalled nothing.
    EXPECT_TRUE(fs::exists(h.exe));
  }
}

// Runs `args` as `run` does, but gives up after `limit`: the program is then killed and
// what it said so far is returned (its status is none).
Outcome run_for(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(args, Spawn{.uid = {}, .in = -1, .out = out[1], .err = err[1], .cwd = {}});
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Until both pipes are closed by everything that holds them: the opener and what it started.
  for (int open = 2; open > 0 && std::chrono::steady_clock::now() < end;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ::close(i == 0 ? out[0] : err[0]);
        (i == 0 ? out[0] : err[0]) = -1;
        --open;
      }
    }
  }
  for (int fd : {out[0], err[0]}) {
    if (fd >= 0) ::close(fd);
  }
  // Its end may come well after its pipes closed on a loaded machine: what is left of the
  // limit, and at least a second.
  const auto left = std::chrono::ceil<std::chrono::seconds>(end - std::chrono::steady_clock::now());
  if (auto status = wait_end(pid, std::max(left, std::chrono::seconds(1)))) {
    o.status = *status;
  } else {
    ::kill(pid, SIGKILL);
    (void)wait_end(pid);
    o.err += "\n(gave up after " + std::to_string(limit.count()) + " s)";
  }
  return o;
}

// A link opened the way a plain window-manager session opens it: xdg-open (which, without a
// known desktop, runs the first word of the handler's Exec line as the program's name,
// quotes and all) and gio open. The copy that the link started registers itself again
// without changing the handler entry. A path with a blank is quoted, which gio reads.
TEST(ClientStart, ALinkOpensThroughXdgOpenAndGioInAPlainSession) {
  testkit::XDisplay display(true);
  ASSERT_TRUE(display.ok());
  TempHome h;
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
        "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "BROWSER", "XDG_MENU_PREFIX"}) {
    h.env.set(name, std::nullopt);
  }
  h.env.set("DISPLAY", display.name());
  // No defaults of the machine's own: only what the client registered counts.
  h.env.set("XDG_DATA_DIRS", (h.tmp.path() / "sistema").string());
  h.env.set("XDG_CONFIG_DIRS", (h.tmp.path() / "sistema").string());
  const std::string web = invitation_link();
  const std::string link = "vokari://j/" + web.substr(web.find('#') + 1);
  const fs::path spaced = h.tmp.path() / "Mis programas" / "Vokari.exe";
  const std::vector<std::pair<fs::path, std::vector<std::string>>> cases = {
      {h.exe, {"/usr/bin/xdg-open"}}, {h.exe, {"/usr/bin/gio", "open"}}, {spaced, {"/usr/bin/gio", "open"}}};
  for (const auto& [exe, opener] : cases) {
    copy_program(kProbe, exe);
    ASSERT_TRUE(run({exe.string()}).exited_ok());  // points the scheme at this copy
    const std::string entry = read_text(h.menu / kUrlHandlerName);
    if (exe == h.exe) {
      EXPECT_NE(entry.find("\nExec=" + exe.string() + " -- %u\n"), std::string::npos) << entry;
    }
    std::vector<std::string> args = opener;
    args.push_back(link);
    const Outcome o = run_for(args);
    EXPECT_TRUE(o.exited_ok()) << opener[0] << " " << exe << ": " << o.status << " " << o.err;
    EXPECT_EQ(o.line("pendiente"), link) << opener[0] << " " << exe << ": " << o.out << o.err;
    EXPECT_EQ(read_text(h.menu / kUrlHandlerName), entry) << opener[0] << " " << exe;
  }
}

TEST(ClientStart, AnAbsentOrBadLinkStartsWithoutInvitation) {
  TempHome h;
  copy_program(kProbe, h.exe);
  const std::string link = invitation_link();
  for (const std::vector<std::string>& args : {std::vector<std::string>{h.exe.string(), "vokari:x\" --desinstalar"},
                                               {h.exe.string(), "--silencioso", link},
                                               {h.exe.string(), "--", "--desinstalar"},
                                               {h.exe.string(), "--DESINSTALAR"},
                                               {h.exe.string(), "--silencioso"}}) {
    const Outcome o = run(args);
    ASSERT_TRUE(o.exited_ok()) << args[1] << " " << o.err;
    EXPECT_EQ(o.line("pendiente"), "") << args[1];
    EXPECT_TRUE(fs::exists(h.exe));
  }
}

TEST(ClientStart, ADamagedIdentityStopsTheStart) {
  TempHome h;
  copy_program(kProbe, h.exe);
  write_text(h.data / kIdentityFile, "no es una identidad");
  const Outcome o = run({h.exe.string()});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) != 0);
  EXPECT_TRUE(o.err.starts_with(std::string(kIdentityFatal) + ": ")) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(read_text(h.data / kIdentityFile), "no es una identidad");
}

TEST(ClientUninstall, AnUnansweredQuestionOrARelativeFolderKeepsEverything) {
  TempHome h;
  copy_program(kProbe, h.exe);
  ASSERT_TRUE(run({h.exe.string()}).exited_ok());
  write_entries(h.store, uninstall_entries(h.exe, h.program));
  write_text(h.menu / kShortcutName, "x");

  // No way to ask (there is no dialog behind the question here): "No".
  Outcome o = run({h.exe.string(), "--desinstalar"});
  EXPECT_TRUE(o.exited_ok()) << o.err;
  EXPECT_TRUE(fs::exists(h.exe));
  EXPECT_TRUE(fs::exists(h.menu / kShortcutName));
  EXPECT_TRUE(fs::exists(h.menu / kUrlHandlerName));
  EXPECT_TRUE(h.store.key_exists(kUninstallKey));
  EXPECT_TRUE(h.store.key_exists(kUrlSchemeKey));

  // A relative program folder would be read from wherever the uninstall runs.
  const fs::path cwd = h.tmp.path() / "aqui";
  copy_program(kProbe, cwd / "rel" / "Programs" / "Vokari" / "Vokari.exe");
  // No usable data home: a relative one is ignored and there is no HOME to fall back on.
  h.env.set("XDG_DATA_HOME", "rel");
  h.env.set("HOME", std::nullopt);
  o = run({h.exe.string(), "--desinstalar", "--silencioso"}, cwd);
  EXPECT_TRUE(o.exited_ok()) << o.err;
  EXPECT_EQ(o.err, std::string(kRelativeFolderRefusal) + "\n");
  EXPECT_TRUE(fs::exists(cwd / "rel" / "Programs" / "Vokari" / "Vokari.exe"));
  EXPECT_TRUE(fs::exists(h.menu / kShortcutName));
  EXPECT_TRUE(h.store.key_exists(kUninstallKey));
}

// The uninstall ends processes: it runs in a PID namespace of its own, where only this
// test's processes are seen.
TEST(ClientUninstall, SilentlyRemovesTheInstallationAndEndsOnlyItsOwnClients) {
  if (std::getenv("VOKARI_IN_PID_NAMESPACE") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace and a second user need root";
    ScopedEnv env;
    env.set("VOKARI_IN_PID_NAMESPACE", "1");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const Outcome o =
        run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", fs::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_TRUE(o.exited_ok()) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out << o.err;
    return;
  }

  TempHome h;
  // The second user must reach the program folder.
  for (fs::path p = h.program; p != h.tmp.path().parent_path(); p = p.parent_path()) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0755);
  }
  const fs::path uninstaller = h.tmp.path() / "bin" / "vokari-probe";
  copy_program(kProbe, uninstaller);
  ASSERT_TRUE(run({uninstaller.string()}).exited_ok());  // the scheme handler and the identity
  copy_program("/bin/sleep", h.exe);
  write_text(h.program / "Vokari.anterior", "x");
  write_text(h.program / "Vokari.nuevo", "x");
  const fs::path elsewhere = h.tmp.path() / "otra" / "Vokari.exe";
  copy_program("/bin/sleep", elsewhere);
  write_entries(h.store, uninstall_entries(h.exe, h.program));
  write_text(h.menu / kShortcutName, "x");
  write_text(h.desktop / kShortcutName, "x");
  write_text(h.config / "mimeapps.list", read_text(h.config / "mimeapps.list") + "text/html=firefox.desktop\n");
  ASSERT_TRUE(fs::exists(h.menu / kUrlHandlerName));
  ASSERT_TRUE(h.store.key_exists(kUrlCommandKey));

  const pid_t installed = spawn({h.exe.string(), "600"});
  const pid_t other_user =
      spawn({h.exe.string(), "600"}, Spawn{.uid = 65534, .in = -1, .out = -1, .err = -1, .cwd = {}});
  const pid_t outside = spawn({elsewhere.string(), "600"});
  // Each runs its program before the uninstall looks.
  for (pid_t pid : {installed, other_user, outside}) ASSERT_TRUE(testkit::wait_exec(pid, "Vokari.exe")) << pid;

  const Outcome o = run({uninstaller.string(), "--desinstalar", "--silencioso"});
  EXPECT_TRUE(o.exited_ok()) << o.err;
  const auto ended = wait_end(installed);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
  EXPECT_TRUE(still_running(other_user));
  EXPECT_TRUE(still_running(outside));
  for (pid_t pid : {other_user, outside}) {
    ::kill(pid, SIGKILL);
    (void)wait_end(pid);
  }

  EXPECT_FALSE(fs::exists(h.menu / kShortcutName));
  EXPECT_FALSE(fs::exists(h.desktop / kShortcutName));
  EXPECT_FALSE(fs::exists(h.menu / kUrlHandlerName));
  EXPECT_EQ(read_text(h.config / "mimeapps.list"), "[Default Applications]\ntext/html=firefox.desktop\n");
  EXPECT_FALSE(h.store.key_exists(kUninstallKey));
  EXPECT_FALSE(h.store.key_exists(kUrlSchemeKey));
  EXPECT_FALSE(fs::exists(h.program));
  EXPECT_FALSE(fs::exists(h.local / "Programs")) << "Programs only held the program folder";
  EXPECT_TRUE(fs::exists(h.data / kIdentityFile));
  EXPECT_TRUE(fs::exists(elsewhere));

  // The installed client uninstalling itself is not ended by its own hand.
  copy_program(kProbe, h.exe);
  write_entries(h.store, uninstall_entries(h.exe, h.program));
  const Outcome self = run({h.exe.string(), "--desinstalar", "--silencioso"});
  EXPECT_TRUE(self.exited_ok()) << self.status << " " << self.err;
  EXPECT_FALSE(fs::exists(h.program));
  EXPECT_FALSE(h.store.key_exists(kUninstallKey));
}

#ifdef VOKARI_PROBE_DIALOG
// The question in its window on a private display, answered with the pointer.
TEST(ClientUninstall, TheQuestionAnsweredNoKeepsEverythingAndSiUninstalls) {
  TempHome h;
  copy_program(kProbe, h.exe);
  ASSERT_TRUE(run({h.exe.string()}).exited_ok());
  write_entries(h.store, uninstall_entries(h.exe, h.program));
  write_text(h.menu / kShortcutName, "x");
  h.env.set("VOKARI_PROBE_ANSWER", "dialogo");

  // No display: the question cannot be asked, which answers "No".
  h.env.set("DISPLAY", std::nullopt);
  Outcome o = run({h.exe.string(), "--desinstalar"});
  EXPECT_TRUE(o.exited_ok()) << o.err;
  EXPECT_TRUE(fs::exists(h.exe));

  // Under the address sanitizer the window's program runs without the leak check: the
  // OpenGL driver, unloaded when the window library ends, leaves two small allocations the
  // checker can no longer place.
  const char* asan = std::getenv("ASAN_OPTIONS");
  h.env.set("ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
  testkit::XDisplay display(false, "800x600x24");
  ASSERT_TRUE(display.ok());
  // The answers' centres at the window's lower right (440 x 168, 20 from its edges,
  // 96 x 32 each, 8 apart): "Sí", then "No".
  constexpr std::pair<int, int> kYes{440 - 20 - 96 - 8 - 48, 168 - 20 - 16};
  constexpr std::pair<int, int> kNo{440 - 20 - 48, 168 - 20 - 16};
  const auto answer = [&](int x, int y) {
    const pid_t pid = spawn({h.exe.string(), "--desinstalar"});
    std::string window;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          window = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Vokari$"}).out;
          return !window.empty();
        },
        std::chrono::seconds(60)))
        << "the question's window never showed";
    window = window.substr(0, window.find('\n'));
    // Clicked once the answers are drawn (the window is black until its first frame).
    if (!window.empty()) {
      Display* d = [] {
        const auto limit = testkit::x_round_trip("the test's connection");
        return XOpenDisplay(nullptr);
      }();
      const auto drawn = [&] {
        const auto limit = testkit::x_round_trip("XGetImage");
        XImage* image = XGetImage(d, std::stoul(window), x, y, 1, 1, AllPlanes, ZPixmap);
        const bool done = image != nullptr && (XGetPixel(image, 0, 0) & 0xffffff) != 0;
        if (image != nullptr) XDestroyImage(image);
        return done;
      };
      EXPECT_NE(d, nullptr);
      EXPECT_TRUE(d != nullptr && testkit::eventually(drawn, std::chrono::seconds(60)))
          << "the answers were never drawn";
      // The answers are the program's own buttons: "Sí" in its red (lighter under the
      // pointer), not the toolkit's stock blue.
      if (d != nullptr) {
        const auto limit = testkit::x_round_trip("XGetImage");
        XImage* image = XGetImage(d, std::stoul(window), kYes.first - 40, kYes.second, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = image != nullptr ? XGetPixel(image, 0, 0) & 0xffffff : 0;
        if (image != nullptr) XDestroyImage(image);
        EXPECT_TRUE(pixel == 0xe5534b || pixel == 0xf0655d) << std::hex << pixel;
      }
      // The question carries the program's icon, as the main window does.
      if (d != nullptr) {
        const auto png = ui::host::decode_icon_png(ui::host::embedded_icon_png());
        const auto carried = testkit::window_icon_property(d, std::stoul(window));
        EXPECT_TRUE(png && carried && *carried == testkit::icon_property_of(*png));
      }
      if (d != nullptr) {
        const auto limit = testkit::x_round_trip("the test's closing");
        XCloseDisplay(d);
      }
    }
    // (Taken once the answers are drawn, above.)
    if (const char* shot = std::getenv("VOKARI_SHOT")) run({"/usr/bin/import", "-window", "root", shot});
    run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    const auto status = wait_end(pid, std::chrono::seconds(60));
    if (!status) ::kill(pid, SIGKILL);
    return status;
  };
  auto status = answer(kNo.first, kNo.second);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(fs::exists(h.exe));
  EXPECT_TRUE(fs::exists(h.menu / kShortcutName));
  EXPECT_TRUE(h.store.key_exists(kUninstallKey));

  status = answer(kYes.first, kYes.second);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(h.program));
  EXPECT_FALSE(fs::exists(h.menu / kShortcutName));
  EXPECT_FALSE(h.store.key_exists(kUninstallKey));
  EXPECT_FALSE(h.store.key_exists(kUrlSchemeKey));
  EXPECT_TRUE(fs::exists(h.data / kIdentityFile));
}
#endif

}  // namespace
}  // namespace vokari::shell
