/*
 * Turns an update error into the Spanish text shown to the user, adding the system's cause for
 * file and start failures and leaving network failures to their own text function.
 */
#include "src/update/update_error.h"

#include "utils/system_error_text.h"

namespace vokari::update {

std::string user_text(const UpdateError& error) {
  using Kind = UpdateError::Kind;
  switch (error.kind) {
    case Kind::Network: return net::user_text(error.network);
    case Kind::Cancelled: return "actualización cancelada";
    case Kind::ManifestInvalid: return "manifiesto inválido";
    case Kind::SignatureInvalid: return "firma inválida";
    case Kind::DownloadMismatch: return "la descarga no coincide con la versión firmada";
    case Kind::Replaced: return "la descarga fue sustituida antes de instalarla";
    case Kind::File: return "no se pudo guardar la nueva versión: " + system_error_text(error.system);
    case Kind::NoHash: return "no se pudo comprobar la descarga";
    case Kind::NoProgram: return "no se encontró el programa en ejecución";
    case Kind::Start: return "no se pudo abrir la nueva versión: " + system_error_text(error.system);
  }
  // Reached only by a value outside the enumeration; every named kind returns from the switch
  // above.
  return "no se pudo actualizar";
}

}  // namespace vokari::update
