#pragma once
// The call screen: the main window's content while the user is in a call. Each frame it
// takes the frame's view of the call, works out its regions (top bar, stage with the
// remote screen view and the tiles, bottom bar, the sliding side panel), draws them and
// turns keys into commands and full screen. It keeps its state in the window's records,
// given to it by reference, and appends its commands.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/x11/xdnd_target.h"
#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/control_bar.h"
#include "src/ui/host/window_host.h"
#include "src/ui/remote_control.h"
#include "src/ui/screen_records.h"
#include "src/ui/tiles.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

class TextureStore;

// The width of the open side panel.
inline constexpr float kSidePanelWidth = 318.0f;

// The screen's regions for the screen rect R, the side panel's opening l and the stage's
// e (both 0 .. 1), with the banners ending at `banners_bottom` (none: the work area's top).
struct CallRegions {
  float xr = 0;          // the work area's right edge
  float top_bar = 0;     // T
  float bottom_bar = 0;  // B
  Rect bottom{};
  Rect work{};
  Rect stage{};
  Rect view{};  // the remote screen view (height 0 with no screen)
  Rect tiles{};
  Rect side{};
};
CallRegions call_regions(Rect screen, float l, float e, std::optional<float> banners_bottom = std::nullopt);

// The window's records the call screen reads and changes.
struct CallScreenApp {
  AnimationStore& hover;
  TilesRecord& tiles;
  SidePanelRecord& side_panel;
  TopBarRecord& top_bar;
  std::uint8_t& side_tab;  // 0 closed, 1 Personas, 2 Chat, 3 Conexión
  std::uint64_t& chat_seen;
  std::uint8_t& settings_page;  // the gear opens page 0
  PickerState& picker;
  RemoteControlState& control;
  InkLayer& ink;
  bool& full_screen;  // as the screen wants the main window
  std::optional<Instant>& call_started_at;
  std::uint32_t& quality;  // the "calidad" setting, which the picker changes
  TransferRows& transfer_rows;
  // This frame's report of files dragged onto the window: the dropped ones are taken.
  platform::x11::XdndTarget::Report& drops;
  // The shown screens' textures, the store they live in (made on first use when none) and
  // the conversion's scratch.
  std::map<engine::PersonKey, ScreenTexture>& screen_textures;
  std::shared_ptr<TextureStore>& textures;
  std::vector<std::uint8_t>& screen_pixels;
};

// This frame's view of the call, its facts and the main window's input.
struct CallScreenInput {
  std::shared_ptr<const engine::CallView> view;  // never null
  FrameFacts frame;
  std::span<const host::RawEvent> events;
  LevelSources levels;
};

// What the screen asks of the window besides its commands.
struct CallScreenResult {
  bool save_settings = false;  // a setting changed: write them
};

// Draws the call screen over the whole toolkit display; its commands go to `out` in order.
CallScreenResult draw_call_screen(CallScreenApp& app, const CallScreenInput& in, std::vector<engine::CallCommand>& out);

}  // namespace vokari::ui
