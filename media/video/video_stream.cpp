#include "media/video/video_stream.h"
#include "media/factory/native.h"

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "media/core/conventions.h"

namespace vokari::media {

struct NativeVideoStream::Sink final : ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
  Sink(std::size_t capacity, std::optional<PacketTrailerHandler> handler)
      : queue(capacity, "libwebrtc::imp::video_stream", "native video stream queue overflow; dropped {} queued frames"),
        trailer(std::move(handler)) {}

  void OnFrame(const webrtc::VideoFrame& native) override {
    VideoFrame frame;
    if (trailer) {
      if (auto found = trailer->lookup(native.timestamp())) {
        trailer->report(2, found->user_timestamp, found->frame_id);
        frame.frame_metadata = metadata_from_record(found->user_timestamp, found->frame_id, found->payload);
      }
    }
    frame.rotation = video_rotation_from_native(static_cast<int>(native.rotation()));
    frame.timestamp_us = native.timestamp_us();
    frame.buffer = video_buffer_from_native(native.video_frame_buffer());
    queue.push(std::move(frame));  // dropped at once when the stream is closed
  }

  FrameQueue<VideoFrame> queue;
  // Fixed at construction; the handler locks its own table.
  std::optional<PacketTrailerHandler> trailer;
};

NativeVideoStream::NativeVideoStream(const RtcVideoTrack& track, std::optional<uint32_t> queue_size)
    : track_(track), sink_(std::make_shared<Sink>(queue_size.value_or(0), track.packet_trailer_handler())) {
  native_of(track_).AddOrUpdateSink(sink_.get(), ::rtc::VideoSinkWants());
}

NativeVideoStream::~NativeVideoStream() { close(); }

void NativeVideoStream::close() {
  // After RemoveSink returns the media library no longer calls the sink. The library's
  // tracks stop the program when asked to remove a sink they do not hold, so the sink is
  // removed once, by the first close (the destructor closes too).
  if (!detached_.exchange(true)) native_of(track_).RemoveSink(sink_.get());
  sink_->queue.close();
}

std::optional<NativeVideoStream::value_type> NativeVideoStream::try_take() { return sink_->queue.try_take(); }
void NativeVideoStream::subscribe(const std::shared_ptr<rt::detail::Waiter>& waiter) { sink_->queue.subscribe(waiter); }
void NativeVideoStream::unsubscribe(const rt::detail::Waiter* waiter) { sink_->queue.unsubscribe(waiter); }
std::shared_ptr<FrameQueue<VideoFrame>> NativeVideoStream::share() const {
  return std::shared_ptr<FrameQueue<VideoFrame>>(sink_, &sink_->queue);
}

std::optional<VideoFrame> NativeVideoStream::wait_next(std::chrono::milliseconds timeout) {
  return sink_->queue.wait_next(timeout);
}

uint64_t NativeVideoStream::dropped() const { return sink_->queue.dropped(); }

}  // namespace vokari::media
