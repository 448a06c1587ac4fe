#pragma once
// Over another person's shared screen: their mouse pointer as they see it, ink drawn with
// the pen, and taking control of their computer. Everything sent is relative to the
// displayed image, 0..65535 on each axis.
//
// Control keeps the set of buttons and keys it sent as pressed, so that nothing stays
// held on the other computer: a release is sent for everything held when control ends
// (a click outside, the screen gone, every permission withdrawn, pen mode, the window
// losing the focus), and a release outside the image is sent when its press was.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/host/window_host.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// Modifier state as the window reports it: alt, ctrl, shift and the two command keys.
struct Modifiers {
  bool alt = false, ctrl = false, shift = false, super = false, command = false;
  bool operator==(const Modifiers&) const = default;
};

// The window's state of remote control and of the pen (kept in the application object).
struct RemoteControlState {
  bool controlling = false;
  std::optional<std::uint32_t> pointer_sent;  // x | y << 16
  Modifiers modifiers_sent;
  // What was sent as pressed and not released yet, and to whom.
  engine::PersonKey held_owner{};
  std::vector<proto::MouseButtonKind> buttons_held;
  std::vector<std::pair<std::uint16_t, bool>> keys_held;  // scan code, extended

  bool pen_mode = false;
  std::optional<std::vector<std::uint32_t>> pen_points;
  std::optional<std::uint32_t> pen_last_point;  // the stroke's last point, sent or not
  std::uint32_t pen_stroke_number = 0;
  Instant pen_flushed_at{};
  std::uint32_t next_stroke_number = 1;
  bool pen_dragging = false;
};

// The set-1 scan code of a key of the window toolkit (none: the key is not sent).
std::optional<std::pair<std::uint16_t, bool>> scan_code_of_key(int toolkit_key);
// The toolkit key at a physical key (the X keycode), for the keys remote control sends.
std::optional<int> key_at_physical(int x_keycode);

// A position over the image as 0..65535 per axis, packed x | y << 16.
std::uint32_t image_point(const Rect& image, ImVec2 p);

// What one frame of control or pen over a shown screen knows.
struct ImageFrame {
  Rect image;                              // where the screen's picture was painted
  engine::PersonKey owner{};               // the screen's owner
  std::array<std::uint8_t, 4> granted{};   // what the owner granted the user: mouse, keyboard, two more
  std::uint8_t own_key_first = 0;          // the first byte of the user's key
  std::span<const host::RawEvent> events;  // this frame's input, in arrival order
  std::optional<ImVec2> pointer;           // the pointer's latest position, when known
  Modifiers modifiers;
  bool focused = true;  // the window has the keyboard focus
  Instant now{};
};

// The over-the-image step of the call screen: the pen when pen mode is on, else remote
// control when the owner granted anything; without any permission control ends. Commands
// go to `out` in order.
void image_interaction(RemoteControlState& state, const ImageFrame& frame, std::vector<engine::CallCommand>& out);

// Ends control, sending the release of everything sent as pressed (also when control is
// already off but something is still held). Used when the shown screen goes away.
void end_control(RemoteControlState& state, std::vector<engine::CallCommand>& out);

// Turns pen mode on or off (the control bar's pen button); turning it on ends control.
void set_pen_mode(RemoteControlState& state, bool on, std::vector<engine::CallCommand>& out);

// Paints the sharer's pointer over the image; whether another frame is wanted (the press
// ring is fading).
bool draw_sharer_pointer(ImDrawList* painter, const Rect& image, const engine::RemoteCursor& cursor, Instant now);

}  // namespace vokari::ui
