/*
 * Feeds local video into the media library, either as raw I420 pictures or as access units that
 * are already encoded. Both kinds of push ask the library's adapter first, and a refused frame
 * leaves no trace; an accepted one goes through deliver, which stamps it, files its metadata and
 * passes it to the sinks. One mutex covers the whole push, so frames leave in the order of their
 * stamps. Encoder feedback travels the other way through a shared object of atomics, read without
 * that mutex.
 */
#include "media/video/video_source.h"
#include "media/factory/native.h"

#include <chrono>
#include <mutex>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/core/conventions.h"
#include "media/base/adapted_video_track_source.h"
#include "media/transform/capture_key.h"
#include "media/video/encoded_buffer.h"
#include "rtc_base/ref_counted_object.h"
#include "system_wrappers/include/clock.h"
#include "utils/async/clock.h"

namespace vokari::media {

int64_t wall_clock_us() { return static_cast<int64_t>(rt::unix_micros(std::chrono::system_clock::now())); }

::rtc::scoped_refptr<webrtc::I420BufferInterface> EncodedAccessUnitBuffer::ToI420() {
  // The access unit is not decoded: whoever asks for pixels gets a black picture of the coded
  // size. A size of zero or less becomes 1, because the library refuses to create an empty buffer.
  auto black = webrtc::I420Buffer::Create(width_ > 0 ? width_ : 1, height_ > 0 ? height_ : 1);
  webrtc::I420Buffer::SetBlack(black.get());
  return black;
}

// The reference-counted object the library holds as the track's source. The outer
// NativeVideoSource is only a handle to it.
class NativeVideoSource::Source : public ::rtc::AdaptedVideoTrackSource {
 public:
  Source(VideoResolution resolution, bool screencast, std::shared_ptr<const rt::Clock> clock)
      : resolution_(resolution), screencast_(screencast), clock_(std::move(clock)) {}

  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

  bool push_raw(const I420VideoFrame& frame) {
    std::lock_guard lock(mutex_);
    const int width = static_cast<int>(frame.buffer.width());
    const int height = static_cast<int>(frame.buffer.height());
    // Zero stands for "no time given", so a frame cannot carry a true timestamp of 0.
    const int64_t time_us = frame.timestamp_us != 0 ? frame.timestamp_us : now_us();
    int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
    // Asked before anything is recorded: a dropped frame uses up no NTP time, keeps no metadata
    // and does not change last_.
    if (!AdaptFrame(width, height, time_us, &out_w, &out_h, &crop_w, &crop_h, &crop_x, &crop_y)) return false;
    ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = native_handle_of(frame.buffer);
    // Pixels are touched only when the adapter wants another size or a crop. If it asks for
    // 640x360 from 1280x720, a new buffer is filled; if all four values match, the pushed buffer
    // goes on without a copy.
    if (out_w != width || out_h != height || crop_w != width || crop_h != height) {
      auto scaled = webrtc::I420Buffer::Create(out_w, out_h);
      scaled->CropAndScaleFrom(*buffer->GetI420(), crop_x, crop_y, crop_w, crop_h);
      buffer = scaled;
    }
    // Rotation is passed on as a label; the pixels are not turned.
    deliver(buffer, time_us, static_cast<int>(frame.rotation), metadata_record(frame.frame_metadata));
    return true;
  }

  bool push_encoded(const EncodedVideoFrame& frame) {
    std::lock_guard lock(mutex_);
    const int64_t time_us = frame.timestamp_us != 0 ? frame.timestamp_us : now_us();
    int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
    // Only the verdict counts here, so frames can still be dropped to lower the rate; the sizes it
    // returns are ignored. The bytes are copied into the buffer below because the caller lends
    // them for the length of the push only.
    if (!AdaptFrame(frame.width, frame.height, time_us, &out_w, &out_h, &crop_w, &crop_h, &crop_x, &crop_y))
      return false;
    // An access unit cannot be scaled: it goes on at its coded size.
    auto buffer = ::rtc::make_ref_counted<EncodedAccessUnitBuffer>(
        std::vector<uint8_t>(frame.data.begin(), frame.data.end()), frame.width, frame.height, frame.is_keyframe,
        frame.codec, feedback_);
    deliver(buffer, time_us, 0, metadata_record(frame.frame_metadata));
    return true;
  }

  // Takes the same mutex as a push, so a frame is stamped wholly with the old handler or wholly
  // with the new one.
  void set_handler(std::optional<PacketTrailerHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::optional<PushedFrameInfo> last_pushed() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The size given at construction; pushes neither compare it with their frames nor update it.
  VideoResolution resolution() const { return resolution_; }
  const std::shared_ptr<EncodedFeedback>& feedback() const { return feedback_; }

 private:
  // Called under mutex_.
  void deliver(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t time_us, int rotation,
               FrameMetadataRecord record) {
    // The NTP capture time decides the RTP timestamp the encoder sees; strictly
    // increasing, because the library drops a frame whose NTP time is not newer.
    int64_t ntp_ms = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
    // Covers two frames within one millisecond and a clock set back. With 1000 as the last value,
    // a reading of 1000 gives 1001, and a further reading of 998 gives 1002; the clock takes over
    // again once it has passed the last value.
    if (ntp_ms <= last_ntp_ms_) ntp_ms = last_ntp_ms_ + 1;
    last_ntp_ms_ = ntp_ms;
    // Must come before OnFrame, since the frame may reach the encoder during that call and its
    // metadata has to be there by then. The key is made from the same ntp_ms that is set on the
    // frame; using the unadjusted clock reading would break the match.
    if (handler_) handler_->keep_for_capture(capture_key_from_ntp_ms(ntp_ms), record);
    last_ = PushedFrameInfo{time_us, record};
    // Runs with mutex_ held, and the mutex is not recursive: a sink must not push, set the handler
    // or call last_pushed on this source from within the call.
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(std::move(buffer))
                .set_timestamp_us(time_us)
                .set_ntp_time_ms(ntp_ms)
                .set_rotation(static_cast<webrtc::VideoRotation>(rotation))
                .build());
  }

  int64_t now_us() const {
    return clock_ ? static_cast<int64_t>(rt::unix_micros(clock_->wall_now())) : wall_clock_us();
  }

  const VideoResolution resolution_;
  const bool screencast_;
  const std::shared_ptr<const rt::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<PacketTrailerHandler> handler_;
  std::optional<PushedFrameInfo> last_;
  // Starting at 0 lets the first frame take the clock's reading unchanged.
  int64_t last_ntp_ms_ = 0;
  // One object for the life of the source, handed to each access unit buffer. The pointer itself
  // is never replaced, so feedback() can return it without the lock.
  const std::shared_ptr<EncodedFeedback> feedback_ = std::make_shared<EncodedFeedback>();
};

NativeVideoSource::NativeVideoSource(VideoResolution resolution, bool is_screencast,
                                     std::shared_ptr<const rt::Clock> clock)
    : source_(::rtc::make_ref_counted<Source>(resolution, is_screencast, std::move(clock))) {}

NativeVideoSource::~NativeVideoSource() = default;
// A copy refers to the same Source, so copies share the handler, the last push and the encoder
// feedback. These members are defined here because counting references needs the complete Source
// type.
NativeVideoSource::NativeVideoSource(const NativeVideoSource&) = default;
NativeVideoSource& NativeVideoSource::operator=(const NativeVideoSource&) = default;

bool NativeVideoSource::capture_frame(const I420VideoFrame& frame) const {
  if (!source_) fault_null_shared("VideoTrackSource");
  return source_->push_raw(frame);
}

bool NativeVideoSource::capture_encoded_frame(const EncodedVideoFrame& frame) const {
  if (!source_) fault_null_shared("VideoTrackSource");
  return source_->push_encoded(frame);
}

void NativeVideoSource::set_packet_trailer_handler(std::optional<PacketTrailerHandler> handler) const {
  if (!source_) fault_null_shared("VideoTrackSource");
  source_->set_handler(std::move(handler));
}

std::optional<uint32_t> NativeVideoSource::bitrate_target() const {
  if (!source_) fault_null_shared("VideoTrackSource");
  const uint32_t bps = source_->feedback()->bitrate_bps.load(std::memory_order_acquire);
  // Zero means that no rate has been stored, so it is reported as no value and not as a target of
  // 0 bit/s.
  if (bps == 0) return std::nullopt;
  return bps;
}

bool NativeVideoSource::take_keyframe_request() const {
  if (!source_) fault_null_shared("VideoTrackSource");
  // Reads and clears in one atomic step: a request arriving at the same moment is either returned
  // now or kept for the next call, and of two callers only one gets it.
  return source_->feedback()->keyframe_wanted.exchange(false, std::memory_order_acq_rel);
}

VideoResolution NativeVideoSource::resolution() const { return source_->resolution(); }
std::optional<PushedFrameInfo> NativeVideoSource::last_pushed() const { return source_->last_pushed(); }

::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> NativeVideoSource::handle() const {
  if (!source_) fault_null_shared("VideoTrackSource");
  return source_;
}

}  // namespace vokari::media
