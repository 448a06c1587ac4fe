#pragma once
// How a video track is sent: one encoding or up to three simulcast layers, chosen from
// fixed preset tables by the track's size, source and codec, and the layer list the
// server is told about. Pure functions; no state.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "room/binding.h"
#include "room/publish_options.h"
#include "rtc_engine/proto/rarizur.pb.h"

namespace vokari::room {

namespace presets {
extern const std::array<VideoPreset, 9> k16x9;
extern const std::array<VideoPreset, 9> k4x3;
extern const std::array<VideoPreset, 5> kScreenShare;
// The two default simulcast rows of cameras and other non-screen sources, lowest first.
extern const std::array<VideoPreset, 2> kSimulcast16x9;
extern const std::array<VideoPreset, 2> kSimulcast4x3;
}  // namespace presets

// True when the 16:9 table fits the size better than the 4:3 one (a tie, and 0 x 0, go
// to 4:3). Computed in single precision.
bool is_16x9(std::uint32_t width, std::uint32_t height);

// The first row strictly wider than the larger side, else the last row.
VideoPreset preset_for_size(std::span<const VideoPreset> table, std::uint32_t width, std::uint32_t height);

// One to three encodings, full size first.
std::vector<RtpEncodingParameters> compute_video_encodings(std::uint32_t width, std::uint32_t height,
                                                           const TrackPublishOptions& options);
std::vector<VideoPreset> compute_default_simulcast_presets(bool is_screen_share, const VideoPreset& full_size);
// One to three presets, lowest first; the result is reversed: rids "f", "h", "q".
std::vector<RtpEncodingParameters> encodings_from_presets(std::uint32_t width, std::uint32_t height,
                                                          std::span<const VideoPreset> presets);
std::vector<rarizur::VideoLayer> compute_video_layers(std::uint32_t width, std::uint32_t height,
                                                      std::span<const RtpEncodingParameters> encodings);
// "L3T3" counts 3; an empty mode, one without a leading "L", or fewer than 2 count 1.
std::uint32_t spatial_layer_count(std::string_view scalability_mode);

}  // namespace vokari::room
