#pragma once
// The options of a room connection, their defaults, and the two records connect derives
// from them: the engine's options and the signalling client's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "room/binding.h"
#include "room/types.h"
#include "rtc_engine/engine_options.h"
#include "rtc_engine/signal/signal_options.h"

namespace vokari::room {

// The signalling client's options record, as the engine hands it on.
using SignalOptions = ::vokari::rtc_engine::SignalOptions;

struct E2eeOptions {
  KeyProvider key_provider;
  // The protocol's encryption type: 0 None, 1 Gcm, 2 Custom.
  std::uint8_t encryption_type = 1;
};

struct RoomOptions {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool dynacast = false;
  bool single_pc_mode = true;
  std::optional<E2eeOptions> e2ee;
  // Used only without `e2ee`: media frames encrypted, data packets not.
  std::optional<E2eeOptions> e2ee_fallback;
  RtcConfiguration rtc_configuration;
  // Further join attempts after a failed one.
  std::uint32_t connect_retries = 3;
  std::string sdk_name = "vkri";
  std::string sdk_version = "0.10.0";
  std::optional<std::string> other_sdks;
  std::chrono::milliseconds signal_connect_timeout = std::chrono::seconds(5);
  std::optional<std::uint64_t> incoming_stream_limit;
  // After a full restart, the reliable data the old session could not confirm waits for
  // `release_carried_data` (or the next reliable packet) instead of going at once.
  bool hold_carried_data = false;
};

// The engine's options record (the session is made with it).
using EngineOptions = ::vokari::rtc_engine::EngineOptions;

RoomOptions room_options_default();
// Join attempts the options allow: `connect_retries` + 1.
std::uint64_t join_attempts(const RoomOptions& options);
EngineOptions engine_options_from(const RoomOptions& options);
// The signalling client's defaults with what the room controls written over them.
SignalOptions signal_options_from(const RoomOptions& options);

// The encryption options connect uses: `e2ee` when present (data packets encrypted too),
// otherwise `e2ee_fallback` (media only), which may be absent.
struct ChosenE2ee {
  std::optional<E2eeOptions> options;
  bool data_encryption = false;
};
ChosenE2ee choose_e2ee(const RoomOptions& options);

}  // namespace vokari::room
