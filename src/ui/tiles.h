#pragma once
// The participant tiles: the level histories sampled every call-screen frame, the grid of
// tiles (the user's own first, then one per participant) and each tile's content.

#include <cstdint>
#include <optional>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// The history rate: samples per second.
inline constexpr float kLevelSamplesPerSecond = 17.5f;

// A participant's history key: the first 8 key bytes little-endian with the lowest bit
// set (0 is the user's own record).
std::uint64_t level_key(const engine::PersonKey& key);

// Folds (a, b) into the record and appends the samples due after `seconds`.
void update_level(LevelHistory& history, float a, float b, float seconds);

// Samples this frame's levels: the user's own into record 0, every participant's from the
// mixer; fills `call.voice_levels`.
void sample_levels(ClientApp& app, CallSnapshot& call, float seconds);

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

// Draws the tiles in `area`.
void draw_tiles(ClientApp& app, const CallSnapshot& call, Rect area);

}  // namespace vokari::ui
