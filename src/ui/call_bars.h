#pragma once
// The call screen's top bar (name, timer, connection, the panel and link buttons) and
// bottom bar (the compact bar with the user's own controls and the status line, or the
// control bar while a remote screen is shown).

#include <cstdint>
#include <optional>
#include <string>

#include "src/ui/call_snapshot.h"
#include "src/ui/frame_rules.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// "HH:MM:SS" of whole seconds; the hours grow past two digits.
std::string call_timer_text(std::uint64_t seconds);

// The three signal bars' colours for the largest delay d (ms).
struct SignalColours {
  Rgb bars[3];
};
SignalColours signal_colours(float delay_ms);

// The invitation button's label: "Enlace copiado" for 2 whole seconds after a copy.
std::string_view invite_label(const std::optional<Instant>& copied_at, Instant now);

// The top bar over (x0, y0)–(xr, y0 + T); `seconds` is the call timer.
void draw_top_bar(ClientApp& app, const CallSnapshot& call, float x0, float y0, float xr, float T,
                  std::uint64_t seconds);
// The bottom bar in `bar`; `e` is the stage animation.
void draw_bottom_bar(ClientApp& app, const CallSnapshot& call, Rect bar, float e);

}  // namespace vokari::ui
