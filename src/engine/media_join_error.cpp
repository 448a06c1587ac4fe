/*
 * Answers three questions about a failed join from its kind alone, each with its own switch: how
 * many failures in a row are retried quietly, which Spanish sentence the user sees, and which
 * short name the log gets. No state is kept, so the caller counts the failures itself.
 */
#include "src/engine/media_join_error.h"

namespace vokari::engine {

MediaJoinRetry media_join_retry(MediaJoinFailure kind) {
  switch (kind) {
    case MediaJoinFailure::Unreachable:
    // Five in a row stay quiet and the sixth tells the user.
    case MediaJoinFailure::ServerFault: return {.quiet_failures = 5};
    case MediaJoinFailure::TokenRefused:
    case MediaJoinFailure::RoomRefused:
    case MediaJoinFailure::Internal: return {.quiet_failures = 0};
  }
  return {};
}

std::string media_join_notice(MediaJoinFailure kind) {
  std::string_view reason;
  switch (kind) {
    case MediaJoinFailure::Unreachable: reason = "sin conexión con el servidor"; break;
    case MediaJoinFailure::TokenRefused: reason = "el servidor rechazó el acceso"; break;
    case MediaJoinFailure::RoomRefused: reason = "el servidor rechazó la sala"; break;
    case MediaJoinFailure::ServerFault: reason = "el servidor falló"; break;
    case MediaJoinFailure::Internal: reason = "falló el audio y vídeo del equipo"; break;
  }
  // A value outside the enumeration leaves the reason empty, so the prefix stands alone.
  return std::string(kMediaJoinFailedPrefix) + std::string(reason);
}

std::string_view media_join_failure_name(MediaJoinFailure kind) {
  switch (kind) {
    case MediaJoinFailure::Unreachable: return "sin conexión";
    case MediaJoinFailure::TokenRefused: return "acceso rechazado";
    case MediaJoinFailure::RoomRefused: return "sala rechazada";
    case MediaJoinFailure::ServerFault: return "fallo del servidor";
    case MediaJoinFailure::Internal: return "fallo interno";
  }
  return "fallo";
}

}  // namespace vokari::engine
