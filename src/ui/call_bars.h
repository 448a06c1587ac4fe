#pragma once
// The call screen's top bar (name, timer, connection, the panel and link buttons) and
// bottom bar (the compact bar with the user's own controls and the status line, or the
// control bar while a remote screen is shown).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_command.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/control_bar.h"
#include "src/ui/frame_rules.h"
#include "src/ui/palette.h"
#include "src/ui/screen_records.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// "HH:MM:SS" of whole seconds; the hours grow past two digits.
std::string call_timer_text(std::uint64_t seconds);

// The three signal bars' colours for the largest delay d (ms).
struct SignalColours {
  Rgb bars[3];
};
SignalColours signal_colours(float delay_ms);

// The invitation button's label: "Enlace copiado" for 2 whole seconds after a copy.
std::string_view invite_label(const std::optional<Instant>& copied_at, Instant now);

// The window's fields the top bar reads and changes.
struct TopBarApp {
  AnimationStore& store;
  TopBarRecord& record;
  std::uint8_t& side_tab;       // 0 none, 1 Personas, 2 Chat, 3 Conexión
  std::uint64_t chat_seen = 0;  // the chat's length when the user last had it open
};

// This frame's facts from the call screen: the bar over (x0, y0)–(xr, y0 + height).
struct TopBarInput {
  FrameFacts frame;
  float x0 = 0;
  float y0 = 0;
  float xr = 0;
  float height = 0;
  std::uint64_t seconds = 0;  // the call timer
};

// What the top bar asks of the window.
struct TopBarResult {
  bool open_settings = false;  // the gear was clicked: the settings' first page
};

// Draws the top bar from the frame's snapshot; its commands go to `out`.
TopBarResult draw_top_bar(TopBarApp& app, const CallSnapshot& call, const TopBarInput& in,
                          std::vector<engine::CallCommand>& out);

// The bottom bar in `bar`; `e` is the stage animation: over one half the control bar (which
// uses `app` whole), else the compact bar, which reads the call's running share from the
// snapshot's view when it opens the picker and ends the call on "Colgar".
void draw_bottom_bar(ControlBarApp& app, const CallSnapshot& call, Rect bar, float e,
                     std::vector<engine::CallCommand>& out);

}  // namespace vokari::ui
