#include "src/wasapi/media_glue.h"

#include "media/audio_processing.h"
#include "src/mixer/processing.h"

namespace vokari::wasapi {

ProcessorFactory media_processor_factory() {
  return [](bool echo_cancellation, bool gain_control) -> std::unique_ptr<mixer::AudioProcessor> {
    return std::make_unique<mixer::ModuleProcessor<media::AudioProcessingModule>>(
        echo_cancellation, gain_control, /*high_pass_filter=*/true, /*noise_suppression=*/false);
  };
}

bool MediaAudioSource::deliver(std::span<const int16_t> samples) {
  const uint32_t channels = source_.num_channels();
  const auto per_channel = static_cast<uint32_t>(channels ? samples.size() / channels : 0);
  return source_.capture_frame(media::AudioFrameView{samples, source_.sample_rate(), channels, per_channel})
      .has_value();
}

}  // namespace vokari::wasapi
