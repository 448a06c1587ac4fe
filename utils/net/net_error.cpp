/*
 * Maps each failure kind to a text, once for the log with the library's detail and once for the
 * user without it. Neither switch has a default case, so a compiler that warns about unhandled
 * enumerators can point out a kind added later.
 */
#include "utils/net/net_error.h"

namespace vokari::net {

std::string NetError::text() const {
  switch (kind) {
    case Kind::Address: return "bad address: " + detail;
    case Kind::Resolve: return "resolve: " + detail;
    case Kind::Connect: return "connect: " + detail;
    case Kind::Tls: return "tls: " + detail;
    case Kind::Handshake: return "websocket handshake: " + detail;
    // The status stands in for the detail here, so a detail set on a Refused error does not show.
    case Kind::Refused: return "refused with HTTP status " + std::to_string(http_status);
    case Kind::Closed: return "closed by the server";
    case Kind::Read: return "read: " + detail;
    case Kind::Write: return "write: " + detail;
    case Kind::Aborted: return "aborted";
    case Kind::TimedOut: return "timed out: " + detail;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return detail;
}

std::string user_text(const NetError& error) {
  switch (error.kind) {
    case NetError::Kind::Address: return "la dirección del servidor no es válida";
    case NetError::Kind::Resolve: return "no se encontró el servidor";
    case NetError::Kind::Connect: return "no se pudo conectar con el servidor";
    case NetError::Kind::Tls: return "no se pudo comprobar que el servidor sea el auténtico";
    case NetError::Kind::Handshake: return "el servidor no respondió como se esperaba";
    case NetError::Kind::Refused: return "respuesta HTTP " + std::to_string(error.http_status);
    case NetError::Kind::Closed: return "el servidor cerró la conexión";
    // Both directions share one text, since to the user either one means a lost connection.
    case NetError::Kind::Read:
    case NetError::Kind::Write: return "se cortó la conexión con el servidor";
    case NetError::Kind::Aborted: return "conexión cancelada";
    case NetError::Kind::TimedOut: return "el servidor tardó demasiado en responder";
  }
  return "falló la conexión";
}

}  // namespace vokari::net
