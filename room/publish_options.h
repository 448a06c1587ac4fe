#pragma once
// The options a local track is published with, and the encoding records they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/types.h"

namespace vokari::room {

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0.0;     // frames per second
  bool operator==(const VideoEncoding&) const = default;
};

struct VideoPreset {
  VideoEncoding encoding;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoPreset&) const = default;
};

// The order is fixed; the names are the texts of codec matching and of the server request.
enum class VideoCodec : std::uint8_t { Vp8 = 0, H264 = 1, Vp9 = 2, Av1 = 3, H265 = 4 };
// "vp8", "h264", "vp9", "av1", "h265"
std::string_view to_string(VideoCodec codec);

enum class DegradationPreference : std::uint8_t {
  MaintainFramerateAndResolution = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3,
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<std::uint64_t> audio_encoding;  // maximum bit/s; absent: 48,000
  std::string stream;
  std::optional<std::vector<VideoPreset>> simulcast_layers;
  std::optional<std::string> scalability_mode;
  bool dtx = true;
  bool red = true;
  bool simulcast = true;
  bool preconnect_buffer = false;
  bool trailer_user_timestamp = false;
  bool trailer_frame_id = false;
  bool trailer_user_data = false;
  VideoCodec video_codec = VideoCodec::Vp8;
  TrackSource source = TrackSource::Unknown;
  std::optional<DegradationPreference> degradation_preference;
  // Video encoder back end of the RTP sender: 0 no preference, 1 software, 2 hardware,
  // 3 nvenc, 4 vaapi, 5 videotoolbox, 6 pre-encoded frames.
  std::uint8_t encoder_backend = 0;
};

}  // namespace vokari::room
