/*
 * Adapts the media library's audio types to the interfaces that the mixer, microphone and playout
 * code work with. Outgoing samples go through deliver into the library's source; a remote track's
 * audio comes in through next, which remote_audio_loop calls until the end. remote_audio_thread
 * owns the stream and its reader for one track.
 */
#include "src/wasapi/media_glue.h"

#include "media/audio/audio_processing.h"
#include "platform/audio/thread.h"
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
  // 960 samples on 2 channels are 480 per channel; a source with 0 channels gives 0 instead of
  // dividing by zero.
  const auto per_channel = static_cast<uint32_t>(channels ? samples.size() / channels : 0);
  return source_.capture_frame(media::AudioFrameView{samples, source_.sample_rate(), channels, per_channel})
      .has_value();
}

RemoteAudioStream::Status MediaRemoteStream::next(std::chrono::milliseconds timeout, Frame& frame) {
  if (auto received = stream_.wait_next(timeout)) {
    frame.samples = std::move(received->data);
    return Status::Frame;
  }
  // Nothing within the time: either the stream has ended or it is only quiet.
  auto taken = stream_.try_take();
  // The outer value is missing once the stream has ended, the inner one when the queue is merely
  // empty. A frame that arrived just after the wait is still handed on.
  if (taken && *taken) {
    frame.samples = std::move((*taken)->data);
    return Status::Frame;
  }
  return taken ? Status::Ended : Status::Idle;
}

void remote_audio_thread(const media::RtcAudioTrack& track, rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer,
                         uint64_t key) {
  platform::audio::set_thread_name("audio-recibido");
  platform::audio::request_audio_priority();
  media::NativeAudioStream stream(track, static_cast<int32_t>(mixer::kSampleRate), 2, kRemoteQueueFrames);
  MediaRemoteStream reader(stream);
  remote_audio_loop(reader, *stop, *mixer, key);
}

}  // namespace vokari::wasapi
