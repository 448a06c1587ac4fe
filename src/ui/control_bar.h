#pragma once
// The control bar: the user's own controls while a remote screen fills the stage, drawn by
// the call screen in its bottom bar.

#include "src/ui/call_snapshot.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// Draws the bar in `bar` (points) and performs its actions. `call` is this frame's
// snapshot with the selected screen and the voice levels worked out.
void draw_control_bar(ClientApp& app, const CallSnapshot& call, Rect bar);

// Opens the share picker, or closes it when it is open, and tells the engine.
void toggle_share_picker(ClientApp& app, const CallSnapshot& call);

}  // namespace vokari::ui
