/*
 * Turns a frame's pointer, wheel and key input over a shared screen's image into commands for the
 * call engine, and draws the sharer's pointer on that image. A frame takes one of two paths: pen
 * strokes, sent in batches, or remote input, which needs a grant and starts with a click on the
 * image. The state handed in from frame to frame records what was pressed on the other side and
 * for whom, so that leaving control can release it there. Commands are appended to the caller's
 * list in the order in which they should take effect.
 */
#include "src/ui/remote_control.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vokari::ui {

namespace {

using engine::CallCommand;
using engine::command::SendRemoteInput;

// `extended` tells apart keys that share a set-1 code: 72 is the Up arrow with it and the keypad's
// 8 without it.
struct KeyCode {
  int key;
  std::uint16_t code;
  bool extended;
};

// The toolkit's keys that reach the other computer, with their set-1 scan codes.
constexpr KeyCode kScanCodes[] = {
    {GLFW_KEY_DOWN, 80, true},
    {GLFW_KEY_LEFT, 75, true},
    {GLFW_KEY_RIGHT, 77, true},
    {GLFW_KEY_UP, 72, true},
    {GLFW_KEY_ESCAPE, 1, false},
    {GLFW_KEY_TAB, 15, false},
    {GLFW_KEY_BACKSPACE, 14, false},
    {GLFW_KEY_ENTER, 28, false},
    {GLFW_KEY_SPACE, 57, false},
    {GLFW_KEY_INSERT, 82, true},
    {GLFW_KEY_DELETE, 83, true},
    {GLFW_KEY_HOME, 71, true},
    {GLFW_KEY_END, 79, true},
    {GLFW_KEY_PAGE_UP, 73, true},
    {GLFW_KEY_PAGE_DOWN, 81, true},
    {GLFW_KEY_COMMA, 51, false},
    {GLFW_KEY_BACKSLASH, 43, false},
    {GLFW_KEY_SLASH, 53, false},
    {GLFW_KEY_LEFT_BRACKET, 26, false},
    {GLFW_KEY_RIGHT_BRACKET, 27, false},
    {GLFW_KEY_GRAVE_ACCENT, 41, false},
    {GLFW_KEY_MINUS, 12, false},
    {GLFW_KEY_PERIOD, 52, false},
    {GLFW_KEY_EQUAL, 13, false},
    {GLFW_KEY_SEMICOLON, 39, false},
    {GLFW_KEY_APOSTROPHE, 40, false},
    {GLFW_KEY_0, 11, false},
    {GLFW_KEY_1, 2, false},
    {GLFW_KEY_2, 3, false},
    {GLFW_KEY_3, 4, false},
    {GLFW_KEY_4, 5, false},
    {GLFW_KEY_5, 6, false},
    {GLFW_KEY_6, 7, false},
    {GLFW_KEY_7, 8, false},
    {GLFW_KEY_8, 9, false},
    {GLFW_KEY_9, 10, false},
    {GLFW_KEY_A, 30, false},
    {GLFW_KEY_B, 48, false},
    {GLFW_KEY_C, 46, false},
    {GLFW_KEY_D, 32, false},
    {GLFW_KEY_E, 18, false},
    {GLFW_KEY_F, 33, false},
    {GLFW_KEY_G, 34, false},
    {GLFW_KEY_H, 35, false},
    {GLFW_KEY_I, 23, false},
    {GLFW_KEY_J, 36, false},
    {GLFW_KEY_K, 37, false},
    {GLFW_KEY_L, 38, false},
    {GLFW_KEY_M, 50, false},
    {GLFW_KEY_N, 49, false},
    {GLFW_KEY_O, 24, false},
    {GLFW_KEY_P, 25, false},
    {GLFW_KEY_Q, 16, false},
    {GLFW_KEY_R, 19, false},
    {GLFW_KEY_S, 31, false},
    {GLFW_KEY_T, 20, false},
    {GLFW_KEY_U, 22, false},
    {GLFW_KEY_V, 47, false},
    {GLFW_KEY_W, 17, false},
    {GLFW_KEY_X, 45, false},
    {GLFW_KEY_Y, 21, false},
    {GLFW_KEY_Z, 44, false},
    {GLFW_KEY_F1, 59, false},
    {GLFW_KEY_F2, 60, false},
    {GLFW_KEY_F3, 61, false},
    {GLFW_KEY_F4, 62, false},
    {GLFW_KEY_F5, 63, false},
    {GLFW_KEY_F6, 64, false},
    {GLFW_KEY_F7, 65, false},
    {GLFW_KEY_F8, 66, false},
    {GLFW_KEY_F9, 67, false},
    {GLFW_KEY_F10, 68, false},
    {GLFW_KEY_F11, 87, false},
    {GLFW_KEY_F12, 88, false},
};

// The Linux input codes (X keycode − 8) of the same keys. On a PC keyboard a plain key's
// input code is its set-1 code; the navigation block has codes of its own.
struct PhysicalKey {
  // Without the X offset: Up is 103 here and arrives as keycode 111.
  int code;
  int key;
};
constexpr PhysicalKey kPhysical[] = {
    {1, GLFW_KEY_ESCAPE},
    {2, GLFW_KEY_1},
    {3, GLFW_KEY_2},
    {4, GLFW_KEY_3},
    {5, GLFW_KEY_4},
    {6, GLFW_KEY_5},
    {7, GLFW_KEY_6},
    {8, GLFW_KEY_7},
    {9, GLFW_KEY_8},
    {10, GLFW_KEY_9},
    {11, GLFW_KEY_0},
    {12, GLFW_KEY_MINUS},
    {13, GLFW_KEY_EQUAL},
    {14, GLFW_KEY_BACKSPACE},
    {15, GLFW_KEY_TAB},
    {16, GLFW_KEY_Q},
    {17, GLFW_KEY_W},
    {18, GLFW_KEY_E},
    {19, GLFW_KEY_R},
    {20, GLFW_KEY_T},
    {21, GLFW_KEY_Y},
    {22, GLFW_KEY_U},
    {23, GLFW_KEY_I},
    {24, GLFW_KEY_O},
    {25, GLFW_KEY_P},
    {26, GLFW_KEY_LEFT_BRACKET},
    {27, GLFW_KEY_RIGHT_BRACKET},
    {28, GLFW_KEY_ENTER},
    {30, GLFW_KEY_A},
    {31, GLFW_KEY_S},
    {32, GLFW_KEY_D},
    {33, GLFW_KEY_F},
    {34, GLFW_KEY_G},
    {35, GLFW_KEY_H},
    {36, GLFW_KEY_J},
    {37, GLFW_KEY_K},
    {38, GLFW_KEY_L},
    {39, GLFW_KEY_SEMICOLON},
    {40, GLFW_KEY_APOSTROPHE},
    {41, GLFW_KEY_GRAVE_ACCENT},
    {43, GLFW_KEY_BACKSLASH},
    {44, GLFW_KEY_Z},
    {45, GLFW_KEY_X},
    {46, GLFW_KEY_C},
    {47, GLFW_KEY_V},
    {48, GLFW_KEY_B},
    {49, GLFW_KEY_N},
    {50, GLFW_KEY_M},
    {51, GLFW_KEY_COMMA},
    {52, GLFW_KEY_PERIOD},
    {53, GLFW_KEY_SLASH},
    {57, GLFW_KEY_SPACE},
    {59, GLFW_KEY_F1},
    {60, GLFW_KEY_F2},
    {61, GLFW_KEY_F3},
    {62, GLFW_KEY_F4},
    {63, GLFW_KEY_F5},
    {64, GLFW_KEY_F6},
    {65, GLFW_KEY_F7},
    {66, GLFW_KEY_F8},
    {67, GLFW_KEY_F9},
    {68, GLFW_KEY_F10},
    {87, GLFW_KEY_F11},
    {88, GLFW_KEY_F12},
    {102, GLFW_KEY_HOME},
    {103, GLFW_KEY_UP},
    {104, GLFW_KEY_PAGE_UP},
    {105, GLFW_KEY_LEFT},
    {106, GLFW_KEY_RIGHT},
    {107, GLFW_KEY_END},
    {108, GLFW_KEY_DOWN},
    {109, GLFW_KEY_PAGE_DOWN},
    {110, GLFW_KEY_INSERT},
    {111, GLFW_KEY_DELETE},
};

// The set-1 codes of the left-hand modifiers. The modifier state carries no side, so a right Ctrl
// is sent as the left one.
constexpr std::uint16_t kShift = 42, kCtrl = 29, kAlt = 56;
// A batch of pen points goes out once either limit is reached, or when the stroke ends.
constexpr auto kPenBatch = std::chrono::milliseconds(40);
constexpr std::size_t kPenBatchPoints = 200;

// The edges count as inside, which lets the pointer reach both ends of the range that
// `image_point` yields.
bool inside(const Rect& r, ImVec2 p) { return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom; }

void send(std::vector<CallCommand>& out, const engine::PersonKey& owner, proto::RemoteInput input) {
  out.emplace_back(SendRemoteInput{.input = input, .person = owner});
}

// Holds a button at most once, so `end_control` sends one release for it however many presses were
// noted.
void note_button(RemoteControlState& s, proto::MouseButtonKind button, bool pressed) {
  auto it = std::find(s.buttons_held.begin(), s.buttons_held.end(), button);
  if (pressed && it == s.buttons_held.end()) s.buttons_held.push_back(button);
  if (!pressed && it != s.buttons_held.end()) s.buttons_held.erase(it);
}

// As `note_button`, with the code and its extended flag together as the key's identity.
void note_key(RemoteControlState& s, std::pair<std::uint16_t, bool> key, bool pressed) {
  auto it = std::find(s.keys_held.begin(), s.keys_held.end(), key);
  if (pressed && it == s.keys_held.end()) s.keys_held.push_back(key);
  if (!pressed && it != s.keys_held.end()) s.keys_held.erase(it);
}

// The order matters: a change of owner is settled first, then control starts or ends, and input is
// sent only if it is still on. `granted[0]` admits mouse messages and `granted[1]` key messages,
// independently of each other.
void control(RemoteControlState& s, const ImageFrame& f, std::vector<CallCommand>& out) {
  const bool mouse = f.granted[0] != 0;
  const bool keyboard = f.granted[1] != 0;
  // Another screen than the one input went to: what is held there is let go first.
  if (s.held_owner != f.owner) {
    const bool holding = !s.buttons_held.empty() || !s.keys_held.empty() || s.modifiers_sent.shift ||
                         s.modifiers_sent.ctrl || s.modifiers_sent.alt;
    // Has to come before the assignment below, because the releases are addressed to `held_owner`,
    // which still names the previous person.
    if (holding) end_control(s, out);
    s.held_owner = f.owner;
  }

  const ButtonResponse area = interactive_area(widget_id("monitor", {.text = {}, .person = f.owner}), f.image, false);
  if (area.clicked && !s.controlling) {
    s.controlling = true;
    s.held_owner = f.owner;
  }
  // A press outside the image ends control; the press itself is not sent.
  for (const host::RawEvent& e : f.events) {
    if (e.kind == host::RawEvent::Kind::Button && e.pressed && !inside(f.image, {e.x, e.y})) {
      end_control(s, out);
      break;
    }
  }
  // Keys and buttons are let go with the focus, so that nothing stays pressed over there while the
  // user works in another window. Repeating this each unfocused frame sends nothing more.
  if (!f.focused) end_control(s, out);
  // If control ended above, the whole frame's input is dropped, including events that came before
  // the press outside.
  if (!s.controlling) return;

  // The move is queued before this frame's button events, so a click lands where the pointer is
  // now. Comparing the packed point keeps a still pointer from sending a message every frame.
  if (mouse && f.pointer && inside(f.image, *f.pointer)) {
    const std::uint32_t p = image_point(f.image, *f.pointer);
    if (s.pointer_sent != p) {
      s.pointer_sent = p;
      send(out, f.owner,
           proto::MouseMove{.x = static_cast<std::uint16_t>(p & 0xffff), .y = static_cast<std::uint16_t>(p >> 16)});
    }
  }
  if (keyboard) {
    // Modifiers are sent as differences between the current state and the state last sent. They go
    // ahead of the key events, so Ctrl+C within one frame arrives as Ctrl down, then C down. The
    // key tables leave Shift, Ctrl and Alt out, so their own key events below are dropped and not
    // sent twice.
    const std::pair<bool, bool> mods[] = {{f.modifiers.shift, s.modifiers_sent.shift},
                                          {f.modifiers.ctrl, s.modifiers_sent.ctrl},
                                          {f.modifiers.alt, s.modifiers_sent.alt}};
    const std::uint16_t codes[] = {kShift, kCtrl, kAlt};
    for (int i = 0; i < 3; ++i) {
      if (mods[i].first != mods[i].second) {
        send(out, f.owner, proto::Key{.scan_code = codes[i], .extended = false, .pressed = mods[i].first});
      }
    }
    s.modifiers_sent = f.modifiers;
  }
  for (const host::RawEvent& e : f.events) {
    switch (e.kind) {
      case host::RawEvent::Kind::Wheel: {
        if (!mouse) break;
        // An offset of 1.5 becomes 180; one of 15 is held at 1200. Clamping before the cast keeps
        // the value within 16 bits.
        auto amount = [](float delta) {
          return static_cast<std::int16_t>(std::clamp(delta * 120.0f, -1200.0f, 1200.0f));
        };
        send(out, f.owner, proto::Wheel{.dx = amount(e.x), .dy = amount(e.y)});
        break;
      }
      case host::RawEvent::Kind::Button: {
        // The cast below relies on the enum following GLFW's button numbers: 0 left, 1 right, 2
        // middle.
        if (!mouse || e.button < 0 || e.button > 2) break;
        const auto button = static_cast<proto::MouseButtonKind>(e.button);
        const bool held = std::find(s.buttons_held.begin(), s.buttons_held.end(), button) != s.buttons_held.end();
        // Outside the image only the release of a press that was sent goes out.
        if (!inside(f.image, {e.x, e.y}) && (e.pressed || !held)) break;
        send(out, f.owner, proto::MouseButton{.button = button, .pressed = e.pressed});
        note_button(s, button, e.pressed);
        break;
      }
      case host::RawEvent::Kind::Key: {
        if (!keyboard || e.repeat) break;
        // The key's position wins over its local meaning, leaving the layout to the other
        // computer. On an AZERTY keyboard, keycode 24 is logically A, but it is found here as Q
        // and sent as code 16. Positions outside the table fall back to the logical key.
        const int key = key_at_physical(e.scancode).value_or(e.key);
        const auto code = scan_code_of_key(key);
        if (!code) break;
        send(out, f.owner, proto::Key{.scan_code = code->first, .extended = code->second, .pressed = e.pressed});
        note_key(s, *code, e.pressed);
        break;
      }
      default: break;
    }
  }
}

// Collects one stroke from press to release and sends it in pieces. The start and the end are
// found by comparing this frame's drag state with the one stored by the previous frame.
void pen(RemoteControlState& s, const ImageFrame& f, std::vector<CallCommand>& out) {
  const ButtonResponse area = interactive_area(widget_id("lapiz", {.text = {}, .person = f.owner}), f.image, false);
  if (area.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
  // One of six colours, fixed by the user's own key: a first byte of 200 gives 2.
  const std::uint8_t colour = f.own_key_first % 6;
  const bool dragging = area.held;
  const bool started = dragging && !s.pen_dragging;
  const bool stopped = !dragging && s.pen_dragging;
  s.pen_dragging = dragging;
  if (started) {
    s.pen_points.emplace();
    // Forgotten so that a new stroke beginning exactly where the last one ended still records its
    // first point.
    s.pen_last_point.reset();
    s.pen_stroke_number = s.next_stroke_number++;
    s.pen_flushed_at = f.now;
  }
  if (dragging && f.pointer && s.pen_points) {
    const std::uint32_t p = image_point(f.image, *f.pointer);
    // A still pointer adds nothing, also right after a batch went out.
    if (s.pen_last_point != p) s.pen_points->push_back(p);
    s.pen_last_point = p;
  }
  if (s.pen_points && !s.pen_points->empty()) {
    // With a frame every 16 ms, points gather over three frames: 16 and 32 ms are under the limit,
    // 48 ms is past it. The end of the stroke sends what is left without waiting.
    const bool wait = !stopped && f.now - s.pen_flushed_at < kPenBatch && s.pen_points->size() < kPenBatchPoints;
    if (!wait) {
      s.pen_flushed_at = f.now;
      std::vector<std::uint32_t> points = std::move(*s.pen_points);
      // The list is emptied but stays present, so the same stroke goes on; its later batches carry
      // the same `stroke_id`.
      s.pen_points->clear();
      out.emplace_back(engine::command::AnnotationStroke{
          .points = std::move(points), .owner = f.owner, .stroke_id = s.pen_stroke_number, .colour = colour});
    }
  }
  // Comes after the sending above, which still needs the last points.
  if (stopped) s.pen_points.reset();
}

}  // namespace

// Nothing for a key outside the table; `control` then sends no message for it.
std::optional<std::pair<std::uint16_t, bool>> scan_code_of_key(int toolkit_key) {
  for (const KeyCode& k : kScanCodes) {
    if (k.key == toolkit_key) return std::pair{k.code, k.extended};
  }
  return std::nullopt;
}

// Keycode 38 is input code 30, the A key. Left Ctrl, keycode 37, is not listed and gives nothing.
std::optional<int> key_at_physical(int x_keycode) {
  for (const PhysicalKey& k : kPhysical) {
    if (k.code + 8 == x_keycode) return k.key;
  }
  return std::nullopt;
}

// Packs a position within the image into 32 bits, x in the low half and y in the high half, each
// scaled to 0 .. 65535. In an image 800 wide starting at 100, x = 500 is the fraction 0.5 and
// gives 32767. Points outside are pulled to the nearest edge, and an axis without length gives 0.
std::uint32_t image_point(const Rect& image, ImVec2 p) {
  auto axis = [](float v, float start, float length) {
    const float f = length > 0 ? std::clamp((v - start) / length, 0.0f, 1.0f) : 0.0f;
    return static_cast<std::uint32_t>(std::clamp(f * 65535.0f, 0.0f, 65535.0f));
  };
  return axis(p.x, image.left, image.width()) | axis(p.y, image.top, image.height()) << 16;
}

// Releases everything noted as held, addressed to the person it was sent to, who need not be the
// one shown now. Modifiers go last, so a held letter is released while its Ctrl is still down. The
// records are cleared as well, so calling it again sends nothing.
void end_control(RemoteControlState& s, std::vector<CallCommand>& out) {
  s.controlling = false;
  for (proto::MouseButtonKind b : s.buttons_held)
    send(out, s.held_owner, proto::MouseButton{.button = b, .pressed = false});
  for (auto [code, extended] : s.keys_held) {
    send(out, s.held_owner, proto::Key{.scan_code = code, .extended = extended, .pressed = false});
  }
  s.buttons_held.clear();
  s.keys_held.clear();
  // Pointers into the state, so that the loop can clear each flag after its release.
  const std::pair<bool*, std::uint16_t> mods[] = {
      {&s.modifiers_sent.shift, kShift}, {&s.modifiers_sent.ctrl, kCtrl}, {&s.modifiers_sent.alt, kAlt}};
  for (auto [held, code] : mods) {
    if (*held) send(out, s.held_owner, proto::Key{.scan_code = code, .extended = false, .pressed = false});
    *held = false;
  }
}

void set_pen_mode(RemoteControlState& s, bool on, std::vector<CallCommand>& out) {
  s.pen_mode = on;
  if (on) end_control(s, out);
}

void image_interaction(RemoteControlState& s, const ImageFrame& f, std::vector<CallCommand>& out) {
  if (s.pen_mode) {
    // Catches input still held when the mode was switched on by setting the flag directly; after
    // `set_pen_mode` there is nothing left to release.
    if (s.controlling || !s.buttons_held.empty() || !s.keys_held.empty()) end_control(s, out);
    pen(s, f, out);
    return;
  }
  // With no grant left, for instance after it was withdrawn in mid-drag, held input is released
  // before returning.
  const bool any = std::any_of(f.granted.begin(), f.granted.end(), [](std::uint8_t g) { return g != 0; });
  if (!any) {
    end_control(s, out);
    return;
  }
  control(s, f, out);
}

// Draws the pointer at its position given as fractions of the image, and returns whether the press
// ring is still running and needs another frame.
bool draw_sharer_pointer(ImDrawList* painter, const Rect& image, const engine::RemoteCursor& cursor, Instant now) {
  if (!cursor.visible) return false;
  const ImVec2 p{image.left + cursor.x * image.width(), image.top + cursor.y * image.height()};
  bool again = false;
  if (cursor.pressed_at) {
    // Runs from 0 at the press to 1 after 0.45 s. Halfway, the ring has alpha 115, radius 17 and
    // thickness 2.5.
    const float t = std::chrono::duration<float>(now - *cursor.pressed_at).count() / 0.45f;
    if (t < 1) {
      const int a = static_cast<int>(std::clamp((1 - t) * 230.0f, 0.0f, 255.0f));
      if (a > 0) {
        painter->AddCircle(p, 6 + 22 * t, IM_COL32(255, 214, 10, a), 48, 1 + 3 * (1 - t));
      }
      // Also set when the alpha has already rounded down to 0, so that a later frame is drawn
      // without the ring.
      again = true;
    }
  }
  if (cursor.pressed) painter->AddCircleFilled(p, 9, IM_COL32(255, 214, 10, 110), 32);
  // Grows with the image within limits: 1 at a width of 1280, 0.8 at 640 and 1.4 at 1920.
  const float s = std::clamp(image.width() / 1280.0f, 0.8f, 1.4f);
  // Offsets from the tip, which is the first point and lies exactly on the pointer's position. The
  // triangles below refer to these points by index, so their order must be kept.
  const ImVec2 arrow[] = {{0, 0}, {0, 17}, {4.5f, 13}, {7.5f, 19.5f}, {10, 18.4f}, {7, 12}, {12.5f, 12}};
  ImVec2 points[7];
  for (int i = 0; i < 7; ++i) points[i] = {p.x + arrow[i].x * s, p.y + arrow[i].y * s};
  // The arrow is not convex: filled as triangles from its tip and its tail.
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  painter->AddTriangleFilled(points[0], points[1], points[2], white);
  painter->AddTriangleFilled(points[0], points[2], points[5], white);
  painter->AddTriangleFilled(points[0], points[5], points[6], white);
  painter->AddTriangleFilled(points[2], points[3], points[4], white);
  painter->AddTriangleFilled(points[2], points[4], points[5], white);
  // Drawn last, so that the black outline lies over the edges of the white triangles.
  painter->AddPolyline(points, 7, IM_COL32(0, 0, 0, 255), ImDrawFlags_Closed, 1.3f);
  return again;
}

}  // namespace vokari::ui
