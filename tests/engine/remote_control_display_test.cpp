// Remote control end to end on a private X server with a window manager: messages from a
// person pass the engine's gate and the X11 injector, and what reaches test windows is
// recorded.

// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include <thread>

#include "platform/x11/x11_input.h"
#include "src/engine/admission.h"
#include "src/engine/people.h"
#include "src/engine/feature_entries.h"
#include "src/engine/sharing.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input_desk.h"

namespace vokari::testkit {
namespace {

using proto::Key;
using proto::MouseButton;
using proto::MouseButtonKind;
using proto::MouseMove;
using Seen = XInputDesk::Seen;

// This is 8043742, above the 4194304 that Linux allows as a process id, so it can't equal the
// getpid() that a window share carries.
constexpr std::uint32_t kOwnPid = 0x7ABCDE;  // the program, as the injector knows it

PersonKey key_of(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}
const PersonKey kAna = key_of(0xA1);

// Runs the real gate and X11 injector against an X server. A message given to from_ana passes the
// engine's checks, is queued for the injector's thread, and becomes X events that `desk` reads
// back from its windows or from the pointer's position. The server is shared by the whole suite,
// so pointer and keyboard state can carry over from one test to the next; the engine, its injector
// and the desk are made anew for each test.
class RemoteControlDisplayTest : public EngineFixture {
 protected:
  static void SetUpTestSuite() { x_ = new XDisplay(true); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  // The engine must exist before the injector can be put into it, and the injector gets the same
  // display name as the desk, or its input would land on another server. A fatal failure here
  // makes gtest skip the test body, so the tests use `desk` and `engine` unchecked.
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(x_->ok());
    desk = std::make_unique<XInputDesk>(x_->name());
    ASSERT_TRUE(desk->ok());
    CallEngine& e = build();
    e.input_injector = platform::x11_input_injector(platform::OwnWindows{kOwnPid, {"Vokari"}}, x_->name());
    ASSERT_NE(e.input_injector, nullptr);
    ParticipantRow row;
    row.key = kAna;
    row.name = "Ana";
    shared->lock()->participants.push_back(row);
  }

  // Writes the three places that describe a share directly: the flag, the area positions are
  // scaled to, and the choice. A null window means a screen share, with id 1, pid 0 and is_window
  // false; a window share carries this process's pid, since the test itself opens the windows.
  void share(const XWindow* window, platform::ScreenRect area) {
    engine->sharing->store(true);
    engine->shared_monitor->set(area);
    shared->lock()->current_share = ShareChoice{.label = "x",
                                                .id = window ? window->id() : 1,
                                                .pid = window ? static_cast<std::uint32_t>(getpid()) : 0,
                                                .is_window = window != nullptr,
                                                .minimised = false};
  }
  // Each step waits until the injector's thread has replayed what it queued.
  void grant(std::array<std::uint8_t, 4> flags) {
    // A failed ASSERT leaves only this helper, so the test that called it would carry on without
    // the grant.
    ASSERT_TRUE(handle_room_control_command(*engine, command::GrantControl{.flags = flags, .person = kAna}));
    flush_remote_input(engine->remote_control);
  }
  // Enters after any unsealing, with the sender's key given by hand. The flush covers the
  // injector's queue only; events still have to travel to the test windows, which is why the tests
  // read those through wait_for.
  void from_ana(proto::RemoteInput input) {
    handle_peer_message(*engine, kAna, proto::Input{input});
    flush_remote_input(engine->remote_control);
  }
  // A full bucket again.
  void rest() { clock.advance(std::chrono::seconds(1)); }

  static XDisplay* x_;
  // Owned per test, so its connection closes before TearDownTestSuite deletes the server.
  std::unique_ptr<XInputDesk> desk;
};
XDisplay* RemoteControlDisplayTest::x_ = nullptr;

TEST_F(RemoteControlDisplayTest, OnlyGrantedInputReachesTheSharedWindow) {
  auto w = desk->window("compartida", 80, 60, 320, 240);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(desk->focus(*w));
  const platform::ScreenRect area = desk->client_rect(*w);

  // Not sharing, then sharing without a grant: nothing moves or types.
  grant({1, 1, 0, 0});
  // (5, 5) lies outside the window asked for at (80, 60) and is not the (0, 0) being sent either,
  // so a move that slipped through would show.
  desk->warp({5, 5});
  from_ana(MouseMove{0, 0});
  grant({0, 0, 0, 0});
  share(w.get(), area);
  from_ana(MouseMove{0, 0});
  from_ana(Key{0x1E, false, true});
  EXPECT_EQ(desk->pointer(), (platform::DesktopPoint{5, 5}));

  // Mouse only: positions land on the share area; keys are refused.
  grant({1, 0, 0, 0});
  from_ana(MouseMove{65535, 65535});
  EXPECT_EQ(desk->pointer(), (platform::DesktopPoint{area.left + 319, area.top + 239}));
  // Positions scale over the last pixel, not the width, and round down: 32768 * 319 / 65535 is
  // 159.5, giving 159, and 16384 * 239 / 65535 is 59.7, giving 59. The full 65535 above gives
  // exactly 319 and 239.
  from_ana(MouseMove{32768, 16384});
  EXPECT_EQ(desk->pointer(), (platform::DesktopPoint{area.left + 159, area.top + 59}));
  // Refused here, this key would otherwise appear in the list compared at the end. The clicks
  // after it need no new move, as the pointer already rests inside the window.
  from_ana(Key{0x1E, false, true});
  from_ana(MouseButton{MouseButtonKind::Left, true});
  from_ana(MouseButton{MouseButtonKind::Left, false});

  // Keyboard too, but never the system keys or codes above 127.
  grant({1, 1, 0, 0});
  for (std::uint16_t blocked : {91, 92, 128}) from_ana(Key{blocked, true, true});
  from_ana(Key{0x30, false, true});
  from_ana(Key{0x30, false, false});
  // An X keycode is the sent code plus 8. The list holds everything the window may have received
  // during the test, so one leaked event from an earlier step fails it.
  const std::vector<Seen> expected{{ButtonPress, 1}, {ButtonRelease, 1}, {KeyPress, 0x30 + 8}, {KeyRelease, 0x30 + 8}};
  EXPECT_EQ(XInputDesk::per_device(XInputDesk::wait_for(*w, expected.size())), expected);
}

TEST_F(RemoteControlDisplayTest, ABurstOfTwoHundredThenRateLimited) {
  auto w = desk->window("rafaga", 80, 60, 320, 240);
  ASSERT_NE(w, nullptr);
  share(w.get(), desk->client_rect(*w));
  grant({1, 0, 0, 0});
  // The manual clock stands still, so no allowance comes back during the burst. The alternating x
  // lands on column 9 and then 4 of the area (2000 * 319 / 65535 and 1000 * 319 / 65535, rounded
  // down), so each move that passes really shifts the pointer and yields a motion event.
  for (int i = 0; i < 250; ++i) from_ana(MouseMove{static_cast<std::uint16_t>(i % 2 ? 1000 : 2000), 1000});
  rest();
  from_ana(MouseButton{MouseButtonKind::Left, true});  // the marker after the burst
  from_ana(MouseButton{MouseButtonKind::Left, false});
  std::vector<Seen> seen;
  auto marked = [&] {
    return std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.type == ButtonPress; });
  };
  // Asking for 0 events takes what has arrived so far, so the batches are gathered until the press
  // shows up. The press was sent last, so by then the moves before it are in `seen` and the exact
  // count below is final.
  ASSERT_TRUE(eventually([&] {
    const auto more = XInputDesk::wait_for(*w, 0, /*motion=*/true);
    seen.insert(seen.end(), more.begin(), more.end());
    return marked();
  }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Seen{MotionNotify, 0}), 200) << "the burst's first 200 moves";
}

TEST_F(RemoteControlDisplayTest, HeldKeysAndButtonsAreReleasedWhenControlEnds) {
  auto w = desk->window("sostenidas", 80, 60, 320, 240);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(desk->focus(*w));
  share(w.get(), desk->client_rect(*w));
  // The key goes down before the button, yet the button's events stand first here: per_device
  // groups events by device and keeps the order within each.
  const std::vector<Seen> held_and_released{
      {ButtonPress, 3}, {ButtonRelease, 3}, {KeyPress, 0x2A + 8}, {KeyRelease, 0x2A + 8}};
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"grant withdrawn",
       [&] {
         grant({0, 0, 0, 0});
       }},
      {"grant changed",
       [&] {
         grant({1, 0, 0, 0});
       }},
      {"share stopped", [&] { start_share(*engine, std::nullopt); }},
      {"control cut", [&] { handle_room_control_command(*engine, command::CutRemoteControl{}); }},
      {"the person left", [&] { remove_person(*engine, kAna); }},
      {"hang-up", [&] { hang_up(*engine); }},
  };
  for (const auto& c : cases) {
    rest();
    grant({1, 1, 0, 0});
    // Puts the pointer in the middle of the shared window, so that the button press lands there.
    from_ana(MouseMove{32768, 32768});
    from_ana(Key{0x2A, false, true});  // left Shift, held
    from_ana(MouseButton{MouseButtonKind::Right, true});
    c.end();
    // Several of these endings call the engine directly and do not wait for the injector, so the
    // releases they queue are waited for here.
    flush_remote_input(engine->remote_control);
    EXPECT_EQ(XInputDesk::per_device(XInputDesk::wait_for(*w, held_and_released.size())), held_and_released) << c.what;
    share(w.get(), desk->client_rect(*w));  // a hang-up cleared the record
  }
}

TEST_F(RemoteControlDisplayTest, NoKeyOutlivesControlNorRepeatsWhileHeld) {
  auto w = desk->window("tecleada", 80, 60, 320, 240);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(desk->focus(*w));
  share(w.get(), desk->client_rect(*w));
  grant({0, 1, 0, 0});
  // 33 plain keys: the digits row, the top letter row and the middle one.
  std::vector<std::uint16_t> codes;
  // The ranges give 12 and 12 codes, and the last loop adds 0x1E to 0x26 to reach 33. That stays
  // far below the burst limit of 200, so a refusal can only come from the limit on held keys.
  for (std::uint16_t c = 0x02; c <= 0x0D; ++c) codes.push_back(c);
  for (std::uint16_t c = 0x10; c <= 0x1B; ++c) codes.push_back(c);
  for (std::uint16_t c = 0x1E; codes.size() < 33; ++c) codes.push_back(c);
  for (std::uint16_t c : codes) from_ana(Key{c, false, true});
  // Held well past the server's delay before a key repeats.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  grant({0, 0, 0, 0});

  // XQueryKeymap fills 32 bytes with one bit per keycode, so all zero means that the server itself
  // holds no key down, whatever the window was told.
  char keys[32] = {};
  XQueryKeymap(desk->display(), keys);
  EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char c) { return c == 0; })) << "nothing stays down";
  const std::vector<Seen> seen = XInputDesk::wait_for(*w, 64);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == KeyPress; }), 32)
      << "each of the first 32 keys pressed once, the 33rd refused, and no repeat";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == KeyRelease; }), 32);
}

TEST_F(RemoteControlDisplayTest, NeitherACoveringWindowNorTheProgramsOwnIsReached) {
  auto shared_window = desk->window("compartida", 60, 60, 300, 200);
  auto cover = desk->window("encima", 120, 90, 120, 100);
  auto own = desk->window("Vokari", 380, 60, 200, 150);
  ASSERT_TRUE(shared_window && cover && own);
  const platform::ScreenRect area = desk->client_rect(*shared_window);
  share(shared_window.get(), area);
  grant({1, 1, 0, 0});

  // The middle of the shared window lies under the covering one.
  desk->warp({5, 5});
  // This maps to about (209, 159), inside the shared window but also inside the cover, which spans
  // (120, 90) to (240, 190). The move is dropped whole, so the pointer stays at (5, 5).
  from_ana(MouseMove{32768, 32768});
  EXPECT_EQ(desk->pointer(), (platform::DesktopPoint{5, 5}));
  ASSERT_TRUE(desk->focus(*cover));
  // The same key as the marker at the end: if it reached the cover now, the cover would hold four
  // events instead of two.
  from_ana(Key{0x1E, false, true});
  from_ana(Key{0x1E, false, false});

  // A screen share: the program's own window takes nothing.
  const platform::ScreenRect screen = desk->screen();
  share(nullptr, screen);
  const platform::ScreenRect o = desk->client_rect(*own);
  // The inverse of the gate's scaling: it picks the position that would land 20 pixels inside the
  // program's own window.
  from_ana(MouseMove{static_cast<std::uint16_t>((o.left + 20) * 65535 / (screen.width - 1)),
                     static_cast<std::uint16_t>((o.top + 20) * 65535 / (screen.height - 1))});
  EXPECT_EQ(desk->pointer(), (platform::DesktopPoint{5, 5}));
  // The refused move left the pointer elsewhere, so it is placed by hand; the click is then tested
  // on its own and not merely sent to the wrong spot.
  desk->warp({o.left + 20, o.top + 20});
  from_ana(MouseButton{MouseButtonKind::Left, true});
  from_ana(MouseButton{MouseButtonKind::Left, false});
  ASSERT_TRUE(desk->focus(*own));
  from_ana(Key{0x1C, false, true});
  from_ana(Key{0x1C, false, false});

  // The covering window itself is part of the screen: the marker.
  ASSERT_TRUE(desk->focus(*cover));
  from_ana(Key{0x1E, false, true});
  from_ana(Key{0x1E, false, false});
  const std::vector<Seen> marker{{KeyPress, 0x1E + 8}, {KeyRelease, 0x1E + 8}};
  EXPECT_EQ(XInputDesk::wait_for(*cover, 2), marker) << "a window share kept its keys from the covering window";
  EXPECT_TRUE(XInputDesk::wait_for(*own, 0).empty());
  EXPECT_TRUE(XInputDesk::wait_for(*shared_window, 0).empty());
}

}  // namespace
}  // namespace vokari::testkit
