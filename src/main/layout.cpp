#include "src/main/layout.h"

#include "platform/store/folders.h"

#ifndef VOKARI_PUBLISHER
#define VOKARI_PUBLISHER "Vokari"
#endif

namespace vokari::shell {

std::string_view publisher() { return VOKARI_PUBLISHER; }

std::filesystem::path install_dir() {
  const auto base = platform::local_app_data();
  return (base ? *base : std::filesystem::path()) / "Programs" / "Vokari";
}

std::filesystem::path installed_exe_path() { return install_dir() / kExecutableName; }

std::filesystem::path data_dir() {
  const auto base = platform::local_app_data();
  return (base ? *base : std::filesystem::path(".")) / "Vokari";
}

std::filesystem::path sibling_executable(const std::filesystem::path& exe, std::string_view extension) {
  std::filesystem::path p = exe;
  p.replace_extension(extension);
  return p;
}

namespace {
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
}  // namespace

std::string url_command(const std::filesystem::path& exe) { return quoted(exe) + " \"%1\""; }

std::vector<RegistryEntry> url_scheme_entries(const std::filesystem::path& exe) {
  return {
      {std::string(kUrlSchemeKey), "", std::string("URL:Vokari")},
      {std::string(kUrlSchemeKey), "URL Protocol", std::string()},
      {std::string(kUrlCommandKey), "", url_command(exe)},
  };
}

std::vector<RegistryEntry> uninstall_entries(const std::filesystem::path& exe, const std::filesystem::path& folder) {
  const std::string key(kUninstallKey);
  return {
      {key, "DisplayName", std::string(kProductName)},
      {key, "DisplayVersion", std::string(kClientVersion)},
      {key, "Publisher", std::string(publisher())},
      {key, "DisplayIcon", exe.string()},
      {key, "InstallLocation", folder.string()},
      {key, "UninstallString", quoted(exe) + " --desinstalar"},
      {key, "QuietUninstallString", quoted(exe) + " --desinstalar --silencioso"},
      {key, "NoModify", std::uint32_t{1}},
      {key, "NoRepair", std::uint32_t{1}},
      {key, "EstimatedSize", kEstimatedSizeKiB},
  };
}

void write_entries(platform::RegistryStore& store, const std::vector<RegistryEntry>& entries) {
  for (const auto& e : entries) (void)store.set(e.key, e.name, e.value);
}

std::string desktop_exec_argument(const std::filesystem::path& path) {
  // The path is one quoted Exec argument. Inside the quotes ", `, $ and \ take a
  // backslash, and % is doubled so that no part of the path reads as a field code (a path
  // holding "%u" would otherwise receive the link). The value as a whole then follows the
  // desktop-entry string rules: every backslash doubled, and line breaks and tabs written
  // as \n, \r and \t so that the path stays on the entry's one line, whole.
  std::string arg;
  for (char c : path.string()) {
    switch (c) {
      case '"': case '`': case '$': arg += "\\\\"; arg += c; break;
      case '\\': arg += "\\\\\\\\"; break;
      case '%': arg += "%%"; break;
      case '\n': arg += "\\n"; break;
      case '\r': arg += "\\r"; break;
      case '\t': arg += "\\t"; break;
      default: arg += c;
    }
  }
  return "\"" + arg + "\"";
}

std::string url_handler_desktop_entry(const std::filesystem::path& exe) {
  // "--" ends the options: whatever the link holds, it is never read as a switch.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vokari\n"
         "Exec=" + desktop_exec_argument(exe) + " -- %u\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/vokari;\n";
}

}  // namespace vokari::shell
