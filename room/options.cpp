/*
 * Copies the room's options into the records that connect uses: the signalling record is built
 * first and placed inside the engine's, and both of them carry `single_pc_mode`.
 */
#include "room/options.h"

namespace vokari::room {

RoomOptions room_options_default() { return RoomOptions{}; }

// The default of 3 retries gives 4 attempts. Widening before the addition keeps 4294967295 retries
// from wrapping round to 0 attempts.
std::uint64_t join_attempts(const RoomOptions& options) { return std::uint64_t{options.connect_retries} + 1; }

SignalOptions signal_options_from(const RoomOptions& options) {
  SignalOptions s;
  s.sdk = options.sdk_name;
  s.version = options.sdk_version;
  s.other_sdks = options.other_sdks;
  s.connect_timeout = options.signal_connect_timeout;
  s.auto_subscribe = options.auto_subscribe;
  s.adaptive_stream = options.adaptive_stream;
  s.single_pc = options.single_pc_mode;
  return s;
}

EngineOptions engine_options_from(const RoomOptions& options) {
  return EngineOptions{options.rtc_configuration, signal_options_from(options), options.connect_retries,
                       options.single_pc_mode, options.hold_carried_data};
}

ChosenE2ee choose_e2ee(const RoomOptions& options) {
  if (options.e2ee) return {options.e2ee, true};
  return {options.e2ee_fallback, false};
}

}  // namespace vokari::room
