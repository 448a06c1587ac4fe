#pragma once
// The decoded frames of one video track as a source of the runtime (utils/async/wait.h):
// a task awaits `next()`, or waits on the stream and a close signal with one `select`. A
// sink on the track wraps every frame, attaches the metadata its packet trailer carried,
// and queues it: queue size none or 0 unbounded, 1 the latest frame only, N a ring of the
// newest N. A wait holds the stream's queue (`share`), so a stream closed and released
// while a task waits on it ends that wait with the end of the stream.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "media/core/frame_queue.h"
#include "media/core/media_track.h"
#include "media/video/video_frame.h"

namespace vokari::media {

class NativeVideoStream {
 public:
  NativeVideoStream(const RtcVideoTrack& track, std::optional<uint32_t> queue_size);
  // Closes the stream: the sink is detached from the track before it goes.
  ~NativeVideoStream();
  NativeVideoStream(const NativeVideoStream&) = delete;
  NativeVideoStream& operator=(const NativeVideoStream&) = delete;

  // As a source: a frame, or none at the end of the stream (after close).
  using value_type = std::optional<VideoFrame>;
  std::optional<value_type> try_take();
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& waiter);
  void unsubscribe(const rt::detail::Waiter* waiter);
  std::shared_ptr<FrameQueue<VideoFrame>> share() const;
  // The next frame, or none at the end of the stream.
  rt::asio::awaitable<std::optional<VideoFrame>> next() { return rt::wait(*this); }

  // Blocking form for threads; none at the end of the stream or on timeout.
  std::optional<VideoFrame> wait_next(std::chrono::milliseconds timeout);
  // Detaches the sink, ends the stream, wakes the consumer, drops queued frames.
  // Closing twice is harmless.
  void close();
  uint64_t dropped() const;

  struct Sink;

 private:
  RtcVideoTrack track_;
  std::shared_ptr<Sink> sink_;
  std::atomic<bool> detached_{false};
};

}  // namespace vokari::media
