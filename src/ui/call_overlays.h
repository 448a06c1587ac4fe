#pragma once
// What the call screen draws over and around the shown screen: the banner stack above the
// stage, files dropped on the window, and over the shown picture the ink, the sharer's
// pointer and the pen or remote control. Each part takes the window's fields it reads and
// changes, this frame's view of the call and facts, and appends its commands.

#include <imgui.h>

#include <optional>
#include <span>
#include <vector>

#include "platform/x11/xdnd_target.h"
#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/host/window_host.h"
#include "src/ui/remote_control.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The window's fields the banners read and change.
struct CallBannersApp {
  AnimationStore& hover;
  TransferRows& transfer_rows;
  // This frame's report of files dragged onto the window: the dropped ones are taken.
  platform::x11::XdndTarget::Report& drops;
};
struct CallBannersInput {
  const CallSnapshot* call = nullptr;  // never null
  Rect work;
  Instant now{};
};

// The banners from the work area's top, within their share of it; returns the stage's top.
// Files dropped on the window this frame are offered to the call.
float draw_call_banners(CallBannersApp& app, const CallBannersInput& in, std::vector<engine::CallCommand>& out);

// The window's fields the overlays over the shown picture read and change.
struct ImageOverlaysApp {
  AnimationStore& hover;
  InkLayer& ink;
  RemoteControlState& control;
};
struct ImageOverlaysInput {
  const engine::SharedCallState* call = nullptr;  // the frame's view of the call; never null
  const engine::ParticipantRow* shown = nullptr;  // whose picture; never null
  Rect image;                                     // where the picture was painted
  std::span<const host::RawEvent> events;         // this frame's input of the main window
  std::optional<ImVec2> pointer;                  // the pointer's latest position, when known
  Modifiers modifiers;
  bool focused = true;  // the main window is in front
  Instant now{};
};

// Over the shown person's picture: their strokes, their pointer, then the pen or remote
// control.
void draw_image_overlays(ImageOverlaysApp& app, const ImageOverlaysInput& in, std::vector<engine::CallCommand>& out);

}  // namespace vokari::ui
