// The installation layout: folders from the environment, the names the installer shares,
// and the registry entries in the file-backed store.

#include <gtest/gtest.h>

#include "platform/store/registry.h"
#include "src/main/layout.h"
#include "tests/main/env_fixture.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempFolder;

TEST(Layout, FoldersComeFromTheEnvironment) {
  ScopedEnv env;
  env.set("LOCALAPPDATA", "/home/ana/AppData/Local");
  EXPECT_EQ(data_dir(), fs::path("/home/ana/AppData/Local/Vokari"));
  EXPECT_EQ(install_dir(), fs::path("/home/ana/AppData/Local/Programs/Vokari"));
  EXPECT_EQ(installed_exe_path(), fs::path("/home/ana/AppData/Local/Programs/Vokari/Vokari.exe"));

  // Without it, the XDG data home stands in.
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(data_dir(), fs::path("/xdg/data/Vokari"));
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.set("HOME", "/home/ana");
  EXPECT_EQ(install_dir(), fs::path("/home/ana/.local/share/Programs/Vokari"));

  // Not valid UTF-8, or nothing at all: the current folder for the data, a relative
  // program folder.
  env.set("LOCALAPPDATA", std::string("/home/\xff"));
  EXPECT_EQ(data_dir(), fs::path("./Vokari"));
  EXPECT_EQ(install_dir(), fs::path("Programs/Vokari"));
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(data_dir(), fs::path("./Vokari"));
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
  EXPECT_EQ(store.get("Software\\Prueba", "a\tb"), std::optional<platform::RegistryValue>(std::string("uno\ndos\\tres")));
  EXPECT_EQ(store.get("Software\\Prueba", ""), std::optional<platform::RegistryValue>(std::string("defecto")));

  // Deleting a tree takes its subkeys and leaves its siblings.
  ASSERT_FALSE(store.delete_tree("Software\\Classes\\vokari"));
  EXPECT_FALSE(store.key_exists(kUrlCommandKey));
  EXPECT_FALSE(store.get(kUrlSchemeKey, "").has_value());
  EXPECT_TRUE(store.key_exists(kUninstallKey));
  EXPECT_FALSE(store.delete_tree("Software\\Classes\\vokari"));  // already gone: fine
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
