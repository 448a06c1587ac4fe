// Remote control and the pen over a shown screen, through the windowless frame driver:
// what each action over the image sends (tables of action → inputs), that nothing stays
// pressed on the other computer when control ends, and how pen strokes are batched.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "src/ui/remote_control.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using host::RawEvent;
using proto::Key;
using proto::MouseButton;
using proto::MouseButtonKind;
using proto::MouseMove;
using proto::RemoteInput;
using proto::Wheel;

constexpr Rect kImage{100, 100, 740, 460};
const ImVec2 kInside{420, 280};
const ImVec2 kOutside{900, 600};
constexpr int kKeycodeA = 30 + 8;  // X keycodes: the Linux input code + 8
constexpr int kKeycodeY = 21 + 8;

RawEvent press(ImVec2 at, int button = 0, bool down = true) {
  return {.kind = RawEvent::Kind::Button, .pressed = down, .button = button, .x = at.x, .y = at.y};
}
RawEvent key(int glfw_key, int keycode, bool down, bool repeat = false) {
  return {.kind = RawEvent::Kind::Key, .key = glfw_key, .scancode = keycode, .pressed = down, .repeat = repeat};
}
RawEvent wheel(float dx, float dy) { return {.kind = RawEvent::Kind::Wheel, .x = dx, .y = dy}; }

// A shown screen with the pointer, buttons and keys of each frame.
struct Screen {
  testkit::FrameDriver driver{{1000, 700}};
  RemoteControlState state;
  engine::PersonKey owner{};
  std::array<std::uint8_t, 4> granted{1, 1, 0, 0};
  Modifiers modifiers;
  bool focused = true;
  Instant now{};
  std::vector<engine::CallCommand> out;

  Screen() { owner[0] = 0xab; }

  void frame(std::optional<ImVec2> pointer, bool down, std::vector<RawEvent> events = {}) {
    driver.frame(
        [&] {
          ImageFrame f{.image = kImage,
                       .owner = owner,
                       .granted = granted,
                       .own_key_first = 7,
                       .events = events,
                       .pointer = pointer,
                       .modifiers = modifiers,
                       .focused = focused,
                       .now = now};
          image_interaction(state, f, out);
        },
        pointer.value_or(ImVec2{-1, -1}), down);
    now += 16'667us;
  }
  // Press and release of the primary button at `at`, each in its own frame.
  void click(ImVec2 at, int button = 0) {
    frame(at, button == 0, {press(at, button)});
    frame(at, false, {press(at, button, false)});
  }
  void start() {
    frame(kInside, false);
    click(kInside);
    ASSERT_TRUE(state.controlling);
    inputs();
  }
  // The inputs sent since the last call, all to the owner.
  std::vector<RemoteInput> inputs() {
    std::vector<RemoteInput> got;
    for (auto& c : out) {
      auto* s = std::get_if<engine::command::SendRemoteInput>(&c);
      if (s == nullptr) continue;
      EXPECT_EQ(s->person, owner);
      got.push_back(s->input);
    }
    out.clear();
    return got;
  }
};

using Inputs = std::vector<RemoteInput>;

TEST(RemoteControl, AClickIntoTheImageStartsControl) {
  Screen s;
  s.frame(kInside, false);
  EXPECT_FALSE(s.state.controlling);
  s.click(kInside);
  EXPECT_TRUE(s.state.controlling);
  // The press came before control; the release and the pointer go out.
  const std::uint16_t x = static_cast<std::uint16_t>((420.0f - 100) / 640 * 65535);
  const std::uint16_t y = static_cast<std::uint16_t>((280.0f - 100) / 360 * 65535);
  EXPECT_EQ(s.inputs(), (Inputs{MouseMove{x, y}, MouseButton{MouseButtonKind::Left, false}}));
}

TEST(RemoteControl, PointerWheelAndButtons) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::optional<ImVec2>, std::vector<RawEvent>>> frames;
    Inputs sent;
  };
  const Row rows[] = {
      {"bottom-right corner", {{ImVec2{740, 460}, {}}}, {MouseMove{65535, 65535}}},
      {"top-left corner", {{ImVec2{100, 100}, {}}}, {MouseMove{0, 0}}},
      {"still pointer: one move",
       {{ImVec2{740, 460}, {}}, {ImVec2{740, 460}, {}}, {ImVec2{740, 460}, {}}},
       {MouseMove{65535, 65535}}},
      {"outside: no move", {{kOutside, {}}}, {}},
      {"wheel notch", {{std::nullopt, {wheel(0, 1)}}}, {Wheel{0, 120}}},
      {"fast touchpad", {{std::nullopt, {wheel(15, -15)}}}, {Wheel{1200, -1200}}},
      {"fractional", {{std::nullopt, {wheel(0.5f, -0.01f)}}}, {Wheel{60, -1}}},
      {"right button inside",
       {{std::nullopt, {press(kInside, 1), press(kInside, 1, false)}}},
       {MouseButton{MouseButtonKind::Right, true}, MouseButton{MouseButtonKind::Right, false}}},
      {"fourth button", {{std::nullopt, {press(kInside, 3), press(kInside, 3, false)}}}, {}},
  };
  for (const Row& row : rows) {
    Screen s;
    s.start();
    s.state.pointer_sent.reset();
    for (const auto& [pointer, events] : row.frames) s.frame(pointer, false, events);
    EXPECT_EQ(s.inputs(), row.sent) << row.what;
  }
}

TEST(RemoteControl, KeysByPhysicalKeyRepeatsSkipped) {
  struct Row {
    const char* what;
    std::array<std::uint8_t, 4> granted;
    std::vector<std::pair<Modifiers, std::vector<RawEvent>>> frames;
    Inputs sent;
  };
  const Modifiers none{}, shift{.shift = true}, ctrl_alt{.alt = true, .ctrl = true};
  const Row rows[] = {
      {"shift press and release",
       {1, 1, 0, 0},
       {{shift, {}}, {shift, {}}, {none, {}}},
       {Key{42, false, true}, Key{42, false, false}}},
      {"held letter: one press",
       {1, 1, 0, 0},
       {{none, {key(GLFW_KEY_A, kKeycodeA, true)}},
        {none, {key(GLFW_KEY_A, kKeycodeA, true, true), key(GLFW_KEY_A, kKeycodeA, true, true)}},
        {none, {key(GLFW_KEY_A, kKeycodeA, false)}}},
       {Key{30, false, true}, Key{30, false, false}}},
      // A layout that puts Z where Y is: the key's place decides.
      {"physical key", {1, 1, 0, 0}, {{none, {key(GLFW_KEY_Z, kKeycodeY, true)}}}, {Key{21, false, true}}},
      {"no physical key: the logical one", {1, 1, 0, 0}, {{none, {key(GLFW_KEY_A, 0, true)}}}, {Key{30, false, true}}},
      {"extended", {1, 1, 0, 0}, {{none, {key(GLFW_KEY_DELETE, 111 + 8, true)}}}, {Key{83, true, true}}},
      {"F13, media key, keypad: not sent",
       {1, 1, 0, 0},
       {{none,
         {key(GLFW_KEY_F13, 183 + 8, true), key(GLFW_KEY_UNKNOWN, 164 + 8, true), key(GLFW_KEY_KP_ADD, 78 + 8, true),
          key(GLFW_KEY_LEFT_SHIFT, 42 + 8, true)}}},
       {}},
      // The other computer refuses these chords itself; the window sends them as plain keys.
      {"Ctrl+Alt+F1 with the keyboard",
       {0, 1, 0, 0},
       {{ctrl_alt, {key(GLFW_KEY_F1, 59 + 8, true), key(GLFW_KEY_BACKSPACE, 14 + 8, true)}}},
       {Key{29, false, true}, Key{56, false, true}, Key{59, false, true}, Key{14, false, true}}},
      {"Ctrl+Alt+F1 with the mouse only",
       {1, 0, 0, 0},
       {{ctrl_alt, {key(GLFW_KEY_F1, 59 + 8, true), wheel(0, 1)}}},
       {Wheel{0, 120}}},
  };
  for (const Row& row : rows) {
    Screen s;
    s.start();
    s.granted = row.granted;
    for (const auto& [mods, events] : row.frames) {
      s.modifiers = mods;
      s.frame(std::nullopt, false, events);
    }
    EXPECT_EQ(s.inputs(), row.sent) << row.what;
  }
}

TEST(RemoteControl, AClickOutsideEndsControlAndIsNotSent) {
  Screen s;
  s.start();
  s.click(kOutside);
  EXPECT_FALSE(s.state.controlling);
  EXPECT_EQ(s.inputs(), Inputs{});
  s.frame(kInside, false, {wheel(0, 1)});
  EXPECT_EQ(s.inputs(), Inputs{});
}

// Nothing stays pressed on the other computer: every way control ends lets go of what was
// sent as pressed, and a release outside the image goes out when its press did.
TEST(RemoteControl, NothingStaysPressedWhenControlEnds) {
  const MouseButton left_up{MouseButtonKind::Left, false};
  const Key a_up{30, false, false}, shift_up{42, false, false};
  struct Row {
    const char* what;
    std::function<void(Screen&)> act;
    Inputs sent;
  };
  const Row rows[] = {
      {"drag out of the image",
       [](Screen& s) {
         s.frame(kOutside, true);
         s.frame(kOutside, false, {press(kOutside, 0, false)});
       },
       {left_up}},
      {"click outside", [](Screen& s) { s.click(kOutside); }, {left_up, a_up, shift_up}},
      {"screen gone", [](Screen& s) { end_control(s.state, s.out); }, {left_up, a_up, shift_up}},
      {"permissions withdrawn",
       [](Screen& s) {
         s.granted = {};
         s.frame(kInside, true);
       },
       {left_up, a_up, shift_up}},
      {"pen mode on", [](Screen& s) { set_pen_mode(s.state, true, s.out); }, {left_up, a_up, shift_up}},
      {"focus lost",
       [](Screen& s) {
         s.focused = false;
         s.frame(kInside, true);
       },
       {left_up, a_up, shift_up}},
  };
  for (const Row& row : rows) {
    Screen s;
    s.start();
    s.modifiers.shift = true;
    s.frame(kInside, true, {press(kInside), key(GLFW_KEY_A, kKeycodeA, true)});
    ASSERT_EQ(s.inputs(),
              (Inputs{Key{42, false, true}, MouseButton{MouseButtonKind::Left, true}, Key{30, false, true}}));
    if (std::string_view(row.what) == "drag out of the image") {
      // Only the button: the key and shift stay down while control goes on.
      row.act(s);
      EXPECT_EQ(s.inputs(), row.sent) << row.what;
      EXPECT_TRUE(s.state.controlling);
      continue;
    }
    row.act(s);
    EXPECT_FALSE(s.state.controlling) << row.what;
    EXPECT_EQ(s.inputs(), row.sent) << row.what;
    // Nothing more is owed afterwards.
    end_control(s.state, s.out);
    EXPECT_EQ(s.inputs(), Inputs{}) << row.what;
  }
}

TEST(RemoteControl, AReleaseOutsideWithoutItsPressIsNotSent) {
  Screen s;
  s.start();
  s.frame(kOutside, false, {press(kOutside, 1, false)});
  EXPECT_EQ(s.inputs(), Inputs{});
}

struct Batch {
  std::size_t points;
  std::uint32_t stroke;
  std::uint8_t colour;
  bool operator==(const Batch&) const = default;
};

std::vector<Batch> batches(Screen& s) {
  std::vector<Batch> got;
  for (auto& c : s.out) {
    if (auto* a = std::get_if<engine::command::AnnotationStroke>(&c)) {
      EXPECT_EQ(a->owner, s.owner);
      got.push_back({a->points.size(), a->stroke_id, a->colour});
    }
  }
  s.out.clear();
  return got;
}

TEST(Pen, A60FpsDragIsSentEveryThirdFrameAndOnRelease) {
  Screen s;
  set_pen_mode(s.state, true, s.out);
  s.frame(ImVec2{200, 200}, false);
  std::vector<int> sent_at;
  // Ten frames of dragging, one point further each frame, then two still frames.
  for (int i = 0; i < 12; ++i) {
    s.frame(ImVec2{200.0f + static_cast<float>(std::min(i, 9)) * 5, 200}, true);
    if (!batches(s).empty()) sent_at.push_back(i);
  }
  EXPECT_EQ(sent_at, (std::vector<int>{3, 6, 9}));
  s.frame(ImVec2{260, 200}, false);               // released: the rest goes out (the release frame adds no point)
  EXPECT_EQ(batches(s), (std::vector<Batch>{}));  // nothing left: the still frames added no points
  // A second stroke: a new number; a one-frame click sends its one point on release.
  s.frame(ImVec2{300, 300}, true);
  s.frame(ImVec2{300, 300}, false);
  EXPECT_EQ(batches(s), (std::vector<Batch>{{1, 2, 1}}));
  EXPECT_FALSE(s.state.pen_points.has_value());
}

TEST(Pen, BatchesCarryEveryPointOnceWithTheColourOfTheKey) {
  Screen s;
  set_pen_mode(s.state, true, s.out);
  s.frame(ImVec2{100, 100}, false);
  std::vector<std::uint32_t> points;
  for (int i = 0; i <= 10; ++i) {
    s.frame(ImVec2{100.0f + static_cast<float>(i) * 64, 100.0f + static_cast<float>(i) * 36}, true);
  }
  s.frame(ImVec2{740, 460}, false);
  for (auto& c : s.out) {
    auto& a = std::get<engine::command::AnnotationStroke>(c);
    EXPECT_EQ(a.colour, 7 % 6);
    EXPECT_EQ(a.stroke_id, 1u);
    points.insert(points.end(), a.points.begin(), a.points.end());
  }
  ASSERT_EQ(points.size(), 11u);
  EXPECT_EQ(points.front(), 0u);
  EXPECT_EQ(points.back(), 0xffffffffu);
  EXPECT_FALSE(s.state.controlling);
}

TEST(Pen, TwoHundredPointsGoOutWithoutWaiting) {
  Screen s;
  set_pen_mode(s.state, true, s.out);
  const Instant fixed = s.now;
  s.frame(ImVec2{100, 100}, false);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 450; ++i) {
    s.now = fixed;  // frames faster than the clock
    s.frame(ImVec2{100.0f + static_cast<float>(i % 600), 100.0f + static_cast<float>(i / 600)}, true);
    for (const Batch& b : batches(s)) sizes.push_back(b.points);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200}));
}

}  // namespace
}  // namespace vokari::ui
