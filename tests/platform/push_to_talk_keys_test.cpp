// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include "platform/audio/push_to_talk_keys.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vokari::platform::audio {
namespace {

TEST(PushToTalkKeys, BothControlAndSpaceMustBeHeld) {
  testkit::XDisplay x(/*window_manager=*/false);
  ASSERT_TRUE(x.ok());
  // Every call below is a round trip to the private server, which a stopped server would
  // hold for ever: each has a limit that ends the program with its name.
  auto reader = [&] {
    const auto limit = testkit::x_round_trip("the key reader's connection");
    return PushToTalkKeyReader::open(x.name());
  }();
  ASSERT_NE(reader, nullptr);
  Display* keyboard = [&] {
    const auto limit = testkit::x_round_trip("the test keyboard's connection");
    return XOpenDisplay(x.name().c_str());
  }();
  ASSERT_NE(keyboard, nullptr);
  // The key is down (or up) on the server once the round trip returns, so the reader's
  // next look sees it.
  auto set = [&](KeySym key, bool down) {
    const auto limit = testkit::x_round_trip("an XTest key");
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, key), down ? True : False, CurrentTime);
    XSync(keyboard, False);
  };
  struct Case {
    std::vector<KeySym> down;
    bool held;
  } cases[] = {{{}, false},
               {{XK_Control_L}, false},
               {{XK_space}, false},
               {{XK_Control_L, XK_space}, true},
               {{XK_Control_R, XK_space}, true},
               {{XK_Shift_L, XK_space}, false}};
  for (const auto& c : cases) {
    for (KeySym k : c.down) set(k, true);
    {
      const auto limit = testkit::x_round_trip("XQueryKeymap");
      EXPECT_EQ(reader->held(), c.held) << c.down.size();
    }
    for (KeySym k : c.down) set(k, false);
  }
  {
    const auto limit = testkit::x_round_trip("the test keyboard's closing");
    XCloseDisplay(keyboard);
  }
  const auto limit = testkit::x_round_trip("the key reader's closing, and a connection to a display nobody serves");
  reader.reset();
  EXPECT_EQ(PushToTalkKeyReader::open(":9999"), nullptr);
}

}  // namespace
}  // namespace vokari::platform::audio
