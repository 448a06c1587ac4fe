#pragma once
// Why an update check or an update failed, and the text the window shows for it.

#include <cstdint>
#include <string>
#include <system_error>

#include "utils/net/net_error.h"

namespace vokari::update {

struct UpdateError {
  enum class Kind : std::uint8_t {
    Network,           // the download host: `network` says how
    Cancelled,         // the program stopped it (its window closed)
    ManifestInvalid,   // the manifest is not three lines of UTF-8 within the size limit
    SignatureInvalid,  // the manifest's signature does not hold
    DownloadMismatch,  // the downloaded file is not the signed one
    Replaced,          // another file took the download's name before it was installed
    File,              // a file beside the program: `system` says how
    NoHash,            // the hash could not be computed
    NoProgram,         // the running program's file was not found
    Start,             // the new program did not start: `system` says why
  };
  Kind kind = Kind::Network;
  net::NetError network{};
  std::error_code system{};

  static UpdateError of(Kind kind) { return UpdateError{.kind = kind, .network = {}, .system = {}}; }
  static UpdateError net(net::NetError error) {
    return UpdateError{.kind = Kind::Network, .network = std::move(error), .system = {}};
  }
  static UpdateError file(std::error_code ec, Kind kind = Kind::File) {
    return UpdateError{.kind = kind, .network = {}, .system = ec};
  }
};

// The window's text: "manifiesto inválido", "firma inválida", "la descarga no coincide con
// la versión firmada", "actualización cancelada", or the network's or the system's cause in
// Spanish.
std::string user_text(const UpdateError& error);

}  // namespace vokari::update
