// The installation layout: folders from the environment, the names the installer shares,
// and the registry entries in the file-backed store.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/store/atomic_file.h"
#include "platform/store/folders.h"
#include "platform/store/registry.h"
#include "src/shell/layout.h"
#include "tests/main/env_fixture.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempFolder;

TEST(Layout, FoldersComeFromTheEnvironment) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/xdg/data");
  env.set("HOME", "/home/ana");
  EXPECT_EQ(data_dir(), fs::path("/xdg/data/Vokari"));
  EXPECT_EQ(install_dir(), fs::path("/xdg/data/Programs/Vokari"));
  EXPECT_EQ(installed_exe_path(), fs::path("/xdg/data/Programs/Vokari/Vokari.exe"));

  // A relative data home is ignored: the default under the home stands.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(data_dir(), fs::path("/home/ana/.local/share/Vokari"));
  EXPECT_EQ(install_dir(), fs::path("/home/ana/.local/share/Programs/Vokari"));

  // A home that is not valid UTF-8, or none at all: the current folder for the data, a
  // relative program folder.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::string("/home/\xff"));
  EXPECT_EQ(data_dir(), fs::path("./Vokari"));
  EXPECT_EQ(install_dir(), fs::path("Programs/Vokari"));
  env.set("HOME", std::nullopt);
  EXPECT_EQ(data_dir(), fs::path("./Vokari"));
}

// The download and desktop folders, as the desktop names them in user-dirs.dirs.
TEST(Layout, DownloadAndDesktopFoldersFollowTheDesktop) {
  TempFolder tmp;
  ScopedEnv env;
  const fs::path home = tmp.path() / "ana";
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  env.set("XDG_DESKTOP_DIR", std::nullopt);
  env.set("XDG_DOWNLOAD_DIR", std::nullopt);
  fs::create_directories(tmp.path() / "config");
  const struct {
    const char* name;
    std::optional<std::string> file;  // user-dirs.dirs, none when not there
    fs::path expected;
  } cases[] = {
      {"no file", std::nullopt, home / "Downloads"},
      {"under the home", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
       home / "Descargas"},
      {"absolute, blanks and comments", "# written by the desktop\n  XDG_DOWNLOAD_DIR = \"/datos/bajadas\"\n",
       "/datos/bajadas"},
      {"escaped quote, the last entry counts",
       "XDG_DOWNLOAD_DIR=\"$HOME/uno\"\nXDG_DOWNLOAD_DIR=\"$HOME/mis \\\"cosas\\\"\"\n", home / "mis \"cosas\""},
      {"switched off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},
      {"relative, ignored", "XDG_DOWNLOAD_DIR=\"Descargas\"\n", home / "Downloads"},
      {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\n", home / "Downloads"},
      {"another key", "XDG_DOWNLOAD_DIRS=\"/otra\"\nMY_XDG_DOWNLOAD_DIR=\"/otra\"\n", home / "Downloads"},
      {"not UTF-8", "XDG_DOWNLOAD_DIR=\"/bad\xff\"\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / "config" / "user-dirs.dirs";
    fs::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    EXPECT_EQ(platform::user_download_dir(), c.expected) << c.name;
    // The desktop folder is read the same way, from its own entry.
    std::string desktop_file = c.file.value_or("");
    for (std::size_t at; (at = desktop_file.find("DOWNLOAD")) != std::string::npos;) {
      desktop_file.replace(at, 8, "DESKTOP");
    }
    std::string desktop_expected = c.expected.string();
    if (desktop_expected == (home / "Downloads").string()) desktop_expected = (home / "Desktop").string();
    fs::remove(file);
    if (c.file) std::ofstream(file) << desktop_file;
    EXPECT_EQ(platform::desktop_dir(), fs::path(desktop_expected)) << c.name;
  }
  // Without an entry, an absolute XDG_DESKTOP_DIR in the environment names it; an entry
  // in the file comes first.
  env.set("XDG_DESKTOP_DIR", "/datos/mesa");
  fs::remove(tmp.path() / "config" / "user-dirs.dirs");
  EXPECT_EQ(platform::desktop_dir(), fs::path("/datos/mesa"));
  std::ofstream(tmp.path() / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n";
  EXPECT_EQ(platform::desktop_dir(), home / "Escritorio");
  env.set("XDG_DESKTOP_DIR", std::nullopt);
  // No home at all: nothing can be named.
  env.set("HOME", std::nullopt);
  fs::remove(tmp.path() / "config" / "user-dirs.dirs");
  EXPECT_EQ(platform::user_download_dir(), std::nullopt);
}

TEST(Layout, SharedNames) {
  EXPECT_EQ(kClientVersion, "0.2.6");
  EXPECT_EQ(sibling_executable("/p/Vokari.exe", kNewExecutableExtension), fs::path("/p/Vokari.nuevo"));
  EXPECT_EQ(sibling_executable("/p/Vokari.exe", kOldExecutableExtension), fs::path("/p/Vokari.anterior"));
  EXPECT_EQ(url_command("/p q/Vokari.exe"), "\"/p q/Vokari.exe\" \"%1\"");
  const std::string entry = url_handler_desktop_entry("/a \"b\"/$x\\y");
  EXPECT_NE(entry.find("Exec=\"/a \\\\\"b\\\\\"/\\\\$x\\\\\\\\y\" -- %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vokari;\n"), std::string::npos);
}

TEST(RegistryStore, EntriesRoundTripWithTheirTypes) {
  TempFolder tmp;
  platform::RegistryStore store(tmp.path() / "registro");
  const fs::path exe = "/home/ana/Programs/Vokari/Vokari.exe";
  auto entries = uninstall_entries(exe, exe.parent_path());
  auto url = url_scheme_entries(exe);
  entries.insert(entries.end(), url.begin(), url.end());
  write_entries(store, entries);
  for (const auto& e : entries) {
    EXPECT_EQ(store.get(e.key, e.name), std::optional<platform::RegistryValue>(e.value)) << e.key << " " << e.name;
  }
  EXPECT_EQ(store.values(kUninstallKey).size(), 10u);
  EXPECT_EQ(store.get(kUninstallKey, "EstimatedSize"), std::optional<platform::RegistryValue>(std::uint32_t{31278}));
  EXPECT_EQ(store.get(kUninstallKey, "QuietUninstallString"),
            std::optional<platform::RegistryValue>(std::string("\"" + exe.string() + "\" --desinstalar --silencioso")));
  EXPECT_EQ(store.get(kUrlSchemeKey, "URL Protocol"), std::optional<platform::RegistryValue>(std::string()));

  // Text with the store's own separators survives; a rewrite replaces one value only.
  ASSERT_FALSE(store.set("Software\\Prueba", "a\tb", std::string("uno\ndos\\tres")));
  ASSERT_FALSE(store.set("Software\\Prueba", "", std::string("defecto")));
  EXPECT_EQ(store.get("Software\\Prueba", "a\tb"),
            std::optional<platform::RegistryValue>(std::string("uno\ndos\\tres")));
  EXPECT_EQ(store.get("Software\\Prueba", ""), std::optional<platform::RegistryValue>(std::string("defecto")));

  // Deleting a tree takes its subkeys and leaves its siblings.
  ASSERT_FALSE(store.delete_tree("Software\\Classes\\vokari"));
  EXPECT_FALSE(store.key_exists(kUrlCommandKey));
  EXPECT_FALSE(store.get(kUrlSchemeKey, "").has_value());
  EXPECT_TRUE(store.key_exists(kUninstallKey));
  EXPECT_FALSE(store.delete_tree("Software\\Classes\\vokari"));  // already gone: fine
}

// Each key's values file is replaced once for all its values (a crash leaves them all or
// none), and the values already there stay. Values set again as they are replace nothing;
// one changed value replaces the file once.
TEST(RegistryStore, EntriesAreWrittenOncePerKeyKeepingTheOthers) {
  TempFolder tmp;
  platform::RegistryStore store(tmp.path() / "registro");
  ASSERT_FALSE(store.set(kUninstallKey, "Anterior", std::string("queda")));
  ASSERT_FALSE(store.set(kUninstallKey, "DisplayVersion", std::string("0.1")));
  fs::path folder = store.root();
  for (std::string_view key = kUninstallKey;;) {
    const auto sep = key.find('\\');
    folder /= std::string(key.substr(0, sep));
    if (sep == std::string_view::npos) break;
    key.remove_prefix(sep + 1);
  }
  // Each write makes a temporary file of its own name beside the values file.
  const auto writes_by = [&](const auto& write) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    write();
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    std::size_t writes = 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && std::string_view(e->name).starts_with(".valores.")) ++writes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return writes;
  };

  const fs::path exe = "/home/ana/Programs/Vokari/Vokari.exe";
  const auto entries = uninstall_entries(exe, exe.parent_path());
  EXPECT_EQ(writes_by([&] { write_entries(store, entries); }), 1u);
  for (const auto& e : entries) EXPECT_EQ(store.get(e.key, e.name), std::optional(e.value)) << e.name;
  EXPECT_EQ(store.get(kUninstallKey, "Anterior"), std::optional<platform::RegistryValue>(std::string("queda")));
  EXPECT_EQ(store.values(kUninstallKey).size(), entries.size() + 1);

  EXPECT_EQ(writes_by([&] { write_entries(store, entries); }), 0u);
  EXPECT_EQ(writes_by([&] { EXPECT_FALSE(store.set(kUninstallKey, "Anterior", std::string("queda"))); }), 0u);
  EXPECT_EQ(writes_by([&] { EXPECT_FALSE(store.set(kUninstallKey, "Anterior", std::string("otra"))); }), 1u);
  EXPECT_EQ(store.get(kUninstallKey, "Anterior"), std::optional<platform::RegistryValue>(std::string("otra")));
  EXPECT_EQ(store.values(kUninstallKey).size(), entries.size() + 1);
}

// Files written through a batch: nothing changes before the commit (only hidden
// temporaries appear beside the files), a store key written twice keeps both changes, and
// the commit replaces, creates and removes each file whole; a batch dropped uncommitted
// leaves every file as it was and no temporary behind.
TEST(AtomicWriteBatch, FilesChangeOnlyOnTheCommitEachWholeAndADroppedBatchLeavesNoTrace) {
  TempFolder tmp;
  const fs::path kept = tmp.path() / "a" / "guardado";
  const fs::path fresh = tmp.path() / "b" / "nuevo";
  const fs::path gone = tmp.path() / "a" / "borrado";
  fs::create_directories(kept.parent_path());
  fs::create_directories(fresh.parent_path());
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto hidden = [&] {
    std::size_t n = 0;
    for (const auto& f : fs::recursive_directory_iterator(tmp.path())) {
      n += f.path().filename().string().starts_with(".") ? 1 : 0;
    }
    return n;
  };
  platform::RegistryStore store(tmp.path() / "registro");
  ASSERT_FALSE(store.set(kUninstallKey, "Anterior", std::string("queda")));

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    write(kept, "viejo");
    write(gone, "borrame");
    fs::remove(fresh);
    {
      platform::AtomicWriteBatch batch;
      ASSERT_FALSE(batch.add(kept, "primero"));
      ASSERT_FALSE(batch.add(kept, "segundo", 0640));  // the newer content wins
      ASSERT_FALSE(batch.add(fresh, "creado", 0755));
      batch.remove(gone);
      ASSERT_FALSE(store.set_values(kUninstallKey, {{"DisplayVersion", std::string("0.2.6")}}, &batch));
      ASSERT_FALSE(store.set_values(kUninstallKey, {{"EstimatedSize", std::uint32_t{31278}}}, &batch));
      std::string seen;
      ASSERT_FALSE(batch.read(kept, seen, 100));
      EXPECT_EQ(seen, "segundo");
      EXPECT_EQ(batch.read(kept, seen, 3), std::errc::file_too_large);

      // Not yet: the old files as they were, the new one absent, one temporary per file.
      EXPECT_EQ(read(kept), "viejo");
      EXPECT_EQ(read(gone), "borrame");
      EXPECT_FALSE(fs::exists(fresh));
      EXPECT_FALSE(store.get(kUninstallKey, "DisplayVersion").has_value());
      EXPECT_EQ(hidden(), 3u);
      if (commit) {
        EXPECT_FALSE(batch.commit());
      }
    }
    EXPECT_EQ(hidden(), 0u);
    if (commit) {
      EXPECT_EQ(read(kept), "segundo");
      EXPECT_EQ(read(fresh), "creado");
      EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0640));
      EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0755));
      EXPECT_FALSE(fs::exists(gone));
      EXPECT_EQ(store.values(kUninstallKey),
                (std::map<std::string, platform::RegistryValue>{{"Anterior", std::string("queda")},
                                                                {"DisplayVersion", std::string("0.2.6")},
                                                                {"EstimatedSize", std::uint32_t{31278}}}));
    } else {
      EXPECT_EQ(read(kept), "viejo");
      EXPECT_EQ(read(gone), "borrame");
      EXPECT_FALSE(fs::exists(fresh));
      EXPECT_EQ(store.values(kUninstallKey).size(), 1u);
    }
  }
}

TEST(RegistryStore, KeyPathsStayInsideTheRoot) {
  TempFolder tmp;
  platform::RegistryStore store(tmp.path() / "registro");
  for (std::string_view bad : {"", "..", "Software\\..\\..\\x", "Software\\\\x", "a/b", "Software\\."}) {
    EXPECT_EQ(store.set(bad, "v", std::string("x")), std::errc::invalid_argument) << bad;
    EXPECT_EQ(store.delete_tree(bad), std::errc::invalid_argument) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

}  // namespace
}  // namespace vokari::shell
