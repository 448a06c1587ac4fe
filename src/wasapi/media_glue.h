#pragma once
// The audio paths on the media library: its processing module in the mixer's holder, and
// its direct-mode audio source as the voice and shared-sound sources.

#include <memory>

#include "media/audio_stream.h"
#include "src/wasapi/microphone.h"
#include "src/wasapi/voice_source.h"

namespace vokari::wasapi {

// Modules of the media library: echo cancellation and gain control as asked, high-pass
// filter on, noise suppression off.
ProcessorFactory media_processor_factory();

class MediaAudioSource final : public DirectAudioSource {
 public:
  explicit MediaAudioSource(media::NativeAudioSource source) : source_(std::move(source)) {}

  uint32_t sample_rate() const override { return source_.sample_rate(); }
  uint32_t num_channels() const override { return source_.num_channels(); }
  bool deliver(std::span<const int16_t> samples) override;

  const media::NativeAudioSource& source() const { return source_; }

 private:
  media::NativeAudioSource source_;
};

}  // namespace vokari::wasapi
