#pragma once
// What the engine is given for one connection: the peer-connection configuration, the
// signalling client's join options, the join attempts and whether one peer connection
// should carry both directions. The room derives it from its own options.

#include <cstdint>

#include "media/peer/peer_connection.h"
#include "rtc_engine/signal/signal_options.h"

namespace vokari::rtc_engine {

struct EngineOptions {
  media::RtcConfiguration rtc_configuration;
  SignalOptions signal_options;
  std::uint32_t connect_retries = 3;
  bool single_pc_mode = true;
  // The reliable packets a full restart carries into its new session wait until the owner
  // releases them (or publishes the next one): it knows when the others are back to get them.
  bool hold_carried_data = false;
};

}  // namespace vokari::rtc_engine
