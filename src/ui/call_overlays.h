#pragma once
// What the call screen draws over and around the shown screen: the banner stack above the
// stage, files dropped on the window, and over the shown picture the ink, the sharer's
// pointer and the pen or remote control.

#include <vector>

#include "src/ui/call_snapshot.h"
#include "src/ui/host/window_host.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// The banners from the work area's top, within their share of it; the stage's top. Files
// dropped on the window this frame are offered to the call.
float draw_call_banners(ClientApp& app, const CallSnapshot& call, const Rect& work);

// The outline around the stage while files hover over the window.
void draw_stage_overlays(ClientApp& app, const Rect& stage);

// Over the shown person's picture at `image`: their strokes, their pointer, then the pen
// or remote control. `events` are this frame's input of the main window.
void draw_image_overlays(ClientApp& app, const engine::ParticipantRow& shown, const Rect& image,
                         const std::vector<host::RawEvent>& events);

// The shown screen went away (or none is shown): control ends, everything held is let go.
void end_image_control(ClientApp& app);

}  // namespace vokari::ui
