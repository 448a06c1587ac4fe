#pragma once
// The program's four embedded faces as named families, baked per used size and per zoom
// into one font atlas that every window's toolkit context shares.

#include <imgui.h>

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <utility>

namespace vokari::ui::host {

enum class Family : std::uint8_t { Regular = 0, Medium = 1, Semi = 2, Plex = 3 };

// The TrueType bytes of a family, embedded in the program.
std::span<const unsigned char> font_data(Family family);
std::string_view family_name(Family family);

// The code points every atlas holds: Latin-1, the general punctuation block (dashes,
// quotes, "…"), and U+FFFD for text that was not valid UTF-8.
const ImWchar* glyph_ranges();

// The avatar letters come from this bake, scaled.
inline constexpr float kLargeBake = 48.0f;

class FontSet {
 public:
  FontSet();
  ImFontAtlas* atlas() { return &atlas_; }

  // The font of `family` for text `size` points high. A size not baked yet is noted for
  // the next rebuild; meanwhile the nearest baked size stands in (drawn at `size`).
  ImFont* get(Family family, float size);

  // Bakes again when a new size was asked for or the zoom moved by more than 0.02;
  // returns whether the atlas changed (its texture must be uploaded again).
  bool rebuild_if_needed(float zoom);
  // Bakes now at `zoom` (the first bake, and benchmarks).
  void rebuild(float zoom);
  float baked_zoom() const { return baked_zoom_; }
  std::size_t font_count() const { return fonts_.size(); }

 private:
  using Key = std::pair<Family, int>;  // size in hundredths of a point
  ImFontAtlas atlas_;
  std::map<Key, ImFont*> fonts_;
  bool dirty_ = true;
  float baked_zoom_ = 0;
};

}  // namespace vokari::ui::host
