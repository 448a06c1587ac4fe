// Screen and window sharing end to end: two headless engines in call through the test
// signalling server and the Go test media server on loopback, the sharer wired like every
// engine of the program (wire_screen_share) on a private Xvfb with openbox, where colour
// bars and a moving block are painted. What is checked is what the other person's window
// would draw: the latest frame in that person's frame slot, its size and its colours
// within the codec's tolerance. Any cut link (capture, sender, source, track, publication,
// encryption, forwarding, subscription, decoding, frame slot) leaves the slot empty or
// wrong.

#include <gtest/gtest.h>

#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/share_media.h"
#include "src/hwenc/h264_encoder.h"
#include "media/video/video_encoder.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "tests/engine/share_rig.h"
#include "tests/support/x_window.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;

// Per channel, after BT.601 conversion both ways and H.264 at a modest bit rate.
constexpr int kColourTolerance = 24;

class ShareCallTest : public ShareCallRig<::testing::Test> {
 protected:
  void start(PairedEngine& p, std::uint8_t seed, bool shares, ScreenShareSetup share_setup = {}) {
    EngineMedia media = headless_engine_media();
    if (shares) {
      share_setup.display = display.name();
      ASSERT_TRUE(wire_screen_share(media.share, share_setup));
    }
    start_paired_engine(p, seed, std::move(media), *setup, media_server, clock, pool);
  }

  // The sharer opens a room, the viewer is admitted, and both are in the media room.
  void call(ScreenShareSetup share_setup = {}) {
    start(sharer, 1, true, std::move(share_setup));
    start(viewer, 2, false);
    join_pair(sharer, viewer);
    if (HasFatalFailure()) return;
    // Sharpness first: the media library keeps the resolution and sends 30 frames a second.
    sharer.send(command::SetShareQuality{.quality = 1});
  }

  // The sharer's row at the viewer.
  std::optional<ParticipantRow> row() const { return paired_row(viewer, sharer); }

  void share_screen() {
    sharer.send(command::StartShare{
        .choice = ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
  }
  void share_window(unsigned long window) {
    sharer.send(command::StartShare{
        .choice = ShareChoice{.label = "prueba", .id = window, .pid = 0, .is_window = true, .minimised = false}});
  }

  // Waits until the picture in the viewer's frame slot satisfies `ok`; the last picture
  // seen (none if no frame ever arrived).
  std::optional<RgbaPicture> picture_until(const std::function<bool(const RgbaPicture&)>& ok,
                                           std::chrono::seconds limit = 45s) {
    std::optional<RgbaPicture> last;
    eventually(
        [&] {
          const auto r = row();
          if (!r) return false;
          last = latest_frame(r->frame_slot);
          return last && ok(*last);
        },
        limit);
    return last;
  }

  static bool all_bars(const RgbaPicture& p) { return bars_seen(p, kColourTolerance) == bar_colours().size(); }

  // The colour bars of a screen-sized picture, all eight.
  void expect_screen_picture() {
    const auto p =
        picture_until([](const RgbaPicture& p) { return p.width == kScreenW && p.height == kScreenH && all_bars(p); });
    ASSERT_TRUE(p) << "no frame reached the viewer's frame slot; the sharer captures at " << sharer.state().capture_fps
                   << " frames a second, " << sharer.state().share_width << "x" << sharer.state().share_height
                   << ", status \"" << sharer.state().share_status
                   << "\"; the viewer's figures: " << (row() ? row()->download_kbps : -1) << " kbit/s, "
                   << (row() ? row()->received_fps : -1) << " frames/s, " << (row() ? row()->codec : "") << " "
                   << (row() ? row()->video_width : 0) << "x" << (row() ? row()->video_height : 0) << ", lost "
                   << (row() ? row()->packets_lost : 0) << "; the server: " << media_server.get("/state").dump();
    EXPECT_EQ(p->width, kScreenW);
    EXPECT_EQ(p->height, kScreenH);
    EXPECT_EQ(bars_seen(*p, kColourTolerance), bar_colours().size());
  }

  // The moving block moves in what arrives: two pictures a while apart differ along the
  // block's band, and the block's colour is there.
  void expect_moving_block() {
    auto band_of = [](const RgbaPicture& p) {
      std::vector<Rgb> band;
      const uint32_t y = p.height * 7 / 8;
      for (uint32_t x = 0; x < p.width; x += 4) band.push_back(p.at(x, y));
      return band;
    };
    auto block_seen = [](const std::vector<Rgb>& band) {
      return std::any_of(band.begin(), band.end(), [](Rgb c) {
        return std::abs(c.r - kBlockColour.r) <= kColourTolerance &&
               std::abs(c.g - kBlockColour.g) <= kColourTolerance && std::abs(c.b - kBlockColour.b) <= kColourTolerance;
      });
    };
    const auto first = picture_until([&](const RgbaPicture& p) { return block_seen(band_of(p)); });
    ASSERT_TRUE(first && block_seen(band_of(*first)));
    const auto first_band = band_of(*first);
    const auto later = picture_until([&](const RgbaPicture& p) {
      const auto band = band_of(p);
      return block_seen(band) && band.size() == first_band.size() &&
             !std::equal(band.begin(), band.end(), first_band.begin(), [](Rgb a, Rgb b) {
               return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) < 60;
             });
    });
    ASSERT_TRUE(later);
  }

  // Frames keep arriving: at least `n` more within the limit.
  bool frames_arrive(std::uint32_t n) {
    const auto r = row();
    if (!r) return false;
    const std::uint32_t from = r->frame_counter->load();
    return eventually(
        [&] {
          const auto now = row();
          return now && now->frame_counter->load() >= from + n;
        },
        45s);
  }
};

// Only libx264 for our encoder: a machine's VA-API device would make the run depend on it.
ScreenShareSetup software_x264() {
  ScreenShareSetup s;
  s.encoders = [] { return hwenc::libav_candidates({"libx264"}, std::nullopt); };
  return s;
}

// Counts the media library's own encoders initialised while it lives.
class EncoderStarts {
 public:
  EncoderStarts() {
    media::set_encoder_start_observer([this](const webrtc::VideoCodec&) { count_.fetch_add(1); });
  }
  ~EncoderStarts() { media::set_encoder_start_observer(nullptr); }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

TEST_F(ShareCallTest, TheScreenArrivesThroughTheMediaLibrarysEncoder) {
  const EncoderStarts starts;
  call();
  share_screen();
  ASSERT_TRUE(eventually([&] { return row() && row()->shares_screen && row()->selected; }));
  expect_screen_picture();
  expect_moving_block();
  EXPECT_TRUE(frames_arrive(30));
  EXPECT_FALSE(sharer.state().encoder_name.ends_with(hwenc::kGraphicsSuffix));
  EXPECT_GE(starts.count(), 1);
  // The share area is the shared screen's.
  EXPECT_EQ(sharer.area->get().width, static_cast<int32_t>(kScreenW));
  EXPECT_EQ(sharer.area->get().height, static_cast<int32_t>(kScreenH));

  sharer.send(command::StopShare{});
  ASSERT_TRUE(eventually([&] { return row() && !row()->shares_screen; }));
}

// Our encoder's access units pass the media library's encoder by: it never starts its own
// (it did twice a share, once for the sender's first encoder and once for the one the
// sender's fixed back end switches to).
TEST_F(ShareCallTest, TheScreenArrivesThroughOurEncoder) {
  const EncoderStarts starts;
  call(software_x264());
  sharer.send(command::SetHardwareEncoding{.on = true});
  share_screen();
  ASSERT_TRUE(eventually([&] { return row() && row()->shares_screen && row()->selected; }));
  expect_screen_picture();
  expect_moving_block();
  EXPECT_TRUE(frames_arrive(30));
  EXPECT_TRUE(sharer.state().encoder_name.ends_with(hwenc::kGraphicsSuffix)) << sharer.state().encoder_name;
  EXPECT_TRUE(sharer.state().share_status.empty()) << sharer.state().share_status;
  EXPECT_EQ(starts.count(), 0);

  sharer.send(command::StopShare{});
  ASSERT_TRUE(eventually([&] { return row() && !row()->shares_screen; }));
}

// A share stopped and started again in the same call reaches the viewer with its picture,
// not black: the second track comes on the viewer's section that the first one left, whose
// received track was switched off when the first was unpublished.
TEST_F(ShareCallTest, AShareStartedAgainInTheSameCallArrivesWithItsPicture) {
  call();
  share_screen();
  expect_screen_picture();
  const auto first_slot = row()->frame_slot;
  sharer.send(command::StopShare{});
  ASSERT_TRUE(eventually([&] { return row() && !row()->shares_screen; }));
  share_screen();
  ASSERT_TRUE(eventually(
      [&] { return row() && row()->shares_screen && row()->frame_slot && row()->frame_slot != first_slot; }, 45s));
  expect_screen_picture();
}

TEST_F(ShareCallTest, SwitchingScreenWindowScreenAndAWindowThatMovesAndResizes) {
  XWindow window(display.name(), "ventana de prueba", 320, 240, 0x404040);
  ASSERT_TRUE(window.managed());
  ScreenPainter window_painter(display.name(), window.id());
  call();

  share_screen();
  expect_screen_picture();

  // The window, although the painter's full-screen window covers it.
  share_window(window.id());
  auto framed = [](uint32_t w, uint32_t h, uint32_t client_w, uint32_t client_h) {
    // The client with the window manager's frame around it.
    return w >= client_w && w <= client_w + 40 && h >= client_h && h <= client_h + 60;
  };
  auto p = picture_until([&](const RgbaPicture& p) { return framed(p.width, p.height, 320, 240) && all_bars(p); });
  ASSERT_TRUE(p);
  EXPECT_TRUE(framed(p->width, p->height, 320, 240)) << p->width << "x" << p->height;
  EXPECT_TRUE(all_bars(*p));
  const ShareArea before = sharer.area->get();

  // It moves and grows: the picture takes the new size, the share area follows the window.
  {
    const auto limit = vokari::testkit::x_round_trip("a move of the shared window");
    XMoveResizeWindow(window.display(), window.id(), 150, 120, 400, 300);
    XSync(window.display(), False);
  }
  p = picture_until([&](const RgbaPicture& p) { return framed(p.width, p.height, 400, 300) && all_bars(p); });
  ASSERT_TRUE(p);
  EXPECT_TRUE(framed(p->width, p->height, 400, 300)) << p->width << "x" << p->height;
  EXPECT_TRUE(all_bars(*p));
  EXPECT_TRUE(eventually([&] {
    const ShareArea a = sharer.area->get();
    return a.left != before.left && a.top != before.top && a.width > before.width && a.height > before.height;
  }));

  // Back to the screen.
  share_screen();
  expect_screen_picture();
  EXPECT_TRUE(frames_arrive(20));

  sharer.send(command::StopShare{});
  ASSERT_TRUE(eventually([&] { return row() && !row()->shares_screen; }));
  EXPECT_TRUE(sharer.state().current_share == std::nullopt);
}

// Shares replaced one after the other, faster than a sender ends: a replaced sender
// still capturing while the next one starts damaged the heap (about one run in three of
// this test aborted in the allocator); the screen still arrives at the end.
TEST_F(ShareCallTest, SharesReplacedInQuickSuccessionLeaveTheProcessWhole) {
  XWindow window(display.name(), "ventana de prueba", 320, 240, 0x404040);
  ASSERT_TRUE(window.managed());
  ScreenPainter window_painter(display.name(), window.id());
  call();
  for (int i = 0; i < 25; ++i) {
    share_screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 37) % 300));
    share_window(window.id());
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 53) % 300));
    if (i % 5 == 0) {
      const auto limit = vokari::testkit::x_round_trip("a move of the shared window");
      XMoveResizeWindow(window.display(), window.id(), 20 + i, 30 + i, 320 + 2 * i, 240 + i);
      XSync(window.display(), False);
    }
  }
  share_screen();
  expect_screen_picture();
  EXPECT_TRUE(frames_arrive(20));
}

}  // namespace
}  // namespace vokari::testkit
