/*
 * Turns an InstallError into one Spanish line for the user, joining the failed step's fixed
 * message to its cause.
 */
#include "installer/install_error.h"

#include "utils/system_error_text.h"

namespace vokari::installer {

std::string user_text(const InstallError& error) {
  using Step = InstallError::Step;
  switch (error.step) {
    case Step::Folder:
      // A folder error without a system code is install_client's refusal of a relative path, so
      // the path itself is shown as the cause.
      if (!error.system) return std::string(kFolderFailure) + "la ruta no es absoluta (" + error.folder.string() + ")";
      return std::string(kFolderFailure) + system_error_text(error.system);
    case Step::Write: return std::string(kWriteFailure) + system_error_text(error.system);
    case Step::Replace: return std::string(kReplaceFailure) + system_error_text(error.system);
    case Step::Shortcuts: return std::string(kShortcutFailure) + system_error_text(error.system);
    case Step::Window: return std::string(kWindowFailure) + error.detail;
  }
  return "No se pudo instalar";
}

}  // namespace vokari::installer
