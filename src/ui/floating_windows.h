#pragma once
// The three floating windows of a call: the sharing toolbar ("Vokari barra"), the notices
// and requests ("Vokari avisos") and the ink over the user's own shared screen ("Vokari
// anotaciones"). Each is an OS window of its own with its own toolkit context (the toolkit
// has no viewports), made on the frame it is wanted and closed on the first frame it is
// not. The frame (app.cpp) decides which are wanted and where; this file opens, draws and
// closes them, and draws their bodies inside the main window when no further window can
// be opened.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/floating_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/host/window_host.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// One frame of the toolbar's inputs, copied from the call record.
struct ToolbarInputs {
  bool mic_open = true;
  std::vector<engine::ParticipantRow> people;
  std::map<engine::PersonKey, float> levels;
  std::uint64_t running_seconds = 0;
  std::uint64_t badge = 0;
  bool image_shared = false;
  std::uint32_t share_width = 0, share_height = 0;
  float send_fps = 0, send_mbps = 0;
  std::string encoder_name;
  std::shared_ptr<const engine::PickerPreview> self_preview;
  // The toolbar window's own input of this frame (none for the body inside the main window).
  std::span<const host::RawEvent> events;
};

// This frame's toolbar inputs from the call record, the mixer and the clock.
ToolbarInputs toolbar_inputs(ClientApp& app);

// What a floating window's body asks of the window system.
struct FloatingRequests {
  // Where (points) the first button went down on the toolbar's handle this frame.
  std::optional<std::pair<float, float>> handle_press;
  // Where it went up again, when that too came before this frame.
  std::optional<std::pair<float, float>> handle_release;
  bool bring_main = false;  // un-minimise the main window and give it the focus
};

// The toolbar's drawing and actions in `area` (points).
void draw_toolbar_overlay(ClientApp& app, Rect area, const ToolbarInputs& in, FloatingRequests& requests);
// The notices' cards and actions in `area`; `place` says how many fit.
void draw_requests_overlay(ClientApp& app, Rect area, std::span<const engine::KnockEntry> knocking,
                           const NoticesPlace& place, FloatingRequests& requests);
// A card's avatar, title and text (outside text: cleaned and clipped).
void draw_notice_toast(ImDrawList* painter, float x0, float x1, float y0, std::string_view title,
                       std::string_view text);

// After the main window's frame: opens the windows wanted this frame, draws one frame of
// each and closes the others.
void update_floating_windows(ClientApp& app, host::Host& host, host::HostWindow& main);
// Inside the main window's frame: the bodies of wanted windows that could not be opened.
void draw_floating_fallbacks(ClientApp& app, host::HostWindow& main);
// Whether input reached a floating window since its last frame.
bool floating_woken(const ClientApp& app);
// Closes every floating window (the main window is closing).
void close_floating_windows(ClientApp& app);

}  // namespace vokari::ui
