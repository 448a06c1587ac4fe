/*
 * Connects 16-bit PCM to WebRTC audio tracks in both directions. Outgoing audio enters at
 * capture_frame, which checks the format and passes 10 ms frames to each attached sink before it
 * returns. Incoming audio reaches a stream's Sink on the delivering thread, where it is remixed,
 * resampled and queued for a consumer to take later. Copies of a source share one inner object,
 * with its sinks and its remainder, while a stream owns its sink and must detach it from the track
 * before letting it go.
 */
#include "media/audio/audio_stream.h"
#include "media/factory/native.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "api/audio_options.h"
#include "api/notifier.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "rtc_base/ref_counted_object.h"
#include "utils/fault.h"

namespace vokari::media {

// The media library's audio source: sinks attached by the library's tracks receive the
// pushed frames directly, on the pushing thread.
class NativeAudioSource::Source : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  explicit Source(AudioSourceOptions options) {
    options_.echo_cancellation = options.echo_cancellation;
    options_.noise_suppression = options.noise_suppression;
    options_.auto_gain_control = options.auto_gain_control;
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_; }
  // Keeps a plain pointer without owning the sink, so whoever attached it must call RemoveSink
  // before destroying it.
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  // Waits for a delivery in progress, since deliver holds the same mutex. Once this returns, the
  // source no longer calls the sink.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }
  // Sinks run with the mutex held, so a slow one delays the pushing thread and the others. An
  // OnData that added or removed a sink on this source would deadlock, as the mutex isn't
  // recursive.
  void deliver(const int16_t* data, int rate, std::size_t channels, std::size_t frames) {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) sink->OnData(data, 16, rate, channels, frames);
  }

  // Appends a buffered push to the remainder and delivers every whole frame of
  // `frames` samples per channel.
  void deliver_buffered(std::span<const int16_t> samples, int rate, std::size_t channels, std::size_t frames) {
    // Held across the deliveries as well, so frames from concurrent pushes go out whole and in
    // order. The sink mutex is taken inside this one, never the other way round.
    std::lock_guard lock(pending_mutex_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const std::size_t chunk = frames * channels;
    std::size_t at = 0;
    // With 480-sample mono frames, a push of 700 delivers one frame and keeps 220; a second push
    // of 700 makes 920, delivers one and keeps 440. The delivered part is erased once, after the
    // loop, instead of shifting the buffer for each frame.
    for (; pending_.size() - at >= chunk; at += chunk) deliver(pending_.data() + at, rate, channels, frames);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  // Residue of buffered pushes, shorter than one 10 ms frame; shared by every copy.
  std::mutex pending_mutex_;
  std::vector<int16_t> pending_;

  cricket::AudioOptions options_;
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

// `queue_size` picks the mode of capture_frame: zero demands exactly one 10 ms frame per push,
// anything else accepts any whole number of samples per channel.
NativeAudioSource::NativeAudioSource(AudioSourceOptions options, uint32_t sample_rate, uint32_t num_channels,
                                     uint32_t queue_size)
    : source_(::rtc::make_ref_counted<Source>(options)),
      sample_rate_(sample_rate),
      num_channels_(num_channels),
      queue_size_(queue_size) {
  // The rate is handed to the sinks as a signed int, so a larger value would not survive the cast.
  if (sample_rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    fault_stop("sample rate does not fit a signed 32-bit value");
  // capture_frame divides by the channel count.
  if (num_channels == 0) fault_stop("audio source with zero channels");
}

NativeAudioSource::~NativeAudioSource() = default;
NativeAudioSource::NativeAudioSource(const NativeAudioSource&) = default;
NativeAudioSource& NativeAudioSource::operator=(const NativeAudioSource&) = default;

::rtc::scoped_refptr<webrtc::AudioSourceInterface> NativeAudioSource::handle() const {
  if (!source_) fault_null_shared("AudioTrackSource");
  return source_;
}

// Rejects a mismatched frame before anything is delivered or buffered, so an error leaves the
// remainder as it was.
std::expected<void, RtcError> NativeAudioSource::capture_frame(const AudioFrameView& frame) {
  if (!source_) fault_null_shared("AudioTrackSource");
  auto invalid = [](std::string message) {
    return std::unexpected(RtcError{RtcErrorType::InvalidState, std::move(message)});
  };
  if (frame.sample_rate != sample_rate_ || frame.num_channels != num_channels_)
    return invalid("sample_rate and num_channels don't match");
  // Samples per channel in 10 ms: 480 at 48000 Hz.
  const std::size_t expected = sample_rate_ / 100;
  if (frame.data.size() % num_channels_ != 0) return invalid("frame.data length not divisible by channel count");
  const std::size_t got = frame.data.size() / num_channels_;
  if (queue_size_ == 0) {
    if (got != expected)
      return invalid(fmt::format("direct capture requires 10ms frames: got {} frames, expected {}", got, expected));
    source_->deliver(frame.data.data(), static_cast<int>(sample_rate_), num_channels_, expected);
    return {};
  }
  // Buffered: deliver every whole 10 ms frame, keep the rest for the next push. Copies
  // of the source share the remainder: pushes from copies on two threads take turns.
  source_->deliver_buffered(frame.data, static_cast<int>(sample_rate_), num_channels_, expected);
  return {};
}

// Converts what the track delivers to the stream's rate and channel count, then queues.
class NativeAudioStream::Sink final : public webrtc::AudioTrackSinkInterface {
 public:
  Sink(int32_t rate, int32_t channels, std::size_t capacity)
      : rate_(rate),
        channels_(channels),
        queue_(capacity, "media.audio_stream", "native audio stream queue overflow; dropped {} queued frames") {}

  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, std::size_t number_of_channels,
              std::size_t number_of_frames) override {
    // Spares the conversion work when audio still arrives after the stream was closed.
    if (queue_.closed()) return;
    if (bits_per_sample != 16 || number_of_channels == 0 || sample_rate <= 0) return;
    const auto* in = static_cast<const int16_t*>(audio_data);
    const std::size_t out_channels = static_cast<std::size_t>(channels_);

    // Remix at the incoming rate: to mono by averaging, otherwise channel by channel
    // (missing channels repeat the last one, extra ones are left out).
    remixed_.resize(number_of_frames * out_channels);
    for (std::size_t f = 0; f < number_of_frames; ++f) {
      const int16_t* frame = in + f * number_of_channels;
      if (out_channels == 1) {
        // Summed in 32 bits because two loud 16-bit samples can already overflow 16. Samples 100
        // and 201 average to 150, the fraction being dropped.
        int32_t sum = 0;
        for (std::size_t c = 0; c < number_of_channels; ++c) sum += frame[c];
        remixed_[f] = static_cast<int16_t>(sum / static_cast<int32_t>(number_of_channels));
      } else {
        for (std::size_t c = 0; c < out_channels; ++c)
          remixed_[f * out_channels + c] = frame[std::min(c, number_of_channels - 1)];
      }
    }

    AudioFrame out;
    out.sample_rate = static_cast<uint32_t>(rate_);
    out.num_channels = static_cast<uint32_t>(channels_);
    if (sample_rate == rate_) {
      out.data = remixed_;
    } else {
      // Called for each delivery because the incoming rate may change between them. Remixing came
      // first, so the resampler works with the output channel count.
      resampler_.InitializeIfNeeded(sample_rate, rate_, out_channels);
      // The extra frame leaves room for the division rounding down. Stereo from 44100 to 48000 Hz
      // with 441 frames: 441 × 48000 / 44100 = 480, plus 1, times 2 channels = 962 samples, later
      // cut to the number written.
      const std::size_t capacity =
          (number_of_frames * static_cast<std::size_t>(rate_) / static_cast<std::size_t>(sample_rate) + 1) *
          out_channels;
      out.data.resize(capacity);
      const int written = resampler_.Resample(remixed_.data(), remixed_.size(), out.data.data(), out.data.size());
      // A failed conversion drops this delivery and leaves the queue as it was.
      if (written < 0) return;
      out.data.resize(static_cast<std::size_t>(written));
    }
    out.samples_per_channel = static_cast<uint32_t>(out.data.size() / out_channels);
    queue_.push(std::move(out));
  }

  int NumPreferredChannels() const override { return channels_; }

  FrameQueue<AudioFrame>& queue() { return queue_; }

 private:
  const int32_t rate_;
  const int32_t channels_;
  FrameQueue<AudioFrame> queue_;
  // Used on the delivering thread only (one delivery at a time per sink).
  std::vector<int16_t> remixed_;
  webrtc::PushResampler<int16_t> resampler_;
};

NativeAudioStream::NativeAudioStream(const RtcAudioTrack& track, int32_t sample_rate, int32_t num_channels,
                                     std::optional<uint32_t> queue_size)
    : track_(track), sink_(std::make_shared<Sink>(sample_rate, num_channels, queue_size.value_or(0))) {
  if (sample_rate < 100 || num_channels <= 0) fault_stop("audio stream format is invalid");
  // The track gets a bare pointer while `sink_` keeps the object alive. Attaching comes after the
  // format check, so no audio reaches a sink with an invalid format.
  native_of(track_).AddSink(sink_.get());
}

NativeAudioStream::~NativeAudioStream() { close(); }

// Detaches first, then closes the queue. The destructor comes through here too, so after an
// explicit close both steps run a second time.
void NativeAudioStream::close() {
  native_of(track_).RemoveSink(sink_.get());
  sink_->queue().close();
}

std::optional<NativeAudioStream::value_type> NativeAudioStream::try_take() { return sink_->queue().try_take(); }
// The returned pointer addresses the queue but shares ownership of the whole Sink, so a holder can
// go on using the queue after the stream is destroyed, though by then it is closed.
std::shared_ptr<FrameQueue<AudioFrame>> NativeAudioStream::share() const {
  return std::shared_ptr<FrameQueue<AudioFrame>>(sink_, &sink_->queue());
}
void NativeAudioStream::subscribe(const std::shared_ptr<rt::detail::Waiter>& waiter) {
  sink_->queue().subscribe(waiter);
}
void NativeAudioStream::unsubscribe(const rt::detail::Waiter* waiter) { sink_->queue().unsubscribe(waiter); }
std::optional<AudioFrame> NativeAudioStream::wait_next(std::chrono::milliseconds timeout) {
  return sink_->queue().wait_next(timeout);
}
uint64_t NativeAudioStream::dropped() const { return sink_->queue().dropped(); }
webrtc::AudioTrackSinkInterface& NativeAudioStream::sink() { return *sink_; }

}  // namespace vokari::media
