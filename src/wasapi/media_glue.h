#pragma once
// The audio paths on the media library: its processing module in the mixer's holder, and
// its direct-mode audio source as the voice and shared-sound sources.

#include <memory>

#include "media/audio/audio_stream.h"
#include "src/wasapi/microphone.h"
#include "src/wasapi/playout.h"
#include "src/wasapi/voice_source.h"
#include "utils/async/stop_flag.h"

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

// A remote track's stream as the receive loop reads it.
class MediaRemoteStream final : public RemoteAudioStream {
 public:
  explicit MediaRemoteStream(media::NativeAudioStream& stream) : stream_(stream) {}
  Status next(std::chrono::milliseconds timeout, Frame& frame) override;
  uint64_t dropped() const override { return stream_.dropped(); }
  void close() override { stream_.close(); }

 private:
  media::NativeAudioStream& stream_;
};

// Body of "audio-recibido": the track's audio at 48,000 Hz stereo through a queue of 50
// frames into mixer source `key`, until `stop` is set or the track goes away; the
// stream's sink is off the track when this returns.
void remote_audio_thread(const media::RtcAudioTrack& track, rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer,
                         uint64_t key);

}  // namespace vokari::wasapi
