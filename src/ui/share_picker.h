#pragma once
// The share picker: the panel in which the user chooses a screen, a window or sound only,
// the sound that goes with it and the image quality. It shows live thumbnails and the
// programs playing sound with a level graph each, and never starts anything itself: it
// sends commands to the engine and closes; what is shared comes back through the call
// record.
//
// Titles of other programs' windows and program names are outside text: drawn unformatted,
// checked as UTF-8 and cut at their clip (a huge title is cut before any layout). Previews
// that cannot be a texture (empty, wider than any thumbnail, or with fewer bytes than
// their size) are skipped; the cell keeps what it showed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/control_bar.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

class TextureStore;

// The picker's share button and its texts.
inline constexpr std::string_view kShareLabel = "Compartir ";

// The thumbnail grid of one tab.
struct PickerGrid {
  std::size_t columns = 1;
  float cell_width = 0;
  float image_height = 0;
  float scrolled_height = 0;
};
// The grid of the Window tab (`windows`) or the Screen tab in a content area of
// `content_width` × `content_height`, with `cells` cells of which `screens` are screens.
PickerGrid picker_grid(bool windows, float content_width, float content_height, std::size_t screens, std::size_t cells);
// The image rectangle of cell `i` in a content area whose top-left is `origin`.
Rect picker_cell_rect(const PickerGrid& grid, ImVec2 origin, std::size_t i);

// Whether a preview can become a texture: not empty, no wider than the widest thumbnail,
// no taller than `max_size`, and its pixel bytes hold width × height × 4.
bool usable_preview(const engine::PickerPreview& preview, std::uint32_t max_size);

// Brings the textures up to the previews: a new version replaces the image in place when
// the size is unchanged, else a new texture replaces the old one. Unusable previews are
// skipped (nothing is read from them).
void update_picker_textures(
    TextureStore& store, std::map<engine::PreviewKey, PickerTexture>& textures,
    std::span<const std::pair<engine::PreviewKey, std::shared_ptr<const engine::PickerPreview>>> previews);
// Releases every thumbnail texture and empties the map.
void release_picker_textures(TextureStore& store, std::map<engine::PreviewKey, PickerTexture>& textures);

// Feeds the level graphs with this frame's programs (and key 0 with the loudest of them)
// and advances every graph touched; names go into `app_names`.
void feed_picker_levels(PickerState& picker, std::span<const engine::AudioApp> apps, float frame_dt);

// Keeps the choices valid against the source list: a missing screen becomes the first
// screen (or none), a missing window none.
void keep_choices_valid(PickerState& picker, std::span<const engine::ShareSource> sources);

// What is shared now, read under the record's lock.
struct CurrentShare {
  std::optional<engine::ShareChoice> image;
  engine::SharedAudioMode mode = engine::SharedAudioMode::None;
  std::uint32_t pid = 0;
};
CurrentShare read_current_share(const engine::SharedCallState& call);

// The sharing step ("Compartir " or a double click): the commands for the tab's choice
// against what runs, then the picker closes. A chosen source that is no longer listed
// sends nothing and leaves the picker open; returns whether it shared.
bool share_choice(PickerState& picker, std::span<const engine::ShareSource> sources, const CurrentShare& current,
                  std::vector<engine::CallCommand>& out);

// The application label of the sound selector: the first 14 characters of the chosen
// program's stored name, or "Una app".
std::string app_option_label(const PickerState& picker, PickerAudio choice);

// The window's fields the picker reads and changes.
struct PickerApp {
  AnimationStore& store;
  PickerState& picker;
  const engine::SharedCallState& call;  // the frame's view of the call
  TextureStore* textures = nullptr;  // none: no thumbnails (a windowless frame)
  std::uint32_t& quality;            // the "calidad" setting
  std::function<void()> save_settings;
};

// This frame's facts from the call screen.
struct PickerInput {
  Rect layout;         // the full panel
  Rect background;     // its visible part (same left, top and right)
  float progress = 1;  // the panel's opening, 0 .. 1
  std::span<const engine::ShareSource> sources;
  std::span<const engine::AudioApp> apps;
  float frame_dt = 0;
};

// Draws the whole dialog inside the current toolkit area and performs its actions;
// commands go to `out` in the order they are to be sent.
void draw_share_picker(PickerApp& app, const PickerInput& in, std::vector<engine::CallCommand>& out);

// The call screen's panel: the dialog as a child area over the stage's visible part.
void draw_share_picker_panel(PickerApp& app, const PickerInput& in, std::vector<engine::CallCommand>& out);
// Once the panel has slid out: the thumbnails' textures (from `store`, none: there are no
// textures) and the level graphs go.
void release_share_picker(PickerState& picker, TextureStore* store);

}  // namespace vokari::ui
