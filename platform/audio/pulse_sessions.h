#pragma once
// The playing streams of the default output, each with a peak meter.

#include <memory>

#include "platform/audio/audio_system.h"

namespace vokari::platform::audio::pulse {

std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor();

}  // namespace vokari::platform::audio::pulse
