// The sender on a real window of a test display: frames arrive at the window's size and
// position, the minimised status shows, and closing the window ends the share.

#include <gtest/gtest.h>

#include <mutex>

#include "platform/x11/x11_windows.h"
#include "src/engine/share_sender.h"
#include "tests/support/x_display.h"
#include "tests/support/x_window.h"

namespace vokari::engine {
namespace {

struct Reports final : ShareReports {
  void set_status(const std::string& t) override { add(statuses, t); }
  void set_preview(const ShareSelfPreview&) override {}
  void share_failed(const std::string& t) override { add(failures, t); }
  void set_encoder_name(const std::string&) override {}
  void encoder_failed(const std::string& t) override { add(failures, t); }
  void add(std::vector<std::string>& list, const std::string& t) {
    std::lock_guard lock(mutex);
    list.push_back(t);
  }
  // The returned copy is built before the lock is released, so the caller can inspect it while the
  // sender keeps adding.
  std::vector<std::string> copy(const std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    return list;
  }
  std::mutex mutex;
  std::vector<std::string> statuses, failures;
};

struct Video final : ShareVideoOutput {
  void push_raw(const media::I420VideoFrame& f) override {
    std::lock_guard lock(mutex);
    width = f.buffer.width();
    height = f.buffer.height();
    ++frames;
  }
  // Encoded packets are not counted, so the wait for a first frame passes on raw pictures alone;
  // the test leaves hardware_encoding false.
  void push(const hwenc::EncodedPacket&, uint32_t, uint32_t) override {}
  std::optional<uint32_t> bitrate_target() override { return std::nullopt; }
  bool take_keyframe_request() override { return false; }
  std::mutex mutex;
  uint32_t width = 0, height = 0;
  int frames = 0;
};

TEST(ShareWindow, SendsTheWindowUntilItCloses) {
  testkit::XDisplay display(true);
  ASSERT_TRUE(display.ok());
  auto windows = platform::x11_window_system(display.name());
  ASSERT_TRUE(windows);
  testkit::XWindow w(display.name(), "compartida", 240, 160, 0x808080);
  ASSERT_TRUE(w.managed());

  ShareSenderInputs in;
  in.choice = {"compartida", w.id(), 0, true, false};
  in.stop = std::make_shared<std::atomic<bool>>(false);
  in.share_active = std::make_shared<std::atomic<bool>>(true);
  in.hardware_encoding = std::make_shared<std::atomic<bool>>(false);
  in.configured_fps = std::make_shared<std::atomic<uint32_t>>(30);
  in.area = std::make_shared<SharedShareArea>();
  auto reports = std::make_shared<Reports>();
  auto video = std::make_shared<Video>();
  in.reports = reports;
  in.video = video;
  in.windows = windows;
  std::thread sender = start_share_sender(in);

  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(video->mutex);
    return video->frames > 0;
  }));
  const ShareArea area = in.area->get();
  const auto [left, top] = windows->frame_origin(w.id());
  EXPECT_EQ(area.left, left);
  EXPECT_EQ(area.top, top);
  // Strictly more than the 240 requested, so an area covering just the requested width would fail.
  EXPECT_GT(area.width, 240);
  {
    std::lock_guard lock(video->mutex);
    // Clearing the lowest bit rounds an odd width down to even: 251 becomes 250, while 250 stays.
    EXPECT_EQ(video->width, static_cast<uint32_t>(area.width) & ~1u);
  }

  w.iconify();
  EXPECT_TRUE(testkit::eventually([&] {
    auto s = reports->copy(reports->statuses);
    return !s.empty() && s.back() == kShareWindowMinimised;
  }));

  w.destroy();
  // The test never sets in.stop, so this join returns only if closing the window ends the sender.
  sender.join();  // the thread ends by itself after reporting
  // Encoder failures land in the same list, so this also requires that none occurred.
  EXPECT_EQ(reports->copy(reports->failures), std::vector<std::string>{std::string(kShareWindowClosed)});
}

}  // namespace
}  // namespace vokari::engine
