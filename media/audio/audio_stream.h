#pragma once
// Audio in and out of the media library as 10 ms frames of interleaved 16-bit samples.
// Local audio enters through a NativeAudioSource (pushed straight into the sinks the
// library attaches to it); remote audio leaves through a NativeAudioStream, a sink on an
// audio track that converts to the rate and channel count it was opened with and queues
// frames for one reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "media/core/conventions.h"
#include "media/core/frame_queue.h"
#include "media/core/media_track.h"

namespace vokari::media {

struct AudioFrame {
  std::vector<int16_t> data;  // interleaved
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;
};

// A borrowed frame for a push.
struct AudioFrameView {
  std::span<const int16_t> data;
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;  // not consulted by direct capture
};

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

class NativeAudioSource {
 public:
  // sample_rate must fit a signed 32-bit value and num_channels must not be 0 (faults of
  // the caller). queue_size 0 selects direct capture: every push is one 10 ms frame,
  // delivered at once. Otherwise pushes of any whole number of sample groups are
  // buffered and delivered in 10 ms frames.
  NativeAudioSource(AudioSourceOptions options, uint32_t sample_rate, uint32_t num_channels, uint32_t queue_size);
  ~NativeAudioSource();
  NativeAudioSource(const NativeAudioSource&);
  NativeAudioSource& operator=(const NativeAudioSource&);

  std::expected<void, RtcError> capture_frame(const AudioFrameView& frame);

  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t num_channels() const { return num_channels_; }

  class Source;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // The media library's source, for the factory's track constructor.
  ::rtc::scoped_refptr<webrtc::AudioSourceInterface> handle() const;

  ::rtc::scoped_refptr<Source> source_;
  uint32_t sample_rate_;
  uint32_t num_channels_;
  uint32_t queue_size_;
};

class NativeAudioStream {
 public:
  // queue_size none or 0: unbounded; N: the newest N frames are kept.
  NativeAudioStream(const RtcAudioTrack& track, int32_t sample_rate, int32_t num_channels,
                    std::optional<uint32_t> queue_size);
  // Detaches the sink from the track (the track holds it by raw pointer).
  ~NativeAudioStream();
  NativeAudioStream(const NativeAudioStream&) = delete;
  NativeAudioStream& operator=(const NativeAudioStream&) = delete;

  // As a source of the runtime (utils/async/wait.h): a frame, or none at the end of the
  // stream (after close). A wait holds the stream's queue (`share`), so a stream closed and
  // released while a task waits on it ends that wait with the end of the stream.
  using value_type = std::optional<AudioFrame>;
  std::optional<value_type> try_take();
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& waiter);
  void unsubscribe(const rt::detail::Waiter* waiter);
  std::shared_ptr<FrameQueue<AudioFrame>> share() const;
  rt::asio::awaitable<std::optional<AudioFrame>> next() { return rt::wait(*this); }

  // Blocking form for threads; none at the end of the stream or on timeout.
  std::optional<AudioFrame> wait_next(std::chrono::milliseconds timeout);
  void close();
  uint64_t dropped() const;

  class Sink;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // The sink as the media library sees it (tests deliver through it).
  webrtc::AudioTrackSinkInterface& sink();

  RtcAudioTrack track_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vokari::media
