#pragma once
// Where locally produced video enters the media library: raw I420 frames that the
// library encodes, or access units already encoded elsewhere that it sends as they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "media/transform/packet_trailer.h"
#include "media/video/video_frame.h"
#include "utils/async/clock.h"

namespace vokari::media {

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

enum class EncodedVideoCodec : uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// One encoded access unit, borrowed for the duration of a push.
struct EncodedVideoFrame {
  std::optional<FrameMetadata> frame_metadata;
  std::span<const uint8_t> data;
  int64_t timestamp_us = 0;  // 0: now
  int32_t width = 0;
  int32_t height = 0;
  bool is_keyframe = false;
  EncodedVideoCodec codec = EncodedVideoCodec::H264;
};

// What the media library's source was handed for the last push (tests read it).
struct PushedFrameInfo {
  int64_t timestamp_us = 0;
  FrameMetadataRecord record;
};

class NativeVideoSource {
 public:
  // Frames pushed without a time (0) take `clock`'s wall-clock time; the system's when
  // no clock is given.
  NativeVideoSource(VideoResolution resolution, bool is_screencast, std::shared_ptr<const rt::Clock> clock = {});
  ~NativeVideoSource();
  NativeVideoSource(const NativeVideoSource&);
  NativeVideoSource& operator=(const NativeVideoSource&);

  // True when the source passed the frame on, false when its adapter dropped it.
  bool capture_frame(const I420VideoFrame& frame) const;
  bool capture_encoded_frame(const EncodedVideoFrame& frame) const;

  // The source stamps the metadata of its frames through this handler from now on.
  void set_packet_trailer_handler(std::optional<PacketTrailerHandler> handler) const;

  // The bit rate in bit/s the sender's congestion control allows the track, once its
  // encoder has been given one (pre-encoded units only).
  std::optional<uint32_t> bitrate_target() const;
  // True when a receiver asked for a key frame since the last call, or a delta unit could
  // not be sent for want of one; reading clears it (pre-encoded units only).
  bool take_keyframe_request() const;

  VideoResolution resolution() const;
  std::optional<PushedFrameInfo> last_pushed() const;

  class Source;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // The media library's source, for the factory's track constructor.
  ::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> handle() const;

  ::rtc::scoped_refptr<Source> source_;
};

// The current wall-clock time in microseconds since 1970 (before 1970: 0).
int64_t wall_clock_us();

}  // namespace vokari::media
