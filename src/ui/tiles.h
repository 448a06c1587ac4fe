#pragma once
// The participant tiles: the level histories sampled every call-screen frame, the grid of
// tiles (the user's own first, then one per participant) and each tile's content.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/mixer/mixer.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/screen_records.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The history rate: samples per second.
inline constexpr float kLevelSamplesPerSecond = 17.5f;

// A participant's history key: the first 8 key bytes little-endian with the lowest bit
// set (0 is the user's own record).
std::uint64_t level_key(const engine::PersonKey& key);

// Folds (a, b) into the record and appends the samples due after `seconds`.
void update_level(LevelHistory& history, float a, float b, float seconds);

// Where a frame's levels come from; any may be missing (its levels are then 0).
struct LevelSources {
  // The user's own microphone and shared sound, peaks in thousandths since they were last
  // taken (taking one resets it).
  std::atomic<std::uint32_t>* mic = nullptr;
  std::atomic<std::uint32_t>* shared_sound = nullptr;
  // The others' voices and shared sound, as the mixer publishes them (reading changes nothing).
  const mixer::Mixer* mixer = nullptr;
};

// Samples this frame's levels into the record's graphs: the user's own into graph 0, every
// participant's from the mixer; fills `call.voice_levels`.
void sample_levels(TilesRecord& record, const LevelSources& sources, CallSnapshot& call, float seconds);

// The tile rects of n participants (n + 1 tiles) in the tile area.
std::vector<Rect> tile_rects(Rect area, std::size_t participants);

// The voice volume an un-mute restores, from the volume saved at the mute.
float unmute_volume(std::optional<float> saved);

// A stretch of one level-graph bar between two of its edges (or the baseline's): which of
// the two values cover it, and whether it lies on the baseline's rows.
struct SparklineBand {
  float top = 0;
  float bottom = 0;
  bool second = false;
  bool first = false;
  bool on_baseline = false;
};
// The stretches of `bar` (centre line `cy`) that one or both values cover, top to bottom,
// cut at its own edges and at the baseline's rows `baseline_top` .. `baseline_bottom`.
std::vector<SparklineBand> sparkline_bands(const SparklineBar& bar, float cy, float baseline_top,
                                           float baseline_bottom);
// `bar` (centre line `cy`) as at most three rectangles side by side: both values over the
// shorter one's height (the only value's whole height when it has one), then the taller
// one alone above and below that; `on_baseline` is not set.
std::vector<SparklineBand> sparkline_pieces(const SparklineBar& bar, float cy);
// The colour a stretch shows over an opaque `field`: the second value's colour blended
// over it, then the first's, each as the renderer blends 8-bit colours.
Rgb sparkline_band_colour(const SparklineBar& bar, const SparklineBand& band, Rgb field);

// The window's records the tiles read and change.
struct TilesApp {
  AnimationStore& hover;
  TilesRecord& record;
};

// Draws the tiles in `area` from the frame's snapshot (its voice levels sampled); the volume
// commands of their buttons and sliders go to `out`.
void draw_tiles(TilesApp& app, const CallSnapshot& call, Rect area, std::vector<engine::CallCommand>& out);

}  // namespace vokari::ui
