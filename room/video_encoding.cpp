/*
 * Works out how a video track is encoded and how its layers are described. A base encoding comes
 * from the publish options or from a preset table picked by source and aspect ratio. It then
 * becomes a single encoding, or is joined by one or two smaller simulcast layers, depending on the
 * track's larger side. Presets travel lowest first until they become encodings, which are returned
 * full size first. The layer description is computed separately from those finished encodings,
 * through their rids, scales and scalability mode.
 */
#include "room/video_encoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vokari::room {

std::string_view to_string(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::Vp9: return "vp9";
    case VideoCodec::Av1: return "av1";
    case VideoCodec::H265: return "h265";
    case VideoCodec::Vp8: break;
  }
  return "vp8";
}

namespace presets {
namespace {
constexpr VideoPreset row(std::uint64_t bitrate, double fps, std::uint32_t width, std::uint32_t height) {
  return VideoPreset{VideoEncoding{bitrate, fps}, width, height};
}
}  // namespace

// Rows must stay in ascending width, because preset_for_size takes the first one that is wide
// enough.
const std::array<VideoPreset, 9> k16x9{
    row(90'000, 15, 160, 90),       row(160'000, 15, 320, 180),     row(180'000, 15, 384, 216),
    row(450'000, 20, 640, 360),     row(800'000, 25, 960, 540),     row(1'700'000, 30, 1280, 720),
    row(3'000'000, 30, 1920, 1080), row(5'000'000, 30, 2560, 1440), row(8'000'000, 30, 3840, 2160),
};
const std::array<VideoPreset, 9> k4x3{
    row(80'000, 15, 160, 120),    row(100'000, 15, 240, 180),     row(150'000, 15, 320, 240),
    row(225'000, 20, 480, 360),   row(300'000, 20, 640, 480),     row(450'000, 25, 720, 540),
    row(1'500'000, 30, 960, 720), row(2'500'000, 30, 1440, 1080), row(3'500'000, 30, 1920, 1440),
};
const std::array<VideoPreset, 5> kScreenShare{
    row(200'000, 3, 640, 360),      row(400'000, 5, 1280, 720),     row(1'000'000, 15, 1280, 720),
    row(1'500'000, 15, 1920, 1080), row(3'000'000, 30, 1920, 1080),
};
// Both default simulcast tables repeat rows of the camera tables above, so a bitrate changed in
// one place has to be changed in the other too.
const std::array<VideoPreset, 2> kSimulcast16x9{row(160'000, 15, 320, 180), row(450'000, 20, 640, 360)};
const std::array<VideoPreset, 2> kSimulcast4x3{row(100'000, 15, 240, 180), row(225'000, 20, 480, 360)};
}  // namespace presets

namespace {

// Float to unsigned with saturation: NaN and negatives give 0, too large the largest value.
template <class U, class F>
U saturate(F value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here.
  if (!(value > F(0))) return 0;
  // The largest 64-bit value rounds up to 2^64 as a float, so equality must saturate too: casting
  // 2^64 itself would be undefined.
  if (value >= static_cast<F>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

// Lowers a table bitrate for the codecs given a smaller budget: 3,000,000 becomes 2,550,000 for
// VP9 and 2,100,000 for AV1. The other codecs return early and skip the rounding through float.
std::uint64_t adjust_for_codec(std::uint64_t bitrate, VideoCodec codec) {
  float factor = 1.0f;
  if (codec == VideoCodec::Vp9)
    factor = 0.85f;
  else if (codec == VideoCodec::Av1)
    factor = 0.7f;
  else
    return bitrate;
  return saturate<std::uint64_t>(static_cast<float>(bitrate) * factor);
}

RtpEncodingParameters encoding_of(std::string rid, const VideoPreset& preset, double scale) {
  RtpEncodingParameters e;
  e.rid = std::move(rid);
  e.active = true;
  // The preset's bitrate is unsigned and the encoding's is signed, so it is capped first to keep
  // the cast from going negative.
  e.max_bitrate = static_cast<std::int64_t>(
      std::min<std::uint64_t>(preset.encoding.max_bitrate, std::numeric_limits<std::int64_t>::max()));
  e.max_framerate = preset.encoding.max_framerate;
  e.scale_resolution_down_by = scale;
  e.priority = media::Priority::Low;
  return e;
}

}  // namespace

bool is_16x9(std::uint32_t width, std::uint32_t height) {
  // Larger over smaller side makes portrait and landscape equal: 720 x 1280 gives 1.78 as well.
  // For 0 x 0 the ratio is NaN and the final comparison is false.
  const float ratio = static_cast<float>(std::max(width, height)) / static_cast<float>(std::min(width, height));
  const float d169 = std::abs(ratio - 1.7777778f);
  const float d43 = std::abs(ratio - 1.3333334f);
  return d43 > d169;
}

// The table must not be empty, since back() is the fallback. A size equal to a row's width moves
// on to the next wider row: a 1280 x 720 camera track gets the 1920 x 1080 row's 3,000,000, and
// 3840 x 2160 gets the last row.
VideoPreset preset_for_size(std::span<const VideoPreset> table, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t size = std::max(width, height);
  for (const auto& p : table)
    if (p.width > size) return p;
  return table.back();
}

std::vector<RtpEncodingParameters> compute_video_encodings(std::uint32_t width, std::uint32_t height,
                                                           const TrackPublishOptions& options) {
  const bool screen = options.source == TrackSource::ScreenShare;
  VideoEncoding base;
  if (options.video_encoding) {
    // An encoding given by the caller is used as it is, without the codec adjustment.
    base = *options.video_encoding;
  } else {
    std::span<const VideoPreset> table = screen                   ? std::span<const VideoPreset>(presets::kScreenShare)
                                         : is_16x9(width, height) ? std::span<const VideoPreset>(presets::k16x9)
                                                                  : std::span<const VideoPreset>(presets::k4x3);
    base = preset_for_size(table, width, height).encoding;
    base.max_bitrate = adjust_for_codec(base.max_bitrate, options.video_codec);
  }
  // Table bitrate and frame rate are combined with the track's real size, so the full layer is
  // never scaled down.
  const VideoPreset full{base, width, height};
  const std::array<VideoPreset, 1> only_full{full};

  // A scalability mode wins over simulcast: the track gets one encoding that carries the mode.
  if (options.scalability_mode) {
    auto encodings = encodings_from_presets(width, height, only_full);
    encodings.front().scalability_mode = *options.scalability_mode;
    return encodings;
  }
  if (!options.simulcast) return encodings_from_presets(width, height, only_full);

  const std::vector<VideoPreset> layers =
      options.simulcast_layers ? *options.simulcast_layers : compute_default_simulcast_presets(screen, full);
  const std::size_t n = layers.size();
  const std::uint32_t size = std::max(width, height);
  // An empty explicit list is outside what callers pass; it gets the single full-size
  // encoding at every size.
  if (n == 0 || size <= 479) return encodings_from_presets(width, height, only_full);
  // Only the last, so highest, entries of the layer list are used. An 854 x 480 track with the
  // default layers sends 640 x 360 as "q" at scale 1.33 and the full size as "h".
  if (n == 1 || size <= 959) {
    const std::array<VideoPreset, 2> two{layers[n - 1], full};
    return encodings_from_presets(width, height, two);
  }
  const std::array<VideoPreset, 3> three{layers[n - 2], layers[n - 1], full};
  return encodings_from_presets(width, height, three);
}

std::vector<VideoPreset> compute_default_simulcast_presets(bool is_screen_share, const VideoPreset& full_size) {
  if (is_screen_share) {
    // A full-size frame rate below 3 is outside what callers pass; it divides by 4.
    const auto thirds =
        std::max<std::uint64_t>(saturate<std::uint64_t>(std::floor(full_size.encoding.max_framerate / 3.0)), 1);
    // Half the width and height is a quarter of the pixels, and 3 frames per second is one part in
    // `thirds` of the frame rate. 8,000,000 at 30 gives 8,000,000 / 40 = 200,000; 3,000,000 at 30
    // gives 75,000, which is raised to 150,000.
    const std::uint64_t bitrate = std::max<std::uint64_t>(full_size.encoding.max_bitrate / (4 * thirds), 150'000);
    return {VideoPreset{VideoEncoding{bitrate, 3.0}, full_size.width / 2, full_size.height / 2}};
  }
  if (is_16x9(full_size.width, full_size.height))
    return {presets::kSimulcast16x9.begin(), presets::kSimulcast16x9.end()};
  return {presets::kSimulcast4x3.begin(), presets::kSimulcast4x3.end()};
}

std::vector<RtpEncodingParameters> encodings_from_presets(std::uint32_t width, std::uint32_t height,
                                                          std::span<const VideoPreset> presets) {
  static constexpr std::array<std::string_view, 3> kRids{"q", "h", "f"};
  std::vector<RtpEncodingParameters> encodings;
  // Presets past the third are ignored, as there are only three rids.
  const std::size_t n = std::min<std::size_t>(presets.size(), kRids.size());
  encodings.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rids go by position, not by size, so the full-size preset is "q" when alone, "h" as second
    // of two and "f" as third. The scale compares the smaller sides: 720 against 180 gives 4.0.
    // The floor of 1.0 prevents upscaling.
    const auto& p = presets[i];
    // fmax ignores the NaN of a 0 x 0 track and preset: the scale is then 1.0.
    const double scale =
        std::fmax(static_cast<double>(std::min(width, height)) / static_cast<double>(std::min(p.width, p.height)), 1.0);
    encodings.push_back(encoding_of(std::string(kRids[i]), p, scale));
  }
  std::reverse(encodings.begin(), encodings.end());
  return encodings;
}

std::vector<rarizur::VideoLayer> compute_video_layers(std::uint32_t width, std::uint32_t height,
                                                      std::span<const RtpEncodingParameters> encodings) {
  std::vector<rarizur::VideoLayer> layers;
  auto layer = [&](rarizur::VideoQuality quality, std::uint32_t w, std::uint32_t h, std::uint32_t bitrate) {
    auto& l = layers.emplace_back();
    l.set_quality(quality);
    l.set_width(w);
    l.set_height(h);
    l.set_bitrate(bitrate);
  };
  if (encodings.empty()) {
    layer(rarizur::HIGH, width, height, 0);
    return layers;
  }
  // A single encoding with several spatial layers is listed as one entry per layer, lowest first.
  // For 1280 x 720 with "L3T3" and 3,000,000 that is 320 x 180 LOW, 640 x 360 MEDIUM and 1280 x
  // 720 HIGH, at 1,000,000 each.
  if (encodings.size() == 1 && encodings[0].scalability_mode) {
    const std::uint32_t s = spatial_layer_count(*encodings[0].scalability_mode);
    if (s >= 2) {
      const auto bitrate = static_cast<std::uint32_t>(
          encodings[0].max_bitrate ? static_cast<std::uint64_t>(*encodings[0].max_bitrate) / s : 0);
      for (std::uint32_t i = 1; i <= s; ++i) {
        const std::uint32_t shift = s - i;
        const auto quality = i == s ? rarizur::HIGH : i == s - 1 ? rarizur::MEDIUM : rarizur::LOW;
        // Each step down halves both sides. Shifting a 32-bit value by 32 or more is undefined,
        // hence the explicit 0.
        layer(quality, shift < 32 ? width >> shift : 0, shift < 32 ? height >> shift : 0, bitrate);
      }
      return layers;
    }
  }
  // Simulcast entries keep the order of the encodings, and fractional sizes are cut: 1366 at scale
  // 4 gives 341.
  for (const auto& e : encodings) {
    const double scale = e.scale_resolution_down_by.value_or(1.0);
    auto quality = rarizur::HIGH;
    if (e.rid == "q")
      quality = rarizur::LOW;
    else if (e.rid == "h")
      quality = rarizur::MEDIUM;
    layer(quality, saturate<std::uint32_t>(width / scale), saturate<std::uint32_t>(height / scale),
          static_cast<std::uint32_t>(e.max_bitrate.value_or(0)));
  }
  return layers;
}

std::uint32_t spatial_layer_count(std::string_view mode) {
  if (!mode.starts_with('L')) return 1;
  std::uint64_t value = 0;
  std::size_t i = 1;
  for (; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(mode[i] - '0');
    // Checking after every digit keeps the value small enough that the next multiplication cannot
    // overflow 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 1;
  }
  if (i == 1 || value < 2) return 1;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vokari::room
