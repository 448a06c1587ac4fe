#include "src/shell/layout.h"

#include <map>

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

std::vector<RegistryEntry> uninstall_entries(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                             std::uint32_t estimated_kib) {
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
      {key, "EstimatedSize", estimated_kib},
  };
}

void write_entries(platform::RegistryStore& store, const std::vector<RegistryEntry>& entries,
                   platform::AtomicWriteBatch* batch) {
  // One write per key, each synced once, rather than one per value.
  std::map<std::string, std::map<std::string, platform::RegistryValue>> by_key;
  for (const auto& e : entries) by_key[e.key][e.name] = e.value;
  for (const auto& [key, values] : by_key) (void)store.set_values(key, values, batch);
}

namespace {

// Whether `path` can stand in an Exec value as it is: absolute, and only letters, digits,
// UTF-8 sequences and / . _ - + , : @ = in it. Such a path needs no quotes, and the
// launchers that split Exec at blanks and take quotes as part of the program's name
// (the generic desktop's xdg-open among them) run it too.
bool plain_exec_path(const std::string& path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path) {
    const bool plain = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-+,:@=").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string desktop_exec_argument(const std::filesystem::path& path) {
  if (plain_exec_path(path.string())) return path.string();
  // Any other path is one quoted Exec argument. Inside the quotes ", `, $ and \ take a
  // backslash, and % is doubled so that no part of the path reads as a field code (a path
  // holding "%u" would otherwise receive the link). The value as a whole then follows the
  // desktop-entry string rules: every backslash doubled, and line breaks and tabs written
  // as \n, \r and \t so that the path stays on the entry's one line, whole.
  std::string arg;
  for (char c : path.string()) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        arg += "\\\\";
        arg += c;
        break;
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
         "Exec=" +
         desktop_exec_argument(exe) +
         " -- %u\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/vokari;\n";
}

namespace {

// A desktop-entry string value: backslashes doubled, line breaks and tabs escaped, and a
// leading blank written as \s so that it is kept.
std::string desktop_string(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string shortcut_desktop_entry(const std::filesystem::path& exe) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=Vokari\n";
  entry += "Comment=Videollamadas cifradas de extremo a extremo\n";
  entry += "Exec=" + desktop_exec_argument(exe) + "\n";
  entry += "Path=" + desktop_string(exe.parent_path().string()) + "\n";
  entry += "Icon=" + std::string(kIconName) + "\n";
  entry += "Terminal=false\nCategories=Network;VideoConference;\n";
  return entry;
}

std::string_view icon_svg() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<rect width="256" height="256" rx="48" fill="#0e0f10"/>
<rect x="64" y="64" width="128" height="32" rx="6" fill="#3dc670"/>
<rect x="64" y="112" width="128" height="32" rx="6" fill="#3dc670"/>
<rect x="64" y="160" width="128" height="32" rx="6" fill="#3dc670"/>
</svg>
)";
}

}  // namespace vokari::shell
