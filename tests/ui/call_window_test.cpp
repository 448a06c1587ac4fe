// The client window in a real call: a headless engine in this process opens a room under
// a hostile name, the client (its window, application start and engine) follows the link,
// is admitted, shows the name as it is, and leaves the room when its window is closed.

#include <gtest/gtest.h>

#include <filesystem>

#include "src/ui/host/fonts.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"
#include "tests/ui/call_rig.h"

namespace vokari::ui {
namespace {

using vokari::testkit::DisplayRig;
using vokari::testkit::FrameKind;
using namespace std::chrono_literals;

constexpr std::string_view kHostileName = "%s%n%x##a";

TEST(CallWindow, HostileNameShowsAsItIsAndClosingLeavesTheRoom) {
  testkit::CallRig call{std::string(kHostileName)};
  ASSERT_TRUE(call.ok());
  DisplayRig& rig = call.rig();
  const std::optional<Window> window = call.window();
  const auto& home = call.home();
  const pid_t client = call.client();
  const std::uint32_t client_peer = call.client_peer();
  auto* server = &call.server();

  // The call screen names the host under her avatar, centred in her tile (the right half
  // of the stage): the text's pixels reach as far as the literal name's width and no
  // further (formatted, or cut at "##", it would be shorter).
  host::FontSet fonts;
  fonts.rebuild(1.0f);
  const float width = line_width(fonts.get(host::Family::Medium, 17.0f), 17.0f, kHostileName);
  const float tile_centre_x = (590.5f + 1179.5f) / 2, tile_centre_y = (48.5f + 671.5f) / 2;
  const float text_left = tile_centre_x - width / 2, row_top = tile_centre_y - 16.0f + 56.0f + 14.0f;
  auto text_pixels_in = [&](float from, float to) {
    const auto b = rig.box(*window);
    const auto pixels =
        rig.grab(b.x + static_cast<int>(from), b.y + static_cast<int>(row_top), static_cast<int>(to - from), 20);
    int n = 0;
    for (std::uint32_t v : pixels) n += ((v >> 16) & 0xff) > 120;
    return n;
  };
  EXPECT_TRUE(
      vokari::testkit::wait_until([&] { return text_pixels_in(text_left + width - 9, text_left + width) > 3; }, 60s))
      << "the name's last characters are not drawn where the whole name ends";
  EXPECT_EQ(text_pixels_in(text_left + width + 2, text_left + width + 60), 0);

  // Closing the window during the call: the client says goodbye and closes its
  // connection to the server cleanly before the process ends.
  rig.close(*window);
  EXPECT_TRUE(server->wait_frames(
      [&](const std::vector<vokari::testkit::ReceivedFrame>& frames) {
        for (const auto& f : frames)
          if (f.peer == client_peer && f.kind == FrameKind::Close) return true;
        return false;
      },
      30s))
      << "the server saw no close from the client";
  int status = 0;
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return waitpid(client, &status, WNOHANG) == client; }));
  call.client_ended();
  // The toolkit's window memory went to the data folder, and nothing to the working
  // directory.
  EXPECT_TRUE(std::filesystem::exists(home / "appdata" / "Vokari" / "ventanas.ini"));
  EXPECT_TRUE(std::filesystem::is_empty(home / "trabajo"));
}

}  // namespace
}  // namespace vokari::ui
