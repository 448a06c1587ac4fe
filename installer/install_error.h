#pragma once
// Why the installation or its window failed, and the Spanish text the Failed screen (or
// the silent installation's line) gives for it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vokari::installer {

// The failure messages; each is followed by its cause.
inline constexpr std::string_view kFolderFailure = "No se pudo crear la carpeta: ";
inline constexpr std::string_view kWriteFailure = "No se pudo escribir: ";
inline constexpr std::string_view kReplaceFailure = "No se pudo reemplazar Vokari: ";
inline constexpr std::string_view kShortcutFailure = "No se pudieron crear los accesos: ";
inline constexpr std::string_view kWindowFailure = "No se pudo abrir la ventana del instalador: ";

struct InstallError {
  enum class Step : std::uint8_t {
    Folder,     // the program folder: `system`, or a path that is not absolute (`folder`)
    Write,      // the new executable
    Replace,    // the swap over the old executable
    Shortcuts,  // the shortcuts, the icon and the registration
    Window,     // the installer's own window: `detail` is the window host's text
  };
  Step step = Step::Folder;
  std::error_code system{};
  std::filesystem::path folder{};
  std::string detail{};

  static InstallError at(Step step, std::error_code ec) {
    return InstallError{.step = step, .system = ec, .folder = {}, .detail = {}};
  }
};

// The step's message and the cause in Spanish ("No se pudo crear la carpeta: una parte de
// la ruta no es una carpeta").
std::string user_text(const InstallError& error);

}  // namespace vokari::installer
