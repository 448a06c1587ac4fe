// Remote-control input replayed through XTest on a private X server with a window
// manager, recorded by what reaches test windows; and the arithmetic underneath it.

// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/x11/desktop_shell.h"
#include "platform/x11/x11_input.h"
#include "tests/support/shell_events.h"
#include "tests/support/x_display_suite.h"
#include "tests/support/x_input_desk.h"
#include "tests/support/x_tray_manager.h"

#include <signal.h>
#include <sys/wait.h>

#include "platform/input/input_worker.h"

namespace vokari::platform {
namespace {

using testkit::eventually;

// Multiplying by the last pixel index rather than by the width is what makes 65535 land inside the
// area: 1920 + 65535 · 1919 / 65535 = 3839. In the third case 32768 · 200 / 65535 is a little over
// 100, so -100 + 100 gives 0, and 32768 · 100 / 65535 gives 50, so -50 + 50 gives 0 as well.
TEST(RemoteInputArithmetic, PositionsLandOnTheAreasPixels) {
  struct Case {
    std::uint16_t x, y;
    ScreenRect area;
    DesktopPoint at;
  };
  const Case cases[] = {
      {65535, 65535, {1920, 0, 1920, 1080}, {3839, 1079}},  // the second monitor's last pixel
      {0, 0, {1920, 0, 1920, 1080}, {1920, 0}},
      {32768, 32768, {-100, -50, 201, 101}, {0, 0}},
      {65535, 65535, {10, 20, 1, 0}, {10, 20}},  // below two pixels the area is its corner
  };
  for (const auto& c : cases) EXPECT_EQ(map_to_area(c.x, c.y, c.area), c.at) << c.x << "," << c.y;
}

// In the plain cases the X keycode is the scan code plus 8: 0x1E is 30 and gives 38, 0x48 is 72
// and gives 80. With the extended flag the same byte names another key with a keycode of its own,
// so 0x1C gives 36 or 104. A code without a key must give nullopt, not 8 or some neighbour.
TEST(RemoteInputArithmetic, ScanCodesAsKeycodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint8_t> keycode;
  };
  const Case cases[] = {
      {0x1E, false, 38},  // A
      {0x1C, false, 36},  // Enter
      {0x1C, true, 104},  // keypad Enter
      {0x1D, false, 37},  // left Ctrl
      {0x1D, true, 105},  // right Ctrl
      {0x48, true, 111},  // Up
      {0x48, false, 80},  // keypad 8
      {0x53, true, 119},  // Delete
      {0x5B, true, 133},  // the Windows key: in the table, refused by what it types
      {0x01, true, std::nullopt}, {0, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x_keycode(c.scan, c.extended), c.keycode) << c.scan << " " << c.extended;
}

// The first argument is horizontal and the second vertical, 120 to a notch. Up is button 4, down
// 5, left 6 and right 7. One object serves all the calls, so their order matters: 60 + 70 = 130
// gives one click and leaves 10, 10 - 20 = -10 gives none, and -10 - 110 = -120 gives one click
// down.
TEST(RemoteInputArithmetic, WheelNotchesAndTheirRemainder) {
  using Clicks = std::vector<std::pair<std::uint8_t, int>>;
  WheelClicks w;
  EXPECT_EQ(w.take(0, 0), Clicks{});
  EXPECT_EQ(w.take(120, -240), (Clicks{{5, 2}, {7, 1}})) << "vertical first";
  EXPECT_EQ(w.take(-60, 60), Clicks{}) << "half notches wait";
  EXPECT_EQ(w.take(-70, 70), (Clicks{{4, 1}, {6, 1}})) << "and add up";
  EXPECT_EQ(w.take(0, -20), Clicks{}) << "10 carried up, 20 down";
  EXPECT_EQ(w.take(0, -110), (Clicks{{5, 1}}));
}

// The steps share one reporter and build on each other: whether a report is sent depends on the
// last one sent and on when that was. They cannot be reordered or run singly. The times are 33 ms
// apart where the state changes, as successive passes would be.
TEST(PointerReports, ChangesAtOnceTheSameAgainAfterASecond) {
  const ScreenRect area{100, 50, 200, 100};
  PointerReporter r;
  using namespace std::chrono_literals;
  // An arbitrary zero on the thread clock. The steps add their own milliseconds to it, so the test
  // needs no real waiting.
  const ThreadClock::Time t0{};
  auto at = [](int x, int y, bool down = false) { return std::optional<PointerState>{{{x, y}, down}}; };
  struct Step {
    const char* what;
    ScreenRect area;
    std::optional<PointerState> pointer;
    std::chrono::milliseconds when;
    std::optional<PointerReport> sent;
  };
  // A report packs x into the low 16 bits and y into the high 16. Here the offset is scaled by the
  // area's size, not by its last index: 100 of 200 gives 100 · 65535 / 200 = 32767. That is why
  // the last pixel, offset 199, reads 65207 and not 65535, and offset 99 of 100 reads 64879.
  const std::uint32_t middle = 32767u | 32767u << 16;
  // The repeat needs more than a second since the last report. The first goes out at 33 ms, so
  // 1033 ms (exactly 1000 later) sends nothing and 1066 ms does. In the last step 400 is right of
  // the area and 10 above it, so x clamps to 65535 and y to 0, and the held button is reported as
  // not pressed.
  const Step steps[] = {
      {"no picture yet", {100, 50, 0, 100}, at(150, 75), 0ms, std::nullopt},
      {"pointer unknown", area, std::nullopt, 0ms, std::nullopt},
      {"first report", area, at(200, 100), 33ms, PointerReport{middle, true, false}},
      {"resting", area, at(200, 100), 1033ms, std::nullopt},
      {"resting a second", area, at(200, 100), 1066ms, PointerReport{middle, true, false}},
      {"pressed inside", area, at(100, 50, true), 1099ms, PointerReport{0, true, true}},
      {"the last pixel", area, at(299, 149, true), 1132ms, PointerReport{65207u | 64879u << 16, true, true}},
      {"left the picture: clamped, never pressed", area, at(400, 10, true), 1165ms,
       PointerReport{65535u, false, false}},
  };
  for (const auto& s : steps) EXPECT_EQ(r.pass(s.area, s.pointer, t0 + s.when), s.sent) << s.what;
}

// The scripted source moves the pointer at each read (x is 11, 12, 13), so each pass has a change
// to report. The third read raises the stop flag while its pass is still running, which lets the
// test end the loop at a known pass without a second thread.
TEST(PointerReports, TheThreadEndsWithAHiddenPointer) {
  struct Scripted final : PointerSource {
    std::atomic<bool>* stop = nullptr;
    int reads = 0;
    std::optional<PointerState> read() override {
      if (++reads == 3) stop->store(true);
      return PointerState{{10 + reads, 10}, false};
    }
  };
  std::atomic<bool> stop{false};
  Scripted source;
  source.stop = &stop;
  ManualThreadClock clock;
  std::vector<PointerReport> sent;
  mouse_poll_thread(
      stop,
      [] {
        return ScreenRect{0, 0, 100, 100};
      },
      source, [&](const PointerReport& r) { sent.push_back(r); }, clock);
  // Three passes send three reports and the end of the thread sends a fourth, the hidden pointer,
  // so the receiving side is not left with a cursor standing on the picture. The three sleeps show
  // that the pass which saw the stop flag raised still finished with its usual pause.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].visible);
  EXPECT_EQ(sent.back(), PointerReport{}) << "position 0, not visible, not pressed";
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::microseconds>(3, kPointerPass));
}

// ---- on the display ---------------------------------------------------------------------

constexpr std::uint32_t kOwnPid = 0x7ABCDE;  // the program's process, as the injector sees it
// The process the test's own windows name (the desk's windows are this process's).
const std::uint32_t kTestPid = static_cast<std::uint32_t>(getpid());

// Each test gets a fresh desk of windows and a fresh injector on the suite's X server. The
// injector is told that the program is process kOwnPid, while the desk's windows belong to this
// test's process. So a test window counts as foreign unless it has one of the program's titles or
// is given that process id by hand.
class X11InputTest : public testkit::XDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_->ok());
    desk_ = std::make_unique<testkit::XInputDesk>(display_->name());
    ASSERT_TRUE(desk_->ok());
    injector_ = x11_input_injector(OwnWindows{kOwnPid, {"Vokari", "Vokari barra"}}, display_->name());
    ASSERT_NE(injector_, nullptr);
  }
  // Shorthands of the desk.
  auto window(const char* title, int x, int y, int w, int h) {
    // The ASSERT macros need a function that returns void, so a window that could not be made is
    // reported with EXPECT here and the caller gets whatever the desk returned.
    auto win = desk_->window(title, x, y, w, h);
    EXPECT_NE(win, nullptr) << title;
    return win;
  }
  ScreenRect client_rect(const testkit::XWindow& w) { return desk_->client_rect(w); }
  DesktopPoint pointer() { return desk_->pointer(); }
  // ASSERT leaves only this helper, not the test that called it: a focus that fails marks the test
  // as failed, but its next lines still run.
  void focus(const testkit::XWindow& w) { ASSERT_TRUE(desk_->focus(w)); }
  void warp(DesktopPoint p) { desk_->warp(p); }
  using Seen = testkit::XInputDesk::Seen;
  static std::vector<Seen> wait_for(testkit::XWindow& w, std::size_t count) {
    return testkit::XInputDesk::wait_for(w, count);
  }

  std::unique_ptr<testkit::XInputDesk> desk_;
  std::shared_ptr<InputInjector> injector_;
};

// A scope with no window set stands for a share of the whole screen. A window share fills in the
// window's id and the id of the process that owns it.
const InputScope kScreen{};

// The steps depend on where the last one left things: buttons and wheel go to the window under the
// pointer, keys to the window with the focus. Each input here is accepted or refused by its return
// value, and the list at the end shows what the window really received.
TEST_F(X11InputTest, PointerButtonsWheelAndKeysReachTheWindow) {
  auto w = window("destino", 100, 80, 200, 150);
  const ScreenRect area = client_rect(*w);

  EXPECT_TRUE(injector_->inject_input(PointerMove{65535, 65535}, area, kScreen));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left + 199, area.top + 149})) << "the area's last pixel";
  EXPECT_TRUE(injector_->inject_input(PointerMove{0, 0}, area, kScreen));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left, area.top}));
  // Back from the corner to the middle of the window (32768 · 199 / 65535 is 99), so that the
  // clicks and wheel turns below fall well inside it.
  EXPECT_TRUE(injector_->inject_input(PointerMove{32768, 32768}, area, kScreen));

  for (auto b : {PointerButton::Left, PointerButton::Right}) {
    EXPECT_TRUE(injector_->inject_input(ButtonEvent{b, true}, area, kScreen));
    EXPECT_TRUE(injector_->inject_input(ButtonEvent{b, false}, area, kScreen));
  }
  // The middle button would paste the user's selection where the peer sees it.
  EXPECT_FALSE(injector_->inject_input(ButtonEvent{PointerButton::Middle, true}, area, kScreen));
  (void)injector_->inject_input(ButtonEvent{PointerButton::Middle, false}, area, kScreen);
  // Minus 120 across is one notch left, button 6, and 240 up is two notches, button 4 twice. The
  // vertical clicks come first, and each notch is a full press and release.
  EXPECT_TRUE(injector_->inject_input(WheelTurn{-120, 240}, area, kScreen));
  // Moving the pointer over a window does not have to give it the keyboard, so the focus is set
  // before the keys are sent.
  focus(*w);
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, true}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, false}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x1D, true, true}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x1D, true, false}, area, kScreen));

  // The middle button (2) is missing from this list on purpose: neither its refused press nor its
  // release may show up. The keycodes are 0x1E + 8 = 38 for A and 105 for the right Ctrl, which is
  // the extended form of 0x1D.
  const std::vector<Seen> expected{{ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3},
                                   {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 4}, {ButtonRelease, 4},
                                   {ButtonPress, 6}, {ButtonRelease, 6}, {KeyPress, 38},   {KeyRelease, 38},
                                   {KeyPress, 105},  {KeyRelease, 105}};
  EXPECT_EQ(testkit::XInputDesk::per_device(wait_for(*w, expected.size())), expected);
}

// With a window share, the target is judged anew at each input: for a move the point it aims at,
// for buttons and wheel the point where the pointer is, for keys the window with the focus. The
// test blocks each of these in turn with a second window, then clears the way.
TEST_F(X11InputTest, AWindowShareReachesOnlyTheSharedWindow) {
  auto shared = window("compartida", 100, 80, 300, 200);
  const ScreenRect area = client_rect(*shared);
  const InputScope scope{shared->id(), kTestPid};
  // The cover starts 50 right of and 20 below the shared window and is 120 by 100. The shared
  // window's middle, about 149 across and 99 down, is therefore under it, while its lower right
  // corner stays free.
  auto cover = window("encima", 150, 100, 120, 100);  // over the shared window's middle

  // Over the covering window nothing moves, clicks or types.
  warp({20, 20});
  EXPECT_FALSE(injector_->inject_input(PointerMove{32768, 32768}, area, scope));
  EXPECT_EQ(pointer(), (DesktopPoint{20, 20}));
  // The injector refuses to move the pointer onto the cover, so the desk puts it there directly.
  // The button and the wheel are then judged with the pointer already over the wrong window.
  warp({area.left + 150, area.top + 100});
  EXPECT_FALSE(injector_->inject_input(ButtonEvent{PointerButton::Left, true}, area, scope));
  EXPECT_FALSE(injector_->inject_input(WheelTurn{0, 120}, area, scope));
  focus(*cover);
  EXPECT_FALSE(injector_->inject_input(KeyEvent{0x1E, false, true}, area, scope));
  // A release always goes out, so nothing can stay held.
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, false}, area, scope));

  // Outside the covered part the shared window takes it all.
  EXPECT_TRUE(injector_->inject_input(PointerMove{65535, 65535}, area, scope));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left + 299, area.top + 199}));
  EXPECT_TRUE(injector_->inject_input(ButtonEvent{PointerButton::Left, true}, area, scope));
  EXPECT_TRUE(injector_->inject_input(ButtonEvent{PointerButton::Left, false}, area, scope));
  focus(*shared);
  // Another key than the A refused above. Had the refused A press reached the shared window, it
  // would appear in the list below as 38, clearly apart from 0x30 + 8 = 56.
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x30, false, true}, area, scope));
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x30, false, false}, area, scope));
  // The covering window gone, its part of the shared window is reachable.
  cover.reset();
  // Closing the cover takes the server and the window manager a moment, so the same move is tried
  // until it is accepted.
  EXPECT_TRUE(eventually([&] { return injector_->inject_input(PointerMove{32768, 32768}, area, scope); }));

  const std::vector<Seen> expected{{ButtonPress, 1}, {ButtonRelease, 1}, {KeyPress, 0x30 + 8}, {KeyRelease, 0x30 + 8}};
  EXPECT_EQ(testkit::XInputDesk::per_device(wait_for(*shared, expected.size())), expected)
      << "the refused inputs never arrived";
}

// A window counts as the program's own by its title or by its process id; either is enough. One
// window here has the title with this test's process, the other a neutral title with the program's
// process, so each rule is tested without the other's help.
TEST_F(X11InputTest, TheProgramsOwnWindowsAreNeverReached) {
  auto other = window("otra", 60, 60, 200, 150);
  auto by_title = window("Vokari", 320, 60, 200, 150);
  auto by_pid = window("cualquiera", 320, 260, 200, 150);
  // A long, not a 32-bit integer: Xlib takes property data of format 32 as an array of long, also
  // where long has 64 bits.
  long pid = kOwnPid;
  Display* d = desk_->display();
  XChangeProperty(d, by_pid->id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  // The injector reads the property over its own connection. Without the wait it could look before
  // the server has handled the change and take the window for a foreign one.
  XSync(d, False);
  const ScreenRect screen = desk_->screen();
  // The inverse of the mapping from 16-bit positions to pixels. Its division rounds down, so the
  // pointer may land a pixel short. Aiming 10 pixels inside the window leaves room for that.
  auto at = [&](const testkit::XWindow& w) {
    const ScreenRect r = client_rect(w);
    return PointerMove{static_cast<std::uint16_t>((r.left + 10) * 65535 / (screen.width - 1)),
                       static_cast<std::uint16_t>((r.top + 10) * 65535 / (screen.height - 1))};
  };

  for (const testkit::XWindow* own : {by_title.get(), by_pid.get()}) {
    // A place away from the window under test, so that a refused move can be told from one that
    // was carried out.
    warp({5, 5});
    EXPECT_FALSE(injector_->inject_input(at(*own), screen, kScreen));
    EXPECT_EQ(pointer(), (DesktopPoint{5, 5}));
    const ScreenRect r = client_rect(*own);
    warp({r.left + 10, r.top + 10});
    EXPECT_FALSE(injector_->inject_input(ButtonEvent{PointerButton::Left, true}, screen, kScreen));
    focus(*own);
    EXPECT_FALSE(injector_->inject_input(KeyEvent{0x1C, false, true}, screen, kScreen));
    // Not even a window share of the program's own window reaches it.
    EXPECT_FALSE(injector_->inject_input(KeyEvent{0x1C, false, true}, screen, InputScope{own->id(), kTestPid}));
  }

  // The same injector still serves a foreign window right after the refusals. These are the last
  // inputs sent, so once they have arrived, anything that had slipped through to the program's own
  // windows would have been sent before them.
  EXPECT_TRUE(injector_->inject_input(at(*other), screen, kScreen));
  EXPECT_TRUE(injector_->inject_input(ButtonEvent{PointerButton::Right, true}, screen, kScreen));
  EXPECT_TRUE(injector_->inject_input(ButtonEvent{PointerButton::Right, false}, screen, kScreen));
  const std::vector<Seen> expected{{ButtonPress, 3}, {ButtonRelease, 3}};
  EXPECT_EQ(wait_for(*other, expected.size()), expected);
  EXPECT_TRUE(wait_for(*by_title, 0).empty());
  EXPECT_TRUE(wait_for(*by_pid, 0).empty());
}

// The keysym at the first level of the key a scan code reaches on the server's default
// (evdev, US) keymap; "" for no key or a key that types nothing.
std::string keysym_of(Display* d, std::uint16_t scan, bool extended) {
  const std::optional<std::uint8_t> code = x_keycode(scan, extended);
  if (!code) return "";
  // The name belongs to Xlib and is not freed. A key without a symbol has no name and gives a null
  // pointer, which becomes the empty string, the same answer as for a scan code without a key.
  const char* name = XKeysymToString(XkbKeycodeToKeysym(d, *code, 0, 0));
  return name ? name : "";
}

// The whole table is compared both ways: listed codes must reach the named key, and codes not
// listed must reach nothing. A wrong extra entry fails as surely as a missing one. Names are used
// instead of keycodes, so the check also covers the server's keymap.
TEST_F(X11InputTest, EveryScanCodeReachesItsOwnKeyAndNoOther) {
  // Without a prefix 0x01 to 0x53 are the main block and the keypad, in set-1 order.
  const char* const main_block[] = {"Escape",      "1",           "2",
                                    "3",           "4",           "5",
                                    "6",           "7",           "8",
                                    "9",           "0",           "minus",
                                    "equal",       "BackSpace",   "Tab",
                                    "q",           "w",           "e",
                                    "r",           "t",           "y",
                                    "u",           "i",           "o",
                                    "p",           "bracketleft", "bracketright",
                                    "Return",      "Control_L",   "a",
                                    "s",           "d",           "f",
                                    "g",           "h",           "j",
                                    "k",           "l",           "semicolon",
                                    "apostrophe",  "grave",       "Shift_L",
                                    "backslash",   "z",           "x",
                                    "c",           "v",           "b",
                                    "n",           "m",           "comma",
                                    "period",      "slash",       "Shift_R",
                                    "KP_Multiply", "Alt_L",       "space",
                                    "Caps_Lock",   "F1",          "F2",
                                    "F3",          "F4",          "F5",
                                    "F6",          "F7",          "F8",
                                    "F9",          "F10",         "Num_Lock",
                                    "Scroll_Lock", "KP_Home",     "KP_Up",
                                    "KP_Prior",    "KP_Subtract", "KP_Left",
                                    "KP_Begin",    "KP_Right",    "KP_Add",
                                    "KP_End",      "KP_Down",     "KP_Next",
                                    "KP_Insert",   "KP_Delete"};
  std::map<std::pair<int, bool>, std::string> expected;
  // The array starts at scan code 1, hence the - 1: 0x1E is 30 and reads element 29, "a". The
  // keypad appears with its cursor names, such as KP_Home for 0x47, because the first level of
  // those keys is the one without Num Lock.
  for (int code = 0x01; code <= 0x53; ++code) expected[{code, false}] = main_block[code - 1];
  const std::vector<std::tuple<int, bool, std::string>> others{{0x54, false, "Print"},
                                                               {0x56, false, "less"},
                                                               {0x57, false, "F11"},
                                                               {0x58, false, "F12"},
                                                               {0x59, false, "KP_Equal"},
                                                               {0x64, false, "XF86Tools"},
                                                               {0x65, false, "XF86Launch5"},
                                                               {0x66, false, "XF86Launch6"},
                                                               {0x67, false, "XF86Launch7"},
                                                               {0x68, false, "XF86Launch8"},
                                                               {0x69, false, "XF86Launch9"},
                                                               {0x6B, false, "XF86AudioMicMute"},
                                                               {0x6C, false, "XF86TouchpadToggle"},
                                                               {0x6D, false, "XF86TouchpadOn"},
                                                               {0x6E, false, "XF86TouchpadOff"},
                                                               {0x70, false, "Hiragana_Katakana"},
                                                               {0x79, false, "Henkan_Mode"},
                                                               {0x7B, false, "Muhenkan"},
                                                               {0x7E, false, "KP_Decimal"},
                                                               {0x10, true, "XF86AudioPrev"},
                                                               {0x19, true, "XF86AudioNext"},
                                                               {0x1C, true, "KP_Enter"},
                                                               {0x1D, true, "Control_R"},
                                                               {0x20, true, "XF86AudioMute"},
                                                               {0x21, true, "XF86Calculator"},
                                                               {0x22, true, "XF86AudioPlay"},
                                                               {0x24, true, "XF86AudioStop"},
                                                               {0x2E, true, "XF86AudioLowerVolume"},
                                                               {0x30, true, "XF86AudioRaiseVolume"},
                                                               {0x32, true, "XF86HomePage"},
                                                               {0x35, true, "KP_Divide"},
                                                               {0x37, true, "Print"},
                                                               {0x38, true, "Alt_R"},
                                                               {0x46, true, "Pause"},
                                                               {0x47, true, "Home"},
                                                               {0x48, true, "Up"},
                                                               {0x49, true, "Prior"},
                                                               {0x4B, true, "Left"},
                                                               {0x4D, true, "Right"},
                                                               {0x4F, true, "End"},
                                                               {0x50, true, "Down"},
                                                               {0x51, true, "Next"},
                                                               {0x52, true, "Insert"},
                                                               {0x53, true, "Delete"},
                                                               {0x5B, true, "Super_L"},
                                                               {0x5C, true, "Super_R"},
                                                               {0x5D, true, "Menu"},
                                                               {0x5E, true, "XF86PowerOff"},
                                                               {0x5F, true, "XF86Sleep"},
                                                               {0x63, true, "XF86WakeUp"},
                                                               {0x65, true, "XF86Search"},
                                                               {0x66, true, "XF86Favorites"},
                                                               {0x67, true, "XF86Reload"},
                                                               {0x68, true, "Cancel"},
                                                               {0x69, true, "XF86Forward"},
                                                               {0x6A, true, "XF86Back"},
                                                               {0x6B, true, "XF86MyComputer"},
                                                               {0x6C, true, "XF86Mail"},
                                                               {0x6D, true, "XF86AudioMedia"}};
  for (const auto& [code, extended, name] : others) expected[{code, extended}] = name;
  Display* d = desk_->display();
  // All 256 byte values, each with and without the prefix, make 512 lookups.
  for (int code = 0; code <= 0xFF; ++code) {
    for (bool extended : {false, true}) {
      const auto it = expected.find({code, extended});
      EXPECT_EQ(keysym_of(d, static_cast<std::uint16_t>(code), extended), it == expected.end() ? "" : it->second)
          << std::hex << code << (extended ? " E0" : "");
    }
  }
  // The low byte of 0x11D is 0x1D, the left Ctrl. Cutting the code down to a byte before the
  // lookup would press that key.
  EXPECT_EQ(x_keycode(0x11D, false), std::nullopt) << "a code beyond a byte is no key";
}

// Having a keycode is not enough to be injected: 0x5B with the prefix maps to keycode 133 and is
// still refused because of the symbol it carries. Other entries, such as the extended 0x01, fail
// earlier, as no keycode belongs to them.
TEST_F(X11InputTest, SystemKeysAndKeysThatTypeNothingAreRefused) {
  auto w = window("teclas", 100, 80, 200, 150);
  focus(*w);
  const ScreenRect area = client_rect(*w);
  const std::vector<KeyEvent> refused{
      {0x5B, true, true},  {0x5C, true, true},                                            // Super
      {0x5E, true, true},  {0x5F, true, true},  {0x63, true, true},                       // power, sleep, wake
      {0x20, true, true},  {0x2E, true, true},  {0x30, true, true},                       // mute, volume
      {0x22, true, true},  {0x6D, true, true},  {0x21, true, true},                       // media, launchers
      {0x64, false, true}, {0x73, false, true}, {0x7D, false, true}, {0x01, true, true},  // no key
  };
  for (const KeyEvent& k : refused) {
    EXPECT_FALSE(injector_->inject_input(k, area, kScreen)) << std::hex << k.scan_code << " " << k.extended;
  }
  // An accepted key after the refused ones. The window must hold exactly its press and release,
  // keycode 135, so a refused key that had been sent after all would stand ahead of it.
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x5D, true, true}, area, kScreen)) << "Menu is a plain key";
  EXPECT_TRUE(injector_->inject_input(KeyEvent{0x5D, true, false}, area, kScreen));
  const std::vector<Seen> expected{{KeyPress, 135}, {KeyRelease, 135}};
  EXPECT_EQ(wait_for(*w, expected.size()), expected) << "no refused key arrived";
}

// A chord is refused at the key that completes it, by the modifiers held at that moment; the
// modifiers themselves pass. The shell really holds the hot keys here, so an injected chord that
// got through would show twice: as an accepted press and as an event in the log.
TEST_F(X11InputTest, InjectedKeysNeverFormTheProgramsHotKeysNorTheServersChords) {
  const std::vector<HotKeySpec> hot_keys{{1, kModControl | kModAlt, 0xffc9},
                                         {2, kModControl | kModShift, 'm'},
                                         {3, kModControl | kModShift, 's'},
                                         {4, kModControl | kModShift, 'e'},
                                         {5, kModControl | kModShift, 'h'}};
  auto shell = x11_desktop_shell(display_->name());
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->register_hot_keys(hot_keys).empty());
  testkit::ShellEventLog log(*shell);
  // The injector gets the same list that the shell registered. It needs it to know which chords
  // are the program's, as the fixture's injector was made without any.
  auto injector = x11_input_injector(OwnWindows{kOwnPid, {"Vokari"}, hot_keys}, display_->name());
  ASSERT_NE(injector, nullptr);
  auto w = window("atajos", 100, 80, 200, 150);
  focus(*w);
  const ScreenRect area = client_rect(*w);
  auto press = [&](std::uint16_t scan, bool extended = false) {
    return injector->inject_input(KeyEvent{scan, extended, true}, area, kScreen);
  };
  auto release = [&](std::uint16_t scan, bool extended = false) {
    return injector->inject_input(KeyEvent{scan, extended, false}, area, kScreen);
  };
  constexpr std::uint16_t kCtrl = 0x1D, kShift = 0x2A, kAlt = 0x38, kM = 0x32, kS = 0x1F, kE = 0x12, kH = 0x23,
                          kA = 0x1E;
  ASSERT_TRUE(press(kCtrl));
  ASSERT_TRUE(press(kShift));
  for (std::uint16_t key : {kM, kS, kE, kH}) EXPECT_FALSE(press(key)) << std::hex << key;
  // Under the same two modifiers a key that completes no hot key passes, so the refusal belongs to
  // the chord and not to Ctrl+Shift as such.
  EXPECT_TRUE(press(kA)) << "Ctrl+Shift+A is no hot key";
  EXPECT_TRUE(release(kA));
  ASSERT_TRUE(release(kShift));
  ASSERT_TRUE(press(kAlt));
  // In order: F1, F10, F11, F12, Backspace, keypad plus and keypad minus, all with Ctrl+Alt held.
  // The X server can act on such chords itself, for example by switching the console, before any
  // window sees them. F12 is also the first of the program's hot keys.
  for (std::uint16_t key : {0x3B, 0x44, 0x57, 0x58, 0x0E, 0x4E, 0x4A}) EXPECT_FALSE(press(key)) << std::hex << key;
  EXPECT_FALSE(press(0x35, true)) << "keypad slash";
  ASSERT_TRUE(release(kAlt));
  ASSERT_TRUE(release(kCtrl));
  EXPECT_TRUE(press(0x3B)) << "F1 alone is a plain key";
  EXPECT_TRUE(release(0x3B));
  EXPECT_TRUE(press(kM)) << "and M alone";
  EXPECT_TRUE(release(kM));

  // The user's own chord, typed by another hand, is still the user's hot key.
  Display* d = desk_->display();
  // Sent over the desk's connection and not through the injector, so none of its rules apply. The
  // modifiers go down before the letter and come up after it, as a hand would do it; otherwise the
  // grab would not match.
  for (KeySym sym : {XK_Control_L, XK_Shift_L, XK_m}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, 0);
  for (KeySym sym : {XK_m, XK_Shift_L, XK_Control_L}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, 0);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] { return !log.events().empty(); }));
  // The log has been running since before the injected presses. If one of them had fired a hot
  // key, its event would come before this one.
  EXPECT_EQ(log.events(), std::vector<ShellEvent>{HotKeyPressed{2}}) << "the first hot key is the user's";
  const std::vector<Seen> typed{{KeyPress, 38},   {KeyRelease, 38}, {KeyPress, 67},
                                {KeyRelease, 67}, {KeyPress, 58},   {KeyRelease, 58}};
  // The injected twelve are a press and a release each of Ctrl, Shift, A, Alt, F1 and M. The
  // user's Ctrl and Shift add four, while the user's M goes to the shell's grab. The modifiers
  // (37, 50 and 64) are then dropped, which leaves A, F1 and M to compare.
  std::vector<Seen> seen = wait_for(*w, 16);  // the 12 injected, and the user's modifiers
  std::erase_if(seen, [](const Seen& s) { return s.detail == 37 || s.detail == 50 || s.detail == 64; });
  EXPECT_EQ(seen, typed) << "only A, F1 and M reached the window";
}

unsigned int pointer_mask(Display* d) {
  Window r, c;
  int x, y, wx, wy;
  unsigned int mask = 0;
  // The call fills in all its results, so each needs a variable, though only the mask of held
  // buttons and modifiers is of use here.
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &mask);
  return mask;
}

// The server's key map is 32 bytes with one bit for each of 256 keycodes. One byte that is not
// zero means that some key is down, whoever pressed it.
bool any_key_down(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
}

// The release goes by what the server says is down, not just by what the injector remembers
// pressing: the Z below is pressed by the desk's connection and must come up too. The repeat
// settings are saved first, since the injector changes them while it holds keys.
TEST_F(X11InputTest, ReleasingAllLetsGoOfWhatTheServerHoldsAndGivesTheRepeatBack) {
  auto w = window("suelta", 100, 80, 200, 150);
  focus(*w);
  const ScreenRect area = client_rect(*w);
  Display* d = desk_->display();
  XKeyboardState before{};
  XGetKeyboardControl(d, &before);
  warp({area.left + 10, area.top + 10});
  for (std::uint16_t scan : {0x10, 0x11, 0x12, 0x1D}) {
    ASSERT_TRUE(injector_->inject_input(KeyEvent{scan, false, true}, area, kScreen));
  }
  ASSERT_TRUE(injector_->inject_input(ButtonEvent{PointerButton::Right, true}, area, kScreen));
  // A key another XTest client left down on the same device.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_z), True, CurrentTime);
  XSync(d, False);
  XKeyboardState held{};
  XGetKeyboardControl(d, &held);
  // Q is scan code 0x10, keycode 24. The repeat settings hold one bit for each keycode, so it is
  // bit 0 of byte 3.
  EXPECT_EQ((held.auto_repeats[24 / 8] >> (24 % 8)) & 1, 0) << "Q does not repeat while injected and held";
  ASSERT_TRUE(any_key_down(d));

  injector_->release_all();
  EXPECT_FALSE(any_key_down(d));
  EXPECT_EQ(pointer_mask(d) & (Button1Mask | Button2Mask | Button3Mask), 0u);
  XKeyboardState after{};
  XGetKeyboardControl(d, &after);
  // All 32 bytes are compared, so a key left without its repeat fails here even when this test did
  // not press it.
  EXPECT_TRUE(
      std::equal(std::begin(before.auto_repeats), std::end(before.auto_repeats), std::begin(after.auto_repeats)))
      << "every key repeats as before";
}

// Each share kind runs once. For the screen share the key stays down until its release; for the
// window share the next input, a mere pointer move, lets it go. In both the second window may see
// one release and no press, since a repeat would arrive there as a new press.
TEST_F(X11InputTest, AHeldKeyNeverRepeatsIntoTheWindowThatTakesTheFocus) {
  auto first = window("primera", 60, 60, 200, 150);
  auto second = window("segunda", 320, 60, 200, 150);
  Display* d = desk_->display();
  for (const InputScope& scope : {kScreen, InputScope{first->id(), kTestPid}}) {
    focus(*first);
    const ScreenRect area = client_rect(*first);
    ASSERT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, true}, area, scope));
    ASSERT_EQ(wait_for(*first, 1), (std::vector<Seen>{{KeyPress, 38}}));
    focus(*second);
    // Longer than the server's delay before repeating and many of its repeats.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (scope.window) {
      // A window share: the next input finds the focus gone and lets the key go.
      (void)injector_->inject_input(PointerMove{100, 100}, area, scope);
      EXPECT_FALSE(any_key_down(d));
    }
    (void)injector_->inject_input(KeyEvent{0x1E, false, false}, area, scope);
    // In the window share the key is already up when its own release is injected, so that must not
    // add a second release event here.
    EXPECT_EQ(wait_for(*second, 1), (std::vector<Seen>{{KeyRelease, 38}})) << "no press reached the second window";
    EXPECT_TRUE(wait_for(*first, 0).empty());
  }
}

// The finder is a function that can be called again and again, and each call looks at the windows
// shown at that time. A window is found here by its title alone, as its process id is not the
// program's.
TEST_F(X11InputTest, TheProgramsOwnMappedWindowsAreFoundForMasking) {
  auto finder = x11_own_window_finder(OwnWindows{kOwnPid, {"Vokari avisos"}}, display_->name());
  ASSERT_TRUE(finder);
  auto other = window("otra", 60, 60, 200, 150);
  auto notice = window("Vokari avisos", 320, 60, 200, 150);
  const ScreenRect inner = client_rect(*notice);
  const std::vector<ScreenRect> found = finder();
  ASSERT_EQ(found.size(), 1u);
  const ScreenRect& r = found[0];
  // The window manager may put a frame around the window, so the rectangle found must contain the
  // client area but need not equal it. A mask over just the client area would leave the title bar
  // on view.
  EXPECT_TRUE(r.left <= inner.left && r.top <= inner.top && r.left + r.width >= inner.left + inner.width &&
              r.top + r.height >= inner.top + inner.height)
      << "the whole window with its frame";
  const ScreenRect o = client_rect(*other);
  EXPECT_TRUE(r.left >= o.left + o.width || r.left + r.width <= o.left) << "not the other window";
  XUnmapWindow(notice->display(), notice->id());
  XSync(notice->display(), False);
  EXPECT_TRUE(eventually([&] { return finder().empty(); })) << "a window no longer shown is not masked";
}

TEST_F(X11InputTest, ThePointerAndItsLeftButton) {
  auto source = x11_pointer_source(display_->name());
  ASSERT_NE(source, nullptr);
  warp({123, 45});
  auto p = source->read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at, (DesktopPoint{123, 45}));
  EXPECT_FALSE(p->left_down);
  XTestFakeButtonEvent(desk_->display(), 1, True, CurrentTime);
  // The source reads over another connection, so the press must have been handled by the server
  // before it is asked.
  XSync(desk_->display(), False);
  EXPECT_TRUE(source->read()->left_down);
}

// A desktop's shortcuts: passive grabs on the root window of another client, with the Caps
// Lock and Num Lock variants of their modifiers, and the presses that reached them.
class DesktopShortcuts {
 public:
  // A passive grab fires only when the modifier state matches exactly. With a lock key on, its bit
  // is part of that state, so each chord is grabbed four times: without locks, with Caps Lock,
  // with Num Lock and with both. The asynchronous modes keep the keyboard from freezing when a
  // grab fires.
  DesktopShortcuts(const std::string& display, const std::vector<std::pair<unsigned int, KeySym>>& chords)
      : d_(XOpenDisplay(display.c_str())) {
    for (const auto& [mods, sym] : chords) {
      for (unsigned int locks : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
        XGrabKey(d_, XKeysymToKeycode(d_, sym), mods | locks, DefaultRootWindow(d_), False, GrabModeAsync,
                 GrabModeAsync);
      }
    }
    XSync(d_, False);
  }
  ~DesktopShortcuts() { XCloseDisplay(d_); }
  // The keycodes of the presses the grabs took so far.
  std::vector<unsigned int> presses() {
    // The wait makes the server finish earlier requests and brings in the events they caused, so
    // the loop can read them without blocking. The presses add up over calls.
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress) presses_.push_back(e.xkey.keycode);
    }
    return presses_;
  }

 private:
  Display* d_;
  std::vector<unsigned int> presses_;
};

// The desktop client takes eight chords, and the injector is not told of them. With a window share
// it must refuse the key that completes one, although the shared window has the focus. The round
// is run again with Num Lock on, whose modifier bit must not hide a chord.
TEST_F(X11InputTest, AWindowShareNeverFiresAShortcutAnotherProgramHasTaken) {
  Display* d = desk_->display();
  const unsigned int ctrl_alt = ControlMask | Mod1Mask;
  DesktopShortcuts desktop(display_->name(), {{ctrl_alt, XK_Delete},
                                              {ctrl_alt, XK_l},
                                              {ctrl_alt, XK_t},
                                              {Mod1Mask, XK_F2},
                                              {0, XK_Print},
                                              {ControlMask, XK_Print},
                                              {Mod1Mask, XK_Tab},
                                              {ControlMask, XK_Escape}});
  auto w = window("compartida", 100, 80, 300, 200);
  focus(*w);
  const ScreenRect area = client_rect(*w);
  const InputScope scope{w->id(), kTestPid};
  auto key = [&](std::uint16_t scan, bool extended, bool pressed) {
    return injector_->inject_input(KeyEvent{scan, extended, pressed}, area, scope);
  };
  constexpr std::uint16_t kCtrl = 0x1D, kAlt = 0x38;
  struct Chord {
    const char* name;
    std::vector<std::uint16_t> modifiers;
    std::uint16_t scan;
    bool extended;
  };
  const Chord chords[] = {{"Ctrl+Alt+Supr", {kCtrl, kAlt}, 0x53, true},
                          {"Ctrl+Alt+L", {kCtrl, kAlt}, 0x26, false},
                          {"Ctrl+Alt+T", {kCtrl, kAlt}, 0x14, false},
                          {"Alt+F2", {kAlt}, 0x3C, false},
                          {"Impr Pant", {}, 0x37, true},
                          {"Ctrl+Impr Pant", {kCtrl}, 0x37, true},
                          {"Alt+Tab", {kAlt}, 0x0F, false},
                          {"Ctrl+Esc", {kCtrl}, 0x01, false}};
  for (const bool num_lock : {false, true}) {
    XkbLockModifiers(d, XkbUseCoreKbd, Mod2Mask, num_lock ? Mod2Mask : 0);
    XSync(d, False);
    for (const Chord& c : chords) {
      // The modifiers alone are nobody's shortcut and must pass, or the chord would never be tried
      // as a whole.
      for (std::uint16_t m : c.modifiers) ASSERT_TRUE(key(m, false, true)) << c.name;
      EXPECT_FALSE(key(c.scan, c.extended, true)) << c.name << (num_lock ? " with Num Lock" : "");
      (void)key(c.scan, c.extended, false);
      for (std::uint16_t m : c.modifiers) (void)key(m, false, false);
    }
  }
  // The typing that follows is tested without Num Lock, and the display is not left with it on.
  XkbLockModifiers(d, XkbUseCoreKbd, Mod2Mask, 0);
  XSync(d, False);
  // Plain typing, copying and pasting still arrive.
  EXPECT_TRUE(key(0x1E, false, true));
  EXPECT_TRUE(key(0x1E, false, false));
  for (std::uint16_t letter : {0x2E, 0x2F}) {
    ASSERT_TRUE(key(kCtrl, false, true));
    EXPECT_TRUE(key(letter, false, true)) << "Ctrl+" << (letter == 0x2E ? "C" : "V");
    EXPECT_TRUE(key(letter, false, false));
    ASSERT_TRUE(key(kCtrl, false, false));
  }
  // 40 modifier presses and releases, then A, Ctrl+C and Ctrl+V.
  const std::vector<Seen> seen = wait_for(*w, 50);
  // Only presses are collected. The releases of the refused keys were injected too, without
  // looking at the result, and they are not what the test is about.
  std::set<unsigned int> pressed;
  for (const Seen& s : seen)
    if (s.type == KeyPress) pressed.insert(s.detail);
  const std::set<unsigned int> typed{37, 64, 38, 54, 55};  // Ctrl, Alt, A, C, V
  EXPECT_EQ(pressed, typed) << "no chord's key reached the window";
  EXPECT_TRUE(desktop.presses().empty()) << "no shortcut fired";
}

// Where a window lies on the desktop, and whether it shows.
ScreenRect rect_of(Display* d, Window w, bool* viewable = nullptr) {
  XWindowAttributes a{};
  // A window that is gone gives an empty rectangle and leaves the caller's flag as it was, so the
  // flag should start as false.
  if (XGetWindowAttributes(d, w, &a) == 0) return {};
  if (viewable != nullptr) *viewable = a.map_state == IsViewable;
  int x = 0, y = 0;
  Window child;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame or the notification area. Translating the window's own origin gives its place on the
  // desktop instead, inside its border.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// A move to the root point (x, y) across `screen`.
PointerMove move_to(const ScreenRect& screen, int x, int y) {
  // The division rounds up, so that the way back to pixels, which rounds down, ends on the wanted
  // one. On a screen 1001 wide, x = 500 gives 32768, and 32768 · 1000 / 65535 is just above 500.
  // Rounded down to 32767 it would come out as 499.
  return {static_cast<std::uint16_t>((std::int64_t{x} * 65535 + screen.width - 2) / (screen.width - 1)),
          static_cast<std::uint16_t>((std::int64_t{y} * 65535 + screen.height - 2) / (screen.height - 1))};
}

bool has_rect(const std::vector<ScreenRect>& rects, const ScreenRect& r) {
  return std::find(rects.begin(), rects.end(), r) != rects.end();
}

// The icon sits inside a window of another client, the notification area, so the top-level window
// under the pointer does not tell whose it is. The test runs through masking, the open menu and
// the icon itself, and checks that the area's own surface beside the icon still takes input.
TEST_F(X11InputTest, TheTrayIconAndItsMenuAreTheProgramsOwnInsideTheNotificationArea) {
  // The same object goes to the shell and, through OwnWindows, to the injector and the finder. It
  // is what links them; with separate objects they would share no knowledge of the embedded icon.
  auto embedded = std::make_shared<EmbeddedWindows>();
  auto shell = x11_desktop_shell(display_->name(), embedded);
  ASSERT_TRUE(shell);
  testkit::TrayManager tray(display_->name());
  ASSERT_TRUE(shell->add_tray_icon("Vokari", {}));
  const Window icon = tray.next_dock_request();
  ASSERT_NE(icon, 0u);
  tray.embed(icon);
  // The shell marks its windows with this process's id: here, the program is this process.
  const OwnWindows own{kTestPid, {"Vokari"}, {}, {}, embedded};
  auto injector = x11_input_injector(own, display_->name());
  auto finder = x11_own_window_finder(own, display_->name());
  ASSERT_TRUE(injector && finder);
  Display* d = desk_->display();
  const ScreenRect screen = desk_->screen();
  // A window mapped while the window manager still starts may never show: mapped again
  // until it does.
  ScreenRect icon_at;
  // Besides answering, this refreshes icon_at, so after the wait below it holds the place where
  // the icon was last seen on view.
  const auto icon_shown = [&] {
    bool viewable = false;
    icon_at = rect_of(d, icon, &viewable);
    return viewable && icon_at.width > 0;
  };
  // The outer wait repeats the whole attempt: look, map the area again, then give the icon up to
  // two seconds to appear before the next try.
  ASSERT_TRUE(eventually([&] {
    if (icon_shown()) return true;
    XMapWindow(d, tray.window());
    XSync(d, False);
    return testkit::eventually(icon_shown, std::chrono::seconds(2));
  }));
  const ScreenRect area_at = rect_of(d, tray.window());
  const DesktopPoint on_icon{icon_at.left + icon_at.width / 2, icon_at.top + icon_at.height / 2};
  const DesktopPoint beside{area_at.left + area_at.width - 8, area_at.top + area_at.height / 2};
  ASSERT_GE(beside.x, icon_at.left + icon_at.width) << "the area's own window lies beside the icon";

  // A screen share blacks the icon out, where the notification area put it.
  EXPECT_TRUE(has_rect(finder(), icon_at));

  // The menu: neither reached nor chosen, and blacked out while it shows.
  warp(on_icon);
  // The popups already on view before the menu opens. The menu is then the window that is not in
  // this list.
  const std::vector<Window> popups = tray.shown_popups();
  // 99 is no possible answer, so a menu that never wrote its result cannot be mistaken for one
  // closed without a choice.
  std::optional<std::size_t> chosen{99};
  // The menu call returns only when the menu is closed, so it runs on its own thread while this
  // one plays the user and the peer. The shell is not used from here until that thread has been
  // joined, apart from the stop that ends a menu which never opened.
  std::thread menu([&] { chosen = shell->popup_menu({"Abrir Vokari", "Salir"}); });
  Window shown = 0;
  const bool opened = eventually([&] {
    for (Window w : tray.shown_popups()) {
      if (std::find(popups.begin(), popups.end(), w) == popups.end()) shown = w;
    }
    return shown != 0;
  });
  if (opened) {
    const ScreenRect m = rect_of(d, shown);
    // The window's rectangle leaves out its border of one pixel, hence one pixel more on each
    // side: the origin moves by 1 and the size grows by 2.
    EXPECT_TRUE(has_rect(finder(), ScreenRect{m.left - 1, m.top - 1, m.width + 2, m.height + 2}))
        << "the menu (with its border) is masked";
    const DesktopPoint quit{m.left + 40, m.top + 22 + 11};  // "Salir"
    EXPECT_FALSE(injector->inject_input(move_to(screen, quit.x, quit.y), screen, kScreen));
    EXPECT_EQ(pointer(), on_icon);
    // The pointer is put on the entry by hand, as the injected move was refused. The click is
    // therefore tested where it would choose something.
    warp(quit);
    EXPECT_FALSE(injector->inject_input(ButtonEvent{PointerButton::Left, true}, screen, kScreen));
    (void)injector->inject_input(ButtonEvent{PointerButton::Left, false}, screen, kScreen);
    // The user clicks elsewhere: the menu closes without a choice.
    warp({screen.width - 20, screen.height - 20});
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  } else {
    shell->stop();
  }
  menu.join();
  // Asserted after the join and not before: leaving the function with the thread still running
  // would end the whole test program.
  ASSERT_TRUE(opened);
  EXPECT_EQ(chosen, std::nullopt) << "the peer chose from the menu";

  // The icon takes none of the peer's pointer; the notification area beside it does.
  testkit::ShellEventLog log(*shell);
  warp({5, 5});
  EXPECT_FALSE(injector->inject_input(move_to(screen, on_icon.x, on_icon.y), screen, kScreen));
  EXPECT_EQ(pointer(), (DesktopPoint{5, 5}));
  warp(on_icon);
  for (auto b : {PointerButton::Left, PointerButton::Right}) {
    EXPECT_FALSE(injector->inject_input(ButtonEvent{b, true}, screen, kScreen));
    (void)injector->inject_input(ButtonEvent{b, false}, screen, kScreen);
  }
  EXPECT_FALSE(injector->inject_input(WheelTurn{0, 120}, screen, kScreen));
  // The injector does not refuse the notification area as a whole. Its own surface belongs to
  // another program and stays reachable in a screen share.
  EXPECT_TRUE(injector->inject_input(move_to(screen, beside.x, beside.y), screen, kScreen));
  EXPECT_EQ(pointer(), beside);
  // The user's own click on the icon still counts: the only event.
  warp(on_icon);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(log.has(1));
  // The log has been open since before the injected clicks, so an injected left or right click
  // that reached the icon would stand in this list too.
  EXPECT_EQ(log.events(), std::vector<ShellEvent>{TrayClick::Left});
}

// The injector alone acts when it is called. Here the worker around it must notice the change of
// focus by itself: nothing is injected between moving the focus and finding the key up. Otherwise
// a held Ctrl would turn the user's next letters into shortcuts.
TEST_F(X11InputTest, AHeldModifierGoesUpAsSoonAsTheFocusLeavesWithoutFurtherInput) {
  auto shared = window("compartida", 60, 60, 200, 150);
  auto other = window("otra", 320, 60, 200, 150);
  auto own = window("Vokari", 320, 260, 200, 150);
  Display* d = desk_->display();
  struct Case {
    const char* what;
    InputScope scope;
    testkit::XWindow* first;
    testkit::XWindow* then;
  };
  const Case cases[] = {
      {"a window share, then the user's other program", {shared->id(), kTestPid}, shared.get(), other.get()},
      {"a screen share, then the program's own window", kScreen, other.get(), own.get()},
  };
  for (const Case& c : cases) {
    InputWorker worker(injector_);
    focus(*c.first);
    worker.inject(KeyEvent{0x1D, false, true}, client_rect(*c.first), c.scope);  // Ctrl, held
    // The worker takes input in one call and carries it out apart from it. The flush waits for
    // that, so the key is really down before the focus moves.
    worker.flush();
    ASSERT_TRUE(any_key_down(d)) << c.what;
    focus(*c.then);
    EXPECT_TRUE(eventually([&] { return !any_key_down(d); })) << c.what << ": Ctrl is still held";
    // The user's own typing there is plain.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_q), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_q), False, CurrentTime);
    XSync(d, False);
    std::vector<unsigned int> states;
    // The window's events are read directly, as the modifier state of the press is needed and not
    // just its type and keycode. The result of the wait is not used; the assertion below reports
    // an empty list.
    eventually([&] {
      while (XPending(c.then->display()) > 0) {
        XEvent e;
        XNextEvent(c.then->display(), &e);
        if (e.type == KeyPress) states.push_back(e.xkey.state);
      }
      return !states.empty();
    });
    ASSERT_FALSE(states.empty()) << c.what;
    EXPECT_EQ(states.back() & ControlMask, 0u) << c.what;
  }
}

// The lock state is put back to what it was before the peer's first toggle, from three different
// starting points. A plain "switch both off" would pass the first round and fail the two others.
TEST_F(X11InputTest, LockKeysThePeerToggledAreRestoredWhenControlEnds) {
  auto w = window("bloqueos", 100, 80, 200, 150);
  focus(*w);
  const ScreenRect area = client_rect(*w);
  Display* d = desk_->display();
  // Caps Lock is the Lock modifier and Num Lock is Mod2 on this keymap. Other locked bits are
  // masked out so that they cannot disturb the comparison.
  auto locked = [&] {
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    return static_cast<unsigned int>(st.locked_mods) & (LockMask | Mod2Mask);
  };
  auto tap = [&](std::uint16_t scan) {
    EXPECT_TRUE(injector_->inject_input(KeyEvent{scan, false, true}, area, kScreen)) << std::hex << scan;
    EXPECT_TRUE(injector_->inject_input(KeyEvent{scan, false, false}, area, kScreen));
  };
  constexpr std::uint16_t kCapsLock = 0x3A, kNumLock = 0x45;
  for (const unsigned int before : {0u, unsigned{LockMask | Mod2Mask}, unsigned{Mod2Mask}}) {
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask | Mod2Mask, before);
    XSync(d, False);
    ASSERT_EQ(locked(), before);
    // One tap on Caps Lock and three on Num Lock are both odd, so each ends up switched. Starting
    // with Num Lock alone, the state after the taps is Caps Lock alone, which is what the
    // exclusive or below gives.
    tap(kCapsLock);
    for (int i = 0; i < 3; ++i) tap(kNumLock);
    ASSERT_EQ(locked(), before ^ (LockMask | Mod2Mask)) << "both toggled";
    injector_->release_all();
    EXPECT_EQ(locked(), before) << "as they were before";
  }
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
  XSync(d, False);
}

// A window made by another process, as the first thing its connection makes. The process
// ends with the object.
class WindowOfAnotherProcess {
 public:
  WindowOfAnotherProcess(const std::string& display, unsigned long colour) {
    int fds[2];
    // On this way out pid_ stays -1 and id_ stays 0, which the destructor and the caller read as
    // "no process" and "no window".
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      unsigned long id = 0;
      if (Display* d = XOpenDisplay(display.c_str())) {
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 200, 150, 0, 0, colour);
        // The window names its true process, as an ordinary program would. That id differs from
        // the one in the test's scope, though the window id may be the same.
        long pid = getpid();
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(d, w);
        // The window must exist on the server before its id is passed on, since the parent will
        // use it over another connection.
        XSync(d, False);
        id = w;
      }
      // The child must not return into the test program it was copied from. It leaves with _exit,
      // which skips the exit handlers inherited from the parent, or stays in the endless pause,
      // which keeps its connection and so its window alive until it is killed.
      if (write(fds[1], &id, sizeof id) != sizeof id) _exit(1);
      for (;;) pause();
    }
    // The parent closes its copy of the writing end before it reads. If the child ends without
    // writing, the read then returns at once with nothing, and the id becomes 0, instead of
    // waiting for a writer that is the parent itself.
    close(fds[1]);
    if (pid_ > 0 && read(fds[0], &id_, sizeof id_) != sizeof id_) id_ = 0;
    close(fds[0]);
  }
  ~WindowOfAnotherProcess() {
    // The check matters for more than tidiness: kill with -1 would signal every process this user
    // may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Collecting the child leaves no zombie and also makes sure that it has ended when the
    // destructor returns, so its connection is closed by then.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time.
  WindowOfAnotherProcess(const WindowOfAnotherProcess&) = delete;
  WindowOfAnotherProcess& operator=(const WindowOfAnotherProcess&) = delete;
  Window id() const { return id_; }

 private:
  pid_t pid_ = -1;
  Window id_ = 0;
};

// X window ids are handed out again once their client has gone, so the id in a share does not
// identify a window for good. The inputs before the close prove that the share worked; the same
// scope must then be refused for the new window of the same id, owned by another process.
TEST_F(X11InputTest, AWindowShareEndsWithItsWindowThoughAnotherWindowGetsItsId) {
  Display* d = desk_->display();
  auto shared = window("compartida", 60, 60, 200, 150);
  const Window id = shared->id();
  const InputScope scope{id, kTestPid};
  focus(*shared);
  ASSERT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, true}, client_rect(*shared), scope));
  ASSERT_TRUE(injector_->inject_input(KeyEvent{0x1E, false, false}, client_rect(*shared), scope));
  // The shared window closes with its connection; a new client takes its place on the
  // server and makes a window with the same id.
  shared.reset();
  std::unique_ptr<WindowOfAnotherProcess> next;
  ASSERT_TRUE(eventually(
      [&] {
        // The old process must be gone before the next one connects. Assigning the new object
        // alone would start the second client while the first still holds its place on the server,
        // and the id could not come round.
        next.reset();
        next = std::make_unique<WindowOfAnotherProcess>(display_->name(), 0x884422);
        return next->id() == id;
      },
      std::chrono::seconds(30)))
      << "no window of another process got the id again";
  bool viewable = false;
  // The focus can be given only to a window that is on view; for another one the server answers
  // with an error.
  ASSERT_TRUE(eventually([&] {
    rect_of(d, id, &viewable);
    return viewable;
  }));
  XSetInputFocus(d, id, RevertToParent, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] {
    Window f;
    int revert;
    XGetInputFocus(d, &f, &revert);
    return f == id;
  }));
  // The new window's own area, so that the refusals below cannot come from a pointer position or
  // rectangle that misses it.
  const ScreenRect area = rect_of(d, id);
  EXPECT_FALSE(injector_->inject_input(KeyEvent{0x1E, false, true}, area, scope)) << "a key reached the new window";
  (void)injector_->inject_input(KeyEvent{0x1E, false, false}, area, scope);
  warp({5, 5});
  EXPECT_FALSE(injector_->inject_input(PointerMove{32768, 32768}, area, scope));
  EXPECT_EQ(pointer(), (DesktopPoint{5, 5})) << "the pointer went to the new window";
}

// A display that cannot be opened is an ordinary outcome: both functions answer with a null
// pointer, which the caller has to check before use.
TEST(X11Input, NoDisplayNothing) {
  EXPECT_EQ(x11_input_injector(OwnWindows{}, ":9999"), nullptr);
  EXPECT_EQ(x11_pointer_source(":9999"), nullptr);
}

}  // namespace
}  // namespace vokari::platform
