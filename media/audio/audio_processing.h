#pragma once
// The media library's audio processing module: echo cancellation against the played
// (reverse) stream, gain control, high-pass filter, noise suppression. Both streams go
// in whole 10 ms chunks of interleaved 16-bit samples. One module must not be called
// from two threads at once.

#include <cstdint>
#include <expected>
#include <span>

#include "api/scoped_refptr.h"
#include "media/core/conventions.h"

namespace webrtc {
class AudioProcessing;
}

namespace vokari::media {

class AudioProcessingModule {
 public:
  AudioProcessingModule(bool echo_cancellation, bool gain_control, bool high_pass_filter, bool noise_suppression);
  ~AudioProcessingModule();
  AudioProcessingModule(AudioProcessingModule&&) noexcept;
  AudioProcessingModule& operator=(AudioProcessingModule&&) noexcept;

  // Delay between playing a sound and capturing it again. "Failed to set stream delay".
  std::expected<void, RtcError> set_stream_delay_ms(int32_t delay_ms);

  // `samples` must be one or more whole 10 ms chunks (channels x rate / 100 samples);
  // anything else stops the program. Processed in place, chunk by chunk; the first
  // refused chunk ends the call ("Failed to process stream").
  std::expected<void, RtcError> process_stream(std::span<int16_t> samples, int32_t sample_rate, int32_t num_channels);
  // The played signal, the echo reference. "Failed to process reverse stream".
  std::expected<void, RtcError> process_reverse_stream(std::span<int16_t> samples, int32_t sample_rate,
                                                       int32_t num_channels);

 private:
  webrtc::AudioProcessing& checked();
  ::rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
};

}  // namespace vokari::media
