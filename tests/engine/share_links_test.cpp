// The sharing control's link to "pantalla": its reports reach the call record and the
// engine only while their share runs, and a capture that cannot start ends the share
// through the engine's own loop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/engine/share_links.h"
#include "src/engine/sharing.h"
#include "tests/engine/call_engine_fixture.h"

namespace vokari::testkit {
namespace {

TEST(CallShareReports, LandOnlyWhileTheirShareRuns) {
  auto shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  auto [tx, rx] = rt::make_queue<CallEvent>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CallShareReports reports(shared, tx, stop);
  auto image = std::make_shared<const PickerPreview>();

  auto report_everything = [&] {
    reports.set_status("estado");
    reports.set_encoder_name("libx264");
    reports.set_preview(
        ShareSelfPreview{.share_width = 1280, .share_height = 720, .capture_fps = 29.5f, .image = image});
    reports.share_failed("fallo");
    reports.encoder_failed("gráfica");
  };
  report_everything();
  {
    auto s = *shared->lock();
    EXPECT_EQ(s.share_status, "estado");
    EXPECT_EQ(s.encoder_name, "libx264");
    EXPECT_EQ(s.self_preview, image);
    EXPECT_EQ(s.share_width, 1280u);
    EXPECT_EQ(s.share_height, 720u);
    EXPECT_EQ(s.capture_fps, 29.5f);
  }
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(std::get<ShareFailed>(**rx.try_take()).reason, "fallo");
  EXPECT_EQ(std::get<EncoderFailed>(**rx.try_take()).error, "gráfica");

  // Stopped (and the record reset by the next share): the old share's late words are dropped.
  stop->store(true);
  *shared->lock() = SharedCallState::initial(PersonKey{});
  report_everything();
  auto s = *shared->lock();
  EXPECT_EQ(s.share_status, "");
  EXPECT_EQ(s.encoder_name, "");
  EXPECT_EQ(s.self_preview, nullptr);
  EXPECT_EQ(s.share_width, 0u);
  EXPECT_EQ(rx.size(), 0u);
}

class ShareLinkTest : public EngineFixture {};

TEST_F(ShareLinkTest, ACaptureThatCannotStartEndsTheShareWithItsReason) {
  struct Case {
    ShareChoice choice;
    std::string_view reason;
  };
  CallEngine& e = build();
  ScreenSenderParts parts;
  parts.capturers = [](picker::CaptureKind) { return std::unique_ptr<picker::ScreenCapturer>(); };
  parts.windows = nullptr;  // no windowing system to capture windows from
  e.media.share.start_screen_sender = screen_sender_link(std::move(parts));
  start();
  for (const Case& c : {Case{{.label = "Pantalla 1", .id = 3}, kShareScreenRefused},
                        Case{{.label = "Editor", .id = 9, .pid = 5, .is_window = true}, kShareWindowRefused}}) {
    send(command::StartShare{c.choice});
    EXPECT_TRUE(eventually([&] { return shared->lock()->share_status == c.reason; })) << c.reason;
    auto s = *shared->lock();
    EXPECT_EQ(s.sharing_target, std::nullopt);
    EXPECT_EQ(s.current_share, std::nullopt);
  }
  stop();
  EXPECT_FALSE(engine->sharing->load());
}

// Holds the screen captures of the picker's thread while the test says so.
struct CaptureGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int waiting = 0;
};

// Two screens, each giving small grey frames once the gate lets them.
class TwoScreens final : public picker::ScreenCapturer {
 public:
  explicit TwoScreens(std::shared_ptr<CaptureGate> gate) : gate_(std::move(gate)) {}
  std::vector<picker::CaptureSourceInfo> source_list() override { return {{3, ""}, {7, ""}}; }
  void start(uint64_t, std::function<void(picker::ScreenCaptureResult)> cb) override { cb_ = std::move(cb); }
  void capture_frame() override {
    {
      std::unique_lock lock(gate_->mutex);
      ++gate_->waiting;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [&] { return !gate_->hold; });
      --gate_->waiting;
    }
    cb_(picker::FrameView{pixels_, 16 * 4, 16, 16, 0, 0, ChangedArea{}});
  }

 private:
  std::shared_ptr<CaptureGate> gate_;
  std::function<void(picker::ScreenCaptureResult)> cb_;
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(16 * 16 * 4, 128);
};

TEST_F(ShareLinkTest, ThePickersListsFillWhileOpenAndStayEmptyOnceClosed) {
  CallEngine& e = build();
  auto gate = std::make_shared<CaptureGate>();
  PickerParts parts;
  parts.capturers = [gate](picker::CaptureKind kind) -> std::unique_ptr<picker::ScreenCapturer> {
    if (kind == picker::CaptureKind::Screens) return std::make_unique<TwoScreens>(gate);
    return nullptr;
  };
  e.media.share.start_picker_threads = picker_threads_link(std::move(parts));
  start();
  for (int opening = 0; opening < 2; ++opening) {
    send(command::SetPickerOpen{true});
    ASSERT_TRUE(eventually([&] {
      auto s = shared->lock();
      return s->share_sources.size() == 2 && s->previews.size() == 2;
    }));
    EXPECT_EQ(shared->lock()->share_sources[1].label, "Pantalla 2");

    // Closing while a thumbnail is being taken: it finishes after the lists were emptied.
    {
      std::unique_lock lock(gate->mutex);
      gate->hold = true;
      ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->waiting > 0; }));
    }
    run({command::SetPickerOpen{false}});
    {
      std::lock_guard lock(gate->mutex);
      gate->hold = false;
    }
    gate->changed.notify_all();
    auto s = *shared->lock();
    EXPECT_TRUE(s.share_sources.empty());
    EXPECT_TRUE(s.previews.empty());
  }
  // Once every thread has been joined, nothing a closing thread wrote has come back.
  stop();
  engine.reset();
  auto s = *shared->lock();
  EXPECT_TRUE(s.share_sources.empty());
  EXPECT_TRUE(s.previews.empty());
}

}  // namespace
}  // namespace vokari::testkit
