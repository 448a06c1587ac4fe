// The picker's threads on a test display: the media library lists and captures the
// screen and windows, window thumbnails come through our own window capture.

#include <gtest/gtest.h>

#include "platform/x11/x11_windows.h"
#include "src/picker/picker.h"
#include "tests/support/x_display.h"
#include "tests/support/x_window.h"

namespace vokari::picker {
namespace {

TEST(PickerDisplay, ListsAndPreviewsScreensAndWindows) {
  testkit::XDisplay display(true);
  ASSERT_TRUE(display.ok());
  testkit::XWindow w(display.name(), "ventana del selector", 300, 200, 0xff0000);
  ASSERT_TRUE(w.managed());
  auto state = std::make_shared<LockedPickerState>();
  PickerContext ctx;
  ctx.state = state;
  ctx.windows = platform::x11_window_system(display.name());
  ASSERT_TRUE(ctx.windows);
  std::optional<PickerThreads> threads(std::in_place, ctx);

  auto has = [&](PreviewKey key) { return state->previews().contains(key); };
  ASSERT_TRUE(testkit::eventually([&] {
    std::vector<ShareSource> s = state->sources();
    return s.size() >= 2 && s[0].label == "Pantalla 1" && has({false, s[0].id}) && has({true, w.id()});
  }));
  std::vector<ShareSource> sources = state->sources();
  auto ours = std::find_if(sources.begin(), sources.end(), [&](const ShareSource& s) { return s.id == w.id(); });
  ASSERT_NE(ours, sources.end());
  EXPECT_EQ(ours->label, "ventana del selector");
  EXPECT_EQ(ours->pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(ours->is_window);
  auto screen = state->previews()[{false, sources[0].id}];
  EXPECT_EQ(screen->source_width, 640u);
  EXPECT_EQ(screen->width, 640u);
  auto window = state->previews()[{true, w.id()}];
  EXPECT_GT(window->source_width, 300u) << "the frame with its decorations";
  // Red in the middle of the client: R, G, B, A.
  const std::size_t mid = (std::size_t{window->height} / 2 * window->width + window->width / 2) * 4;
  EXPECT_EQ(window->pixels[mid], 255);
  EXPECT_EQ(window->pixels[mid + 1], 0);

  // A closed window leaves the list and loses its thumbnail at the next refresh.
  w.destroy();
  EXPECT_TRUE(testkit::eventually([&] { return !has({true, w.id()}); }));

  // Setting the stop flag ends all threads: the handle joins them.
  threads.reset();
}

}  // namespace
}  // namespace vokari::picker
