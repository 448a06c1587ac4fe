// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include "platform/audio/push_to_talk_keys.h"
#include "tests/support/x_display.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vokari::platform::audio {
namespace {

TEST(PushToTalkKeys, BothControlAndSpaceMustBeHeld) {
  testkit::XDisplay x(/*window_manager=*/false);
  ASSERT_TRUE(x.ok());
  auto reader = PushToTalkKeyReader::open(x.name());
  ASSERT_NE(reader, nullptr);
  Display* keyboard = XOpenDisplay(x.name().c_str());
  ASSERT_NE(keyboard, nullptr);
  auto set = [&](KeySym key, bool down) {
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
    EXPECT_EQ(reader->held(), c.held) << c.down.size();
    for (KeySym k : c.down) set(k, false);
  }
  XCloseDisplay(keyboard);
  EXPECT_EQ(PushToTalkKeyReader::open(":9999"), nullptr);
}

}  // namespace
}  // namespace vokari::platform::audio
