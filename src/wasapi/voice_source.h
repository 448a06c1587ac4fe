#pragma once
// Pushing 10 ms frames of 16-bit audio into an audio source of the media library that
// takes each frame at once (direct mode, no buffering).

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vokari::wasapi {

// A frame for a push: interleaved samples and how to read them.
struct PcmFrame {
  std::span<const int16_t> data;
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;
};

// The media library's source as the audio paths push into it.
class DirectAudioSource {
 public:
  virtual ~DirectAudioSource() = default;
  virtual uint32_t sample_rate() const = 0;
  virtual uint32_t num_channels() const = 0;
  // Hands over exactly one 10 ms frame; false when the source refused it.
  virtual bool deliver(std::span<const int16_t> samples) = 0;
};

// Checks the frame against the source, in this order: rate and channels, whole frames,
// exactly 10 ms, then delivers it. The push runs on the calling thread and returns once
// the source has taken the frame, so frames keep their order.
std::expected<void, std::string> audio_source_capture_frame(DirectAudioSource& source, const PcmFrame& frame);

}  // namespace vokari::wasapi
