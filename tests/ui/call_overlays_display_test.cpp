// The call screen's overlays in the client program during a real call: files dragged over
// the window by another X client outline the stage while they hover and are offered when
// dropped; a hostile list offers only the regular local files.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/ui/call_rig.h"

// The X drag source last: the X headers' macros clash with names above.
#include "tests/support/xdnd_source.h"

namespace vokari::ui {
namespace {

using testkit::CallRig;
using vokari::testkit::Pixel;
using vokari::testkit::wait_until;
using namespace std::chrono_literals;

// The call screen at 1180 × 740 without a shown screen or banners: the stage starts below
// the 48-point top bar; the outline runs 6 inside it.
constexpr float kStageTop = 48;
const Pixel kOutline{196, 197, 201};
const Pixel kTransferRow{33, 34, 37};

TEST(CallOverlaysDisplay, DraggedFilesOutlineTheStageAndDroppedOnesAreOffered) {
  CallRig call("sala de archivos");
  ASSERT_TRUE(call.ok());
  const float probe_x = 400;
  // The call screen is up: no outline yet.
  ASSERT_TRUE(wait_until([&] { return call.pixel(probe_x, kStageTop + 20) != Pixel{}; }));
  EXPECT_NE(call.pixel(probe_x, kStageTop + 6), kOutline);

  vokari::testkit::XdndSource source(call.rig().name());
  ASSERT_TRUE(source.ok());
  source.enter(call.window());
  const auto box = call.rig().box(call.window());
  ASSERT_EQ(source.position(call.window(), box.x + 300, box.y + 300), std::optional<bool>(true));
  EXPECT_TRUE(wait_until([&] { return call.pixel(probe_x, kStageTop + 6) == kOutline; }))
      << "no outline while files hover; saw " << call.pixel(probe_x, kStageTop + 6);
  EXPECT_EQ(call.pixel(6, 300), kOutline);
  source.leave(call.window());
  EXPECT_TRUE(wait_until([&] { return call.pixel(probe_x, kStageTop + 6) != kOutline; }));

  // Three files, and with them what must not be offered: another host's file, a NUL, a
  // folder and a pipe. Each offered file waits for the host as one transfer row.
  const auto dir = call.home() / "soltar";
  std::filesystem::create_directories(dir / "carpeta");
  ASSERT_EQ(mkfifo((dir / "tuberia").c_str(), 0600), 0);
  std::string list;
  for (const char* name : {"uno.txt", "dos.txt", "tres.txt"}) {
    std::ofstream(dir / name) << name;
    list += "file://" + (dir / name).string() + "\r\n";
  }
  list += "file://otra/etc/hostname\r\nhttp://example.com/x\r\nfile://" + dir.string() + "/uno%00.txt\r\n";
  list += "file://" + (dir / "carpeta").string() + "\r\nfile://" + (dir / "tuberia").string() + "\r\n";
  source.enter(call.window());
  ASSERT_EQ(source.position(call.window(), box.x + 300, box.y + 300), std::optional<bool>(true));
  EXPECT_EQ(source.drop(call.window(), list), std::optional<bool>(true));
  // Three rows of 30 below the top bar, at the right where no text runs.
  const float x = 1180 - 20;
  EXPECT_TRUE(wait_until([&] {
    return call.pixel(x, kStageTop + 15) == kTransferRow && call.pixel(x, kStageTop + 75) == kTransferRow;
  })) << "the dropped files were not offered";
  EXPECT_NE(call.pixel(probe_x, kStageTop + 90 + 6), kOutline);  // the drop ended the hover
}

}  // namespace
}  // namespace vokari::ui
