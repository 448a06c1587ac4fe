/*
 * Validates a 10 ms frame against its source and hands it over on the calling thread, returning
 * the first mismatch or a refusal as error text.
 */
#include "src/wasapi/voice_source.h"

#include <fmt/format.h>

namespace vokari::wasapi {

std::expected<void, std::string> audio_source_capture_frame(DirectAudioSource& source, const PcmFrame& frame) {
  if (frame.sample_rate != source.sample_rate() || frame.num_channels != source.num_channels())
    return std::unexpected(std::string("sample_rate and num_channels don't match"));
  // The zero test comes first because the remainder would otherwise divide by zero.
  if (frame.num_channels == 0 || frame.data.size() % frame.num_channels != 0)
    return std::unexpected(std::string("frame.data length not divisible by channel count"));
  const std::size_t got = frame.data.size() / frame.num_channels;
  // At 48,000 Hz this is 480, so a stereo frame must hold 960 samples.
  const std::size_t expected = frame.sample_rate / 100;
  if (got != expected)
    return std::unexpected(
        fmt::format("direct capture requires 10ms frames: got {} frames, expected {}", got, expected));
  if (!source.deliver(frame.data)) return std::unexpected(std::string("failed to capture frame without buffering"));
  return {};
}

}  // namespace vokari::wasapi
