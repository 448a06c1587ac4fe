/*
 * Turns an error code into a short Spanish phrase by way of its portable error condition, falling
 * back to the code's number.
 */
#include "utils/system_error_text.h"

#include <cerrno>

namespace vokari {

std::string system_error_text(const std::error_code& ec) {
  if (!ec) return "sin error";
  const std::error_condition condition = ec.default_error_condition();
  // The errno constants below have their meaning only in the generic category; the same number
  // elsewhere may be another error. Example: a system ENOENT maps to the generic condition ENOENT
  // and gives "no existe".
  if (condition.category() == std::generic_category()) {
    switch (condition.value()) {
      case EACCES:
      case EPERM: return "no hay permiso";
      case ENOENT: return "no existe";
      case ENOTDIR: return "una parte de la ruta no es una carpeta";
      case EISDIR: return "es una carpeta";
      case EEXIST: return "ya existe";
      case ENOTEMPTY: return "la carpeta no está vacía";
      case ENOSPC: return "no queda espacio en el disco";
      case EDQUOT: return "se llenó tu cuota de disco";
      case EROFS: return "el disco es de solo lectura";
      case EIO: return "falló la lectura o escritura del disco";
      case ELOOP: return "la ruta pasa por un enlace simbólico";
      case ENAMETOOLONG: return "la ruta es demasiado larga";
      case ETXTBSY:
      case EBUSY: return "el archivo está en uso";
      case EMFILE:
      case ENFILE: return "hay demasiados archivos abiertos";
      case ENOMEM: return "no queda memoria";
      case EXDEV: return "no se puede mover a otro disco";
      case ENOEXEC: return "el archivo no es un programa";
      case EAGAIN: return "el sistema no pudo hacerlo ahora";
      case ETIMEDOUT: return "se agotó el tiempo de espera";
      case ECANCELED: return "cancelado";
      default: break;
    }
  }
  // Reached by conditions outside the generic category and by generic ones with no case above. The
  // number is that of `ec` itself, not of the mapped condition.
  return "error del sistema " + std::to_string(ec.value());
}

}  // namespace vokari
