#pragma once
// Loopback capture of what other programs play: one monitor stream per playing stream that
// belongs to the target (its process tree, or everything outside it), mixed on the
// capture's own clock.

#include <memory>

#include "platform/audio/audio_system.h"

namespace vokari::platform::audio::pulse {

std::expected<std::unique_ptr<CaptureStream>, Error> open_loopback(LoopbackTarget target, const StreamFormat& format);

}  // namespace vokari::platform::audio::pulse
