/*
 * Checks the arithmetic that turns a source size and publish options into sender encodings, and
 * those encodings into the layers described to the server. A size picks a table by its aspect
 * ratio and a row by its width, the row or an explicit encoding gives the full-size layer, and
 * smaller layers follow from presets. The second step reads names, scales and scalability modes
 * back into qualities and sizes. No media runtime is needed, since the functions work on plain
 * values.
 */
#include "room/video_encoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vokari::room {
namespace {

struct Enc {
  std::string rid;
  std::int64_t bitrate;
  double fps;
  double scale;
};

// A size mismatch ends this helper only, not the calling test, and keeps the loop from reading
// past the end. Doubles are compared exactly, so expected scales are written as the same division,
// such as 480.0 / 360.0.
void expect_encodings(const std::vector<RtpEncodingParameters>& got, const std::vector<Enc>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Adds the index to each failure message, since the checks look alike for every layer.
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].rid, want[i].rid);
    EXPECT_EQ(got[i].max_bitrate, want[i].bitrate);
    EXPECT_EQ(got[i].max_framerate, want[i].fps);
    EXPECT_EQ(got[i].scale_resolution_down_by, want[i].scale);
    EXPECT_TRUE(got[i].active);
    EXPECT_EQ(got[i].priority, media::Priority::Low);
    EXPECT_FALSE(got[i].has_ssrc);
  }
}

TEST(VideoPresets, EveryTableGrowsAndTheLookupTakesTheFirstStrictlyWiderRow) {
  for (auto table : {std::span<const VideoPreset>(presets::k16x9), std::span<const VideoPreset>(presets::k4x3),
                     std::span<const VideoPreset>(presets::kScreenShare)}) {
    for (std::size_t i = 1; i < table.size(); ++i) {
      // Neighbouring rows may share a width, but the bitrate must grow strictly.
      EXPECT_GE(table[i].width, table[i - 1].width);
      EXPECT_GT(table[i].encoding.max_bitrate, table[i - 1].encoding.max_bitrate);
    }
  }
  // 1920 is not wider than 1920: the next row is taken; past the last row, the last.
  EXPECT_EQ(preset_for_size(presets::k16x9, 1920, 1080).width, 2560u);
  EXPECT_EQ(preset_for_size(presets::k16x9, 1919, 1080).width, 1920u);
  EXPECT_EQ(preset_for_size(presets::k16x9, 5000, 3000).width, 3840u);
  EXPECT_EQ(preset_for_size(presets::k16x9, 0, 0).width, 160u);
}

// The longer side is divided by the shorter, so portrait 1080 x 1920 counts as wide. The border is
// halfway between 4:3 and 16:9, about 1.556: 1600 x 1000 gives 1.6 and is wide, 640 x 480 gives
// 1.333 and is not.
TEST(VideoPresets, AspectChoice) {
  struct Case {
    std::uint32_t w, h;
    bool wide;
  } cases[] = {
      {1920, 1080, true},
      {1080, 1920, true},
      {640, 480, false},
      {480, 480, false},
      {0, 0, false},  // not a number: 4:3
      // Midway between the two (14 / 9): a tie goes to 4:3.
      {14, 9, false},
      {1600, 1000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_16x9(c.w, c.h), c.wide) << c.w << "x" << c.h;
}

// The list runs from full size down, but names are handed out from the small end: one layer is
// "q", two are "h" and "q", three are "f", "h" and "q". At 1080 lines, scales 3.0 and 6.0 give 360
// and 180 lines.
TEST(VideoEncodings, CameraExamplesBySize) {
  TrackPublishOptions camera;
  camera.source = TrackSource::Camera;
  // 1080p VP8: base row 2560 x 1440, three layers with the two default 16:9 rows.
  expect_encodings(compute_video_encodings(1920, 1080, camera),
                   {{"f", 5'000'000, 30, 1.0}, {"h", 450'000, 20, 3.0}, {"q", 160'000, 15, 6.0}});
  // At most 959: two layers from the last preset.
  expect_encodings(compute_video_encodings(640, 480, camera),
                   {{"h", 450'000, 25, 1.0}, {"q", 225'000, 20, 480.0 / 360.0}});
  // At most 479: one layer, whatever simulcast says.
  expect_encodings(compute_video_encodings(400, 300, camera), {{"q", 225'000, 20, 1.0}});
  // A source without frames yet: 4:3 row 0, scale 1.0.
  expect_encodings(compute_video_encodings(0, 0, camera), {{"q", 80'000, 15, 1.0}});

  TrackPublishOptions single = camera;
  // Without simulcast the full-size layer keeps its bitrate and frame rate but is named "q".
  single.simulcast = false;
  expect_encodings(compute_video_encodings(1920, 1080, single), {{"q", 5'000'000, 30, 1.0}});
}

// At 1000 x 562 the table gives 1,700,000. VP9 takes 85 percent of it, 1,445,000, and AV1 70
// percent, 1,190,000; the other codecs take it whole.
TEST(VideoEncodings, CodecAdjustsOnlyPresetBitrates) {
  struct Case {
    VideoCodec codec;
    std::int64_t bitrate;
  } cases[] = {{VideoCodec::Vp8, 1'700'000},
               {VideoCodec::H264, 1'700'000},
               {VideoCodec::H265, 1'700'000},
               {VideoCodec::Vp9, 1'445'000},
               {VideoCodec::Av1, 1'190'000}};
  for (const auto& c : cases) {
    TrackPublishOptions o;
    o.simulcast = false;
    o.video_codec = c.codec;
    EXPECT_EQ(compute_video_encodings(1000, 562, o).at(0).max_bitrate, c.bitrate) << to_string(c.codec);
    // The explicit value equals the table's, so a codec factor applied by mistake would show as a
    // different number.
    o.video_encoding = VideoEncoding{1'700'000, 30};
    EXPECT_EQ(compute_video_encodings(1000, 562, o).at(0).max_bitrate, 1'700'000) << to_string(c.codec);
  }
}

TEST(VideoEncodings, ScreenShareAndExplicitPresets) {
  TrackPublishOptions screen;
  screen.source = TrackSource::ScreenShare;
  screen.video_encoding = VideoEncoding{3'000'000, 30};
  // The small screen layer has half the size and 3 frames per second. Its bitrate would be
  // 3,000,000 / (4 x 10) = 75,000, which is raised to the lower limit of 150,000.
  const auto presets = compute_default_simulcast_presets(true, VideoPreset{*screen.video_encoding, 1280, 720});
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0], (VideoPreset{VideoEncoding{150'000, 3}, 640, 360}));
  // One preset above 959: still two layers.
  expect_encodings(compute_video_encodings(1280, 720, screen), {{"h", 3'000'000, 30, 1.0}, {"q", 150'000, 3, 2.0}});
  // Without an explicit encoding the screen table is used, not the aspect tables.
  screen.video_encoding.reset();
  screen.simulcast = false;
  expect_encodings(compute_video_encodings(1280, 720, screen), {{"q", 1'500'000, 15, 1.0}});
  // A large bitrate is divided by 4 x floor(fps / 3).
  EXPECT_EQ(compute_default_simulcast_presets(true, {{8'000'000, 30}, 1920, 1080})[0].encoding.max_bitrate, 200'000u);

  // Three presets and the full size would make four layers, so the 320 x 180 one is left out.
  // Scales come from the heights: 720 / 540 and 720 / 360.
  TrackPublishOptions explicit_layers;
  explicit_layers.simulcast_layers =
      std::vector<VideoPreset>{{{100'000, 10}, 320, 180}, {{200'000, 12}, 640, 360}, {{400'000, 15}, 960, 540}};
  explicit_layers.video_encoding = VideoEncoding{2'000'000, 30};
  // The last two of the explicit list, then full size.
  expect_encodings(compute_video_encodings(1280, 720, explicit_layers),
                   {{"f", 2'000'000, 30, 1.0}, {"h", 400'000, 15, 720.0 / 540.0}, {"q", 200'000, 12, 2.0}});
}

TEST(VideoEncodings, ScalabilityModeGivesOneEncodingCarryingIt) {
  TrackPublishOptions o;
  o.scalability_mode = "L3T3";
  o.video_encoding = VideoEncoding{3'000'000, 30};
  auto e = compute_video_encodings(1280, 720, o);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rid, "q");
  EXPECT_EQ(e[0].scalability_mode, "L3T3");

  auto layers = compute_video_layers(1280, 720, e);
  ASSERT_EQ(layers.size(), 3u);
  const std::uint32_t widths[] = {320, 640, 1280}, heights[] = {180, 360, 720};
  const rarizur::VideoQuality qualities[] = {rarizur::LOW, rarizur::MEDIUM, rarizur::HIGH};
  // Three spatial layers share the one encoding: each is half as wide as the next, smallest first,
  // and gets a third of the 3,000,000. Their names are empty because they are not separate
  // encodings.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(layers[i].width(), widths[i]);
    EXPECT_EQ(layers[i].height(), heights[i]);
    EXPECT_EQ(layers[i].quality(), qualities[i]);
    EXPECT_EQ(layers[i].bitrate(), 1'000'000u);
    EXPECT_TRUE(layers[i].rid().empty());
  }
  // "L1T3" is one spatial layer: the layer comes from the encoding itself.
  e[0].scalability_mode = "L1T3";
  layers = compute_video_layers(1280, 720, e);
  ASSERT_EQ(layers.size(), 1u);
  // The quality now follows the encoding's name, "q", even though the layer has the full size.
  EXPECT_EQ(layers[0].quality(), rarizur::LOW);
}

TEST(VideoLayers, QualitiesAndSizesPerEncoding) {
  // With no encodings there is still one layer, at full size and High quality.
  EXPECT_EQ(compute_video_layers(1280, 720, {}).size(), 1u);
  EXPECT_EQ(compute_video_layers(1280, 720, {})[0].quality(), rarizur::HIGH);
  EXPECT_EQ(compute_video_layers(1280, 720, {})[0].width(), 1280u);

  std::vector<RtpEncodingParameters> e(5);
  e[0].rid = "f";
  e[0].max_bitrate = (std::int64_t{1} << 32) + 7;  // low 32 bits kept
  e[1].rid = "h";
  // The source size is divided by the scale: 1920 / 3 gives a width of 640, and 1080 / 6 for the
  // next layer gives a height of 180.
  e[1].scale_resolution_down_by = 3.0;
  e[2].rid = "q";
  e[2].scale_resolution_down_by = 6.0;
  e[2].max_bitrate = 160'000;
  e[3].rid = "";                        // not one character: High
  e[4].rid = "qq";                      // not one character: High
  e[4].scale_resolution_down_by = 0.0;  // infinite width saturates
  auto layers = compute_video_layers(1920, 1080, e);
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[0].quality(), rarizur::HIGH);
  EXPECT_EQ(layers[0].bitrate(), 7u);
  EXPECT_EQ(layers[1].quality(), rarizur::MEDIUM);
  EXPECT_EQ(layers[1].width(), 640u);
  EXPECT_EQ(layers[2].quality(), rarizur::LOW);
  EXPECT_EQ(layers[2].height(), 180u);
  EXPECT_EQ(layers[2].bitrate(), 160'000u);
  EXPECT_EQ(layers[3].quality(), rarizur::HIGH);
  // An encoding with no bitrate set is described with 0.
  EXPECT_EQ(layers[3].bitrate(), 0u);
  EXPECT_EQ(layers[4].quality(), rarizur::HIGH);
  EXPECT_EQ(layers[4].width(), 4294967295u);
}

// The count is the number right after a leading "L", read up to the first character that is not a
// digit, so "L12_KEY" gives 12. Another first letter, no digits, zero or a number beyond 32 bits
// falls back to 1; 4294967295 still fits and 4294967296 does not.
TEST(VideoLayers, SpatialLayerCount) {
  struct Case {
    const char* mode;
    std::uint32_t count;
  } cases[] = {{"", 1},           {"L3T3", 3}, {"L1T3", 1}, {"L2", 2},       {"S3T3", 1},
               {"L", 1},          {"LT3", 1},  {"L0T1", 1}, {"L12_KEY", 12}, {"L4294967295", 4294967295u},
               {"L4294967296", 1}};
  for (const auto& c : cases) EXPECT_EQ(spatial_layer_count(c.mode), c.count) << c.mode;
}

}  // namespace
}  // namespace vokari::room
