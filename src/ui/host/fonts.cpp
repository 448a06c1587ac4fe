/*
 * Turns the TrueType bytes linked into the program into toolkit fonts in one atlas, keyed by
 * family and size. A size asked for before it is baked enters the map as null and marks the set
 * dirty; the next rebuild makes the fonts anew at the current zoom. Nothing here takes a lock, so
 * the first bake, which Host may run on a thread, has to be joined before other use.
 */
#include "src/ui/host/fonts.h"

#include <cmath>
#include <limits>

// The four faces, linked in from assets/fonts (embedded_fonts.S).
extern "C" {
extern const unsigned char vokari_font_regular[];
extern const unsigned char vokari_font_regular_end[];
extern const unsigned char vokari_font_medium[];
extern const unsigned char vokari_font_medium_end[];
extern const unsigned char vokari_font_semi[];
extern const unsigned char vokari_font_semi_end[];
extern const unsigned char vokari_font_plex[];
extern const unsigned char vokari_font_plex_end[];
}

namespace vokari::ui::host {

namespace {

// Sizes every screen uses; baked from the start so the first frames need no rebuild.
constexpr std::pair<Family, float> kPreset[] = {
    {Family::Regular, 12.5f}, {Family::Regular, 13.0f},     {Family::Regular, 13.5f}, {Family::Regular, 15.0f},
    {Family::Medium, 13.0f},  {Family::Medium, 13.5f},      {Family::Medium, 14.0f},  {Family::Medium, 15.0f},
    {Family::Medium, 17.0f},  {Family::Medium, kLargeBake}, {Family::Semi, 10.0f},    {Family::Semi, 26.0f},
    {Family::Plex, 13.0f},
};

// An integer key lets sizes that differ by a float rounding error share one bake: 13.5 and
// 13.499999 both give 1350.
int size_key(float size) { return static_cast<int>(std::lround(size * 100.0f)); }

}  // namespace

std::span<const unsigned char> font_data(Family family) {
  switch (family) {
    case Family::Regular: return {vokari_font_regular, vokari_font_regular_end};
    case Family::Medium: return {vokari_font_medium, vokari_font_medium_end};
    case Family::Semi: return {vokari_font_semi, vokari_font_semi_end};
    case Family::Plex: return {vokari_font_plex, vokari_font_plex_end};
  }
  return {};
}

std::string_view family_name(Family family) {
  switch (family) {
    case Family::Regular: return "regular";
    case Family::Medium: return "medium";
    case Family::Semi: return "semi";
    case Family::Plex: return "plex";
  }
  return "";
}

// Inclusive first and last pairs, closed by a 0; static because the atlas keeps the pointer until
// it is built.
const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC,
                                   0x20AC, 0x2212, 0x2212, 0xFFFD, 0xFFFD, 0};
  return ranges;
}

FontSet::FontSet() {
  for (const auto& [family, size] : kPreset) fonts_[{family, size_key(size)}] = nullptr;
}

ImFont* FontSet::get(Family family, float size) {
  const Key key{family, size_key(size)};
  auto it = fonts_.find(key);
  if (it != fonts_.end() && it->second != nullptr) return it->second;
  if (it == fonts_.end()) {
    fonts_[key] = nullptr;
    dirty_ = true;
  }
  // The nearest baked size of the family, else any font.
  ImFont* best = nullptr;
  int best_distance = std::numeric_limits<int>::max();
  for (const auto& [k, font] : fonts_) {
    if (font == nullptr || k.first != family) continue;
    const int d = std::abs(k.second - key.second);
    // Keys of one family come in rising size and the strict test keeps the first of two equals:
    // Medium 14.5 with 14 and 15 baked gets 14.
    if (d < best_distance) {
      best_distance = d;
      best = font;
    }
  }
  if (best == nullptr && !atlas_.Fonts.empty()) best = atlas_.Fonts.front();
  return best;
}

bool FontSet::rebuild_if_needed(float zoom) {
  // Measured from the last bake, so small steps add up: after a bake at 1.0, a zoom of 1.01 is
  // passed over and 1.03 bakes.
  if (!dirty_ && std::fabs(zoom - baked_zoom_) <= 0.02f) return false;
  rebuild(zoom);
  return true;
}

void FontSet::rebuild(float zoom) {
  // Frees the fonts, so pointers handed out by get() are dead from here and must be asked for
  // again.
  atlas_.Clear();
  for (auto& [key, font] : fonts_) {
    const auto data = font_data(key.first);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.PixelSnapH = false;
    // 13.5 points at zoom 2 are baked 27 pixels high; the Scale of 0.5 set below brings the layout
    // back to 13.5.
    const float points = static_cast<float>(key.second) / 100.0f;
    font = atlas_.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                       points * zoom, &config, glyph_ranges());
    // Laid out in points: the toolkit's own text uses FontSize × Scale.
    if (font != nullptr) font->Scale = 1.0f / zoom;
  }
  atlas_.Build();
  baked_zoom_ = zoom;
  dirty_ = false;
}

}  // namespace vokari::ui::host
