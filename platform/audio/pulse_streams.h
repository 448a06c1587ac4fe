#pragma once
// Device streams on the sound server: capture from a source, play to a sink.

#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_system.h"

namespace vokari::platform::audio::pulse {

std::expected<std::unique_ptr<CaptureStream>, Error> open_device_capture(const std::optional<std::string>& id,
                                                                         const StreamFormat& format);
std::expected<std::unique_ptr<RenderStream>, Error> open_device_render(const std::optional<std::string>& id,
                                                                       const StreamFormat& format);

}  // namespace vokari::platform::audio::pulse
