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

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/mixer/mixer.h"
#include "src/ui/floating_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/screen_records.h"
#include "src/ui/host/window_host.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

class TextureStore;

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

// Where the toolbar's inputs come from: the frame's view of the call and facts, the
// voices' levels, the chat lines the user has seen and when the call began.
struct ToolbarSources {
  const engine::CallView* view = nullptr;  // never null
  FrameFacts frame;
  const mixer::Mixer* mixer = nullptr;  // none: every level 0
  std::uint64_t chat_seen = 0;
  std::optional<Instant> call_started_at;
};
// This frame's toolbar inputs.
ToolbarInputs toolbar_inputs(const ToolbarSources& from);

// What a floating window's body asks of the window system.
struct FloatingRequests {
  // Where (points) the first button went down on the toolbar's handle this frame.
  std::optional<std::pair<float, float>> handle_press;
  // Where it went up again, when that too came before this frame.
  std::optional<std::pair<float, float>> handle_release;
  bool bring_main = false;  // un-minimise the main window and give it the focus
};

// The window's fields the toolbar reads and changes.
struct ToolbarApp {
  AnimationStore& hover;
  bool& preview_open;  // the preview box under the bar
  std::optional<ToolbarTexture>& preview_texture;
  std::shared_ptr<TextureStore>& textures;  // made on first use
  // What hanging up here resets: the call's start, the picker and the side panel.
  std::optional<Instant>& call_started_at;
  bool& picker_open;
  std::uint8_t& side_tab;
};

// The toolbar's drawing and actions in `area` (points); commands go to `out` in order.
void draw_toolbar_overlay(ToolbarApp& app, const FrameFacts& frame, Rect area, const ToolbarInputs& in,
                          FloatingRequests& requests, std::vector<engine::CallCommand>& out);

// The window's fields the notices read and change: the cards (answered ones go) and the
// side panel's tab (a chat card opens the chat).
struct RequestsApp {
  AnimationStore& hover;
  std::vector<NoticeCard>& notices;
  std::uint8_t& side_tab;
};

// The notices' cards and actions in `area`; `place` says how many fit. Commands go to
// `out` in order.
void draw_requests_overlay(RequestsApp& app, Rect area, std::span<const engine::KnockEntry> knocking,
                           const NoticesPlace& place, FloatingRequests& requests,
                           std::vector<engine::CallCommand>& out);
// A card's avatar, title and text (outside text: cleaned and clipped).
void draw_notice_toast(ImDrawList* painter, float x0, float x1, float y0, std::string_view title,
                       std::string_view text);

// The window's records the floating windows' management reads and changes.
struct FloatingApp {
  FloatingWindows& windows;
  AnimationStore& hover;
  bool& toolbar_preview;                    // the preview box under the toolbar is open
  std::shared_ptr<TextureStore>& textures;  // made on first use
  // What hanging up on the toolbar resets.
  std::optional<Instant>& call_started_at;
  bool& picker_open;
  std::uint8_t& side_tab;
  std::vector<NoticeCard>& notices;  // answered cards go
  // Whether each window has had its first frame since it was last wanted.
  bool& annotations_shown;
  bool& toolbar_shown;
  bool& notices_shown;
};

// This frame's view of the call and facts, and the frame's decisions on the windows.
struct FloatingInput {
  const engine::CallView* view = nullptr;  // never null
  FrameFacts frame;
  const mixer::Mixer* mixer = nullptr;  // none: every level 0
  std::uint64_t chat_seen = 0;
  std::optional<std::pair<float, float>> toolbar_pos;  // where the toolbar first opens (points)
  std::optional<ToolbarPlace> toolbar_wanted;
  std::optional<NoticesPlace> notices_wanted;
  std::optional<OverlayPlace> overlay_wanted;
};

// What the floating windows asked of the main window (already done through its handle).
struct FloatingResult {
  bool bring_main = false;
};

// After the main window's frame: opens the windows wanted this frame, draws one frame of
// each and closes the others. Their commands go to `out` in order.
FloatingResult update_floating_windows(FloatingApp& app, const FloatingInput& in, host::Host& host,
                                       host::HostWindow& main, std::vector<engine::CallCommand>& out);
// Inside the main window's frame: the bodies of wanted windows that could not be opened.
FloatingResult draw_floating_fallbacks(FloatingApp& app, const FloatingInput& in, host::HostWindow& main,
                                       std::vector<engine::CallCommand>& out);
// Whether input reached a floating window since its last frame.
bool floating_woken(const FloatingWindows& windows);
// Closes every floating window (the main window is closing).
void close_floating_windows(FloatingWindows& windows);

}  // namespace vokari::ui
