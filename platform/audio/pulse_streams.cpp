/*
 * Opens capture and playback streams on sound devices and moves interleaved stereo float samples
 * through them. A stream object owns both its server connection and the stream on it, and `wait`
 * drives that connection when nothing is ready yet. Reading goes `wait`, `next_packet`, `release`;
 * playing goes `wait` or `free_frames`, then `buffer`, then `commit`. Each object is meant for one
 * thread at a time, since its loop has no lock.
 */
#include "platform/audio/pulse_streams.h"

#include <pulse/error.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/audio/pulse_loop.h"

namespace vokari::platform::audio::pulse {
namespace {

// One frame is a left and a right float, 8 bytes: a 3840-byte fragment is 480 frames or 960
// samples.
constexpr std::size_t kFrameBytes = 2 * sizeof(float);

std::expected<void, Error> stream_alive(const Loop& loop, pa_stream* stream) {
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED || loop.failed())
    return std::unexpected(loop.last_error());
  return {};
}

class DeviceCapture final : public CaptureStream {
 public:
  DeviceCapture(std::unique_ptr<Loop> loop, pa_stream* stream) : loop_(std::move(loop)), stream_(stream) {}
  // The body runs before the members are destroyed, so the stream is released while its connection
  // still exists.
  ~DeviceCapture() override { release_stream(stream_); }

  // Data already queued is reported without running the loop. Otherwise one iteration runs, and
  // since it may handle an event that brings no audio, false can come back before the timeout is
  // over.
  std::expected<bool, Error> wait(std::chrono::milliseconds timeout) override {
    if (auto alive = stream_alive(*loop_, stream_); !alive) return std::unexpected(alive.error());
    if (pa_stream_readable_size(stream_) > 0) return true;
    if (auto r = loop_->iterate(timeout); !r) return std::unexpected(r.error());
    if (auto alive = stream_alive(*loop_, stream_); !alive) return std::unexpected(alive.error());
    return pa_stream_readable_size(stream_) > 0;
  }

  // Hands out the oldest fragment without copying it. The samples point into the library's own
  // memory and stay valid until `release` drops the fragment, so the caller must finish with them
  // first. An empty packet means nothing is queued.
  std::expected<CapturePacket, Error> next_packet() override {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_readable_size(stream_) == 0) return CapturePacket{};
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return std::unexpected(loop_->last_error());
    if (bytes == 0) return CapturePacket{};
    // Set for holes as well, because they too must be dropped before the next fragment can be
    // seen.
    held_ = true;
    CapturePacket packet;
    packet.frames = bytes / kFrameBytes;
    if (!data) {
      packet.silent = true;  // a hole in the stream: that many frames of silence
    } else {
      packet.samples = {static_cast<const float*>(data), packet.frames * 2};
    }
    return packet;
  }

  void release() override {
    // A drop is allowed only after a peek that returned something; the flag makes a release
    // without a packet, or a second one, do nothing.
    if (held_) pa_stream_drop(stream_);
    held_ = false;
  }

 private:
  std::unique_ptr<Loop> loop_;
  pa_stream* stream_;
  bool held_ = false;
};

class DeviceRender final : public RenderStream {
 public:
  DeviceRender(std::unique_ptr<Loop> loop, pa_stream* stream, std::size_t buffer_frames)
      : loop_(std::move(loop)), stream_(stream), buffer_frames_(buffer_frames) {}
  ~DeviceRender() override { release_stream(stream_); }

  std::expected<bool, Error> wait(std::chrono::milliseconds timeout) override {
    if (auto alive = stream_alive(*loop_, stream_); !alive) return std::unexpected(alive.error());
    if (writable() > 0) return true;
    if (auto r = loop_->iterate(timeout); !r) return std::unexpected(r.error());
    if (auto alive = stream_alive(*loop_, stream_); !alive) return std::unexpected(alive.error());
    return writable() > 0;
  }

  std::size_t buffer_frames() const override { return buffer_frames_; }

  std::expected<std::size_t, Error> free_frames() override {
    if (auto alive = stream_alive(*loop_, stream_); !alive) return std::unexpected(alive.error());
    return writable();
  }

  // The span stays valid until the next call, which may move the storage. Samples from an earlier
  // round can still be in it, so the caller has to fill each frame it commits.
  std::span<float> buffer(std::size_t frames) override {
    scratch_.resize(frames * 2);
    return scratch_;
  }

  std::expected<void, Error> commit(std::size_t frames) override {
    // No more is written than `buffer` last handed out: after a request for 480 frames, a commit
    // of 600 writes 480.
    frames = std::min(frames, scratch_.size() / 2);
    if (frames == 0) return {};
    // Without a free callback the library copies the samples, so the scratch storage can be reused
    // at once.
    if (pa_stream_write(stream_, scratch_.data(), frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return std::unexpected(loop_->last_error());
    return {};
  }

 private:
  std::size_t writable() const {
    const std::size_t bytes = pa_stream_writable_size(stream_);
    // The library reports an error as the largest size value, which would otherwise look like a
    // huge amount of room.
    if (bytes == static_cast<std::size_t>(-1)) return 0;
    return std::min(bytes / kFrameBytes, buffer_frames_);
  }

  std::unique_ptr<Loop> loop_;
  pa_stream* stream_;
  std::size_t buffer_frames_;
  std::vector<float> scratch_;
};

// A connection of the stream's own with the stream on it.
std::expected<std::pair<std::unique_ptr<Loop>, pa_stream*>, Error> connect_own(Direction direction,
                                                                               const std::optional<std::string>& id,
                                                                               const StreamFormat& format) {
  // A loop cannot be copied or moved, so it lives on the heap and only its pointer changes hands,
  // while the stream's connection stays where it is.
  auto loop = std::make_unique<Loop>();
  if (auto r = loop->connect(format.name.empty() ? "vokari" : format.name); !r) return std::unexpected(r.error());
  auto stream = connect_stream(*loop, direction, id, format);
  if (!stream) return std::unexpected(stream.error());
  return std::pair{std::move(loop), *stream};
}

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, Error> open_device_capture(const std::optional<std::string>& id,
                                                                         const StreamFormat& format) {
  auto connected = connect_own(Direction::Record, id, format);
  if (!connected) return std::unexpected(connected.error());
  return std::make_unique<DeviceCapture>(std::move(connected->first), connected->second);
}

std::expected<std::unique_ptr<RenderStream>, Error> open_device_render(const std::optional<std::string>& id,
                                                                       const StreamFormat& format) {
  auto connected = connect_own(Direction::Playback, id, format);
  if (!connected) return std::unexpected(connected.error());
  pa_stream* stream = connected->second;
  // What the server granted as the target length is the device buffer.
  std::size_t frames = static_cast<std::size_t>(format.buffer.count()) * format.rate / 1'000'000;
  // The requested length is the fallback: 20,000 µs at 48,000 Hz gives 960 frames. A granted
  // target of 7680 bytes is the same 960 frames.
  if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream); attr && attr->tlength > 0)
    frames = attr->tlength / kFrameBytes;
  // At least one frame, so that a very short request never yields a buffer of zero, which would
  // keep `writable` at 0 for good.
  return std::make_unique<DeviceRender>(std::move(connected->first), stream, std::max<std::size_t>(frames, 1));
}

}  // namespace vokari::platform::audio::pulse
