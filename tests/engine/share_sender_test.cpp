#include "src/engine/share_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "libyuv/convert_from_argb.h"

namespace vokari::engine {
namespace {

using namespace std::chrono_literals;

struct Reports final : ShareReports {
  void set_status(const std::string& t) override { statuses.push_back(t); }
  void set_preview(const ShareSelfPreview& p) override { previews.push_back(p); }
  void share_failed(const std::string& t) override { failures.push_back(t); }
  void set_encoder_name(const std::string& n) override { names.push_back(n); }
  void encoder_failed(const std::string& t) override { encoder_failures.push_back(t); }
  std::vector<std::string> statuses, failures, names, encoder_failures;
  std::vector<ShareSelfPreview> previews;
};

struct Video final : ShareVideoOutput {
  struct Raw {
    uint32_t width, height;
    int64_t ts;
    std::vector<uint8_t> y;  // the luma plane, width bytes a row
  };
  struct Unit {
    bool key;
    uint32_t width, height;
    int64_t ts = 0;
    std::optional<ThreadClock::Time> at;  // when it was pushed, by `clock` when set
  };
  void push_raw(const media::I420VideoFrame& f) override {
    const media::I420Planes planes = f.buffer.planes();
    const uint32_t stride = f.buffer.strides().y;
    std::vector<uint8_t> y;
    for (uint32_t row = 0; row < f.buffer.height(); ++row) {
      y.insert(y.end(), planes.y.begin() + row * stride, planes.y.begin() + row * stride + f.buffer.width());
    }
    raw.push_back({f.buffer.width(), f.buffer.height(), f.timestamp_us, std::move(y)});
  }
  void push(const hwenc::EncodedPacket& p, uint32_t w, uint32_t h) override {
    units.push_back({p.key, w, h, p.timestamp_us, clock ? std::optional(clock->now()) : std::nullopt});
  }
  const ThreadClock* clock = nullptr;
  std::optional<uint32_t> bitrate_target() override { return target; }
  bool take_keyframe_request() override { return false; }
  std::optional<uint32_t> target;  // the congestion control's, when set
  std::vector<Raw> raw;
  std::vector<Unit> units;
};

// One step of a scripted screen capture: a frame, an error, or something done to the
// share during the capture call.
struct Step {
  enum Kind { Frame, Permanent, Temporary } kind = Frame;
  int32_t width = 64, height = 64, left = 0, top = 0;
  std::chrono::microseconds work{0};  // time the capture call takes
  std::function<void()> action = {};  // runs inside the capture call
};

// An encoder whose every picture takes `work` of the test clock and gives one small
// access unit: inside the encode call, or (`beside`) on a thread of its own, the unit
// coming out `work` after the picture went in, and waiting for it moving the clock.
class TimedBackend final : public hwenc::EncoderBackend {
 public:
  TimedBackend(ManualThreadClock& clock, std::chrono::microseconds work, bool beside = false)
      : clock_(clock), work_(work), beside_(beside) {}
  std::expected<hwenc::EncoderEvent, std::string> poll_event() override {
    if (output_ && clock_.now() >= ready_at_) return hwenc::EncoderEvent::HaveOutput;
    if (!output_ && !credit_) {
      credit_ = true;
      return hwenc::EncoderEvent::NeedInput;
    }
    return hwenc::EncoderEvent::None;
  }
  std::expected<void, std::string> process_input(const hwenc::BgraPicture&, int64_t ts, bool key) override {
    if (!beside_) clock_.advance(work_);
    credit_ = false;
    ready_at_ = clock_.now() + (beside_ ? work_ : std::chrono::microseconds(0));
    output_ = hwenc::EncodedPacket{std::vector<uint8_t>(500, 1), ts, key};
    return {};
  }
  std::expected<hwenc::BackendOutput, std::string> process_output() override {
    return std::exchange(output_, std::nullopt).value();
  }
  std::expected<void, std::string> renegotiate_output() override { return {}; }
  void set_bitrate(uint32_t, uint32_t) override {}
  bool in_flight() const override { return output_.has_value(); }
  void wait_event(std::chrono::microseconds limit) override {
    if (output_ && ready_at_ > clock_.now())
      clock_.advance(std::min(limit, std::chrono::duration_cast<std::chrono::microseconds>(ready_at_ - clock_.now())));
  }

 private:
  ManualThreadClock& clock_;
  std::chrono::microseconds work_;
  bool beside_;
  bool credit_ = false;
  ThreadClock::Time ready_at_{};
  std::optional<hwenc::EncodedPacket> output_;
};

struct Fixture {
  Fixture() {
    in.choice = {"Pantalla 1", 7, 0, false, false};
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.share_active = std::make_shared<std::atomic<bool>>(true);
    in.hardware_encoding = std::make_shared<std::atomic<bool>>(false);
    in.configured_fps = std::make_shared<std::atomic<uint32_t>>(30);
    in.area = std::make_shared<SharedShareArea>();
    in.reports = reports;
    in.video = video;
    in.clock = clock;
    // An encoder on the test clock (libx264 works beside the sending thread: a unit still
    // in flight when a script stops the share would come out only on a machine quick
    // enough). Real libx264 behind the sender: the share's end-to-end tests.
    in.encoders = [clock = clock.get()] {
      return std::vector<hwenc::EncoderCandidate>{
          {"tiempo", [clock](const hwenc::EncoderParams&) -> hwenc::BackendResult {
             return std::make_unique<TimedBackend>(*clock, 1ms);
           }}};
    };
  }
  void run() { share_sender_thread(in); }

  ShareSenderInputs in;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<Video> video = std::make_shared<Video>();
  std::shared_ptr<ManualThreadClock> clock = std::make_shared<ManualThreadClock>();
};

class ScriptedScreen final : public picker::ScreenCapturer {
 public:
  ScriptedScreen(std::deque<Step> steps, Fixture& f) : steps_(std::move(steps)), f_(f) {}
  std::vector<picker::CaptureSourceInfo> source_list() override { return {{3, ""}, {7, ""}}; }
  void start(uint64_t, std::function<void(picker::ScreenCaptureResult)> cb) override { cb_ = std::move(cb); }
  void capture_frame() override {
    if (steps_.empty()) {
      f_.in.stop->store(true);
      cb_(picker::CaptureFailure::Temporary);
      return;
    }
    Step s = std::move(steps_.front());
    steps_.pop_front();
    f_.clock->advance(s.work);
    if (s.action) s.action();
    if (s.kind == Step::Frame) {
      pixels_.assign(std::size_t(s.width) * 4 * s.height, 128);
      cb_(picker::FrameView{pixels_, uint32_t(s.width) * 4, s.width, s.height, s.left, s.top, ChangedArea{}});
    } else {
      cb_(s.kind == Step::Permanent ? picker::CaptureFailure::Permanent : picker::CaptureFailure::Temporary);
    }
  }

 private:
  std::deque<Step> steps_;
  Fixture& f_;
  std::function<void(picker::ScreenCaptureResult)> cb_;
  std::vector<uint8_t> pixels_;
};

void script_screen(Fixture& f, std::deque<Step> steps) {
  auto shared = std::make_shared<std::deque<Step>>(std::move(steps));
  f.in.capturers = [&f, shared](picker::CaptureKind kind) -> std::unique_ptr<picker::ScreenCapturer> {
    EXPECT_EQ(kind, picker::CaptureKind::Screens);
    return std::make_unique<ScriptedScreen>(std::move(*shared), f);
  };
}

const Step frame{};
const Step permanent{Step::Permanent};
const Step temporary{Step::Temporary};

TEST(ShareSenderScreen, StartFailures) {
  {
    Fixture f;
    f.in.capturers = [](picker::CaptureKind) { return nullptr; };
    f.run();
    EXPECT_EQ(f.reports->failures, std::vector<std::string>{std::string(kShareScreenRefused)});
  }
  {
    Fixture f;
    script_screen(f, {frame});
    f.in.choice.id = 99;
    f.run();
    EXPECT_EQ(f.reports->failures, std::vector<std::string>{std::string(kShareScreenGone)});
    EXPECT_TRUE(f.video->raw.empty());
  }
  {
    Fixture f;  // already stopped: nothing is reported
    script_screen(f, {frame});
    f.in.choice.id = 99;
    f.in.stop->store(true);
    f.run();
    EXPECT_TRUE(f.reports->failures.empty());
  }
}

TEST(ShareSenderScreen, PermanentErrorsInARow) {
  struct Case {
    const char* what;
    std::deque<Step> steps;
    bool fails;
    std::size_t frames_sent;
  } cases[] = {
      {"two are tolerated", {frame, permanent, permanent, frame}, false, 2},
      {"the third ends the share", {frame, permanent, permanent, permanent, frame}, true, 1},
      {"a good frame resets the count", {permanent, permanent, frame, permanent, permanent, frame}, false, 2},
      {"temporary errors are not counted", {permanent, temporary, permanent, temporary, temporary, frame}, false, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    script_screen(f, std::move(c.steps));
    f.run();
    EXPECT_EQ(f.reports->failures.size(), c.fails ? 1u : 0u);
    if (c.fails) {
      EXPECT_EQ(f.reports->failures[0], kShareScreenStopped);
    }
    EXPECT_EQ(f.video->raw.size(), c.frames_sent);
  }
}

TEST(ShareSenderScreen, TheProgramsOwnWindowsAreBlackedOutOfEveryFrame) {
  Fixture f;
  // One window over the frame's corner region, one beyond it.
  f.in.own_windows = [] { return std::vector<platform::ScreenRect>{{-1900, 30, 8, 6}, {5000, 0, 10, 10}}; };
  script_screen(f, {Step{Step::Frame, 64, 64, -1920, 20}, Step{Step::Frame, 64, 64, -1920, 20}});
  f.run();
  ASSERT_EQ(f.video->raw.size(), 2u);
  for (const auto& frame : f.video->raw) {
    ASSERT_EQ(frame.y.size(), 64u * 64u);
    for (uint32_t row = 0; row < 64; ++row) {
      for (uint32_t col = 0; col < 64; ++col) {
        const bool covered = col >= 20 && col < 28 && row >= 10 && row < 16;
        const uint8_t luma = frame.y[row * 64 + col];
        if (covered) {
          ASSERT_LT(luma, 32) << col << "," << row << " shows the program's window";
        } else {
          ASSERT_GT(luma, 90) << col << "," << row << " was masked";
        }
      }
    }
  }
}

TEST(ShareSenderScreen, AReplacedShareNeverWritesTheNewSharesArea) {
  // The engine switched to another share while this one was inside a capture: first the
  // new share took the area over, then this share's stop flag was raised.
  Fixture f;
  f.in.area_generation = f.in.area->begin_share();
  Step taken_over{Step::Frame, 64, 64, 10, 20};
  taken_over.action = [&] {
    const std::uint64_t next = f.in.area->begin_share();
    ASSERT_TRUE(f.in.area->set(ShareArea{500, 0, 300, 200}, next));
  };
  Step stopped{Step::Frame, 64, 64, 10, 20};
  stopped.action = [&] { f.in.stop->store(true); };
  script_screen(f, {taken_over, stopped});
  f.run();
  EXPECT_EQ(f.in.area->get(), (ShareArea{500, 0, 300, 200})) << "the new share's area stands";
  EXPECT_EQ(f.video->raw.size(), 1u) << "the frame captured after the stop was not sent";
}

TEST(ShareSenderScreen, StopWhileAFailureIsPendingReportsNothing) {
  Fixture f;
  Step last = permanent;
  last.action = [&] { f.in.stop->store(true); };
  script_screen(f, {permanent, permanent, last});
  f.run();
  EXPECT_TRUE(f.reports->failures.empty());
}

TEST(ShareSenderScreen, StatusWhenNoFrameArrivesForFiveSeconds) {
  Fixture f;
  f.in.configured_fps->store(1);  // one pass a second
  std::deque<Step> steps = {frame};
  for (int i = 0; i < 6; ++i) steps.push_back(temporary);
  steps.push_back(frame);
  script_screen(f, steps);
  f.run();
  // Passes at 1 s .. 5 s are within the limit; 6 s is over it; the frame at 7 s clears it.
  EXPECT_EQ(f.reports->statuses, (std::vector<std::string>{std::string(kShareNoScreenImage), ""}));
}

TEST(ShareSenderScreen, OddSizesAndTheShareArea) {
  Fixture f;
  Step odd{Step::Frame, 65, 33, -1920, 20};
  script_screen(f, {odd});
  f.run();
  ASSERT_EQ(f.video->raw.size(), 1u);
  EXPECT_EQ(f.video->raw[0].width, 64u);
  EXPECT_EQ(f.video->raw[0].height, 32u);
  EXPECT_EQ(f.in.area->get(), (ShareArea{-1920, 20, 65, 33}));
  ASSERT_EQ(f.reports->previews.size(), 1u);
  EXPECT_EQ(f.reports->previews[0].share_width, 65u);
  EXPECT_EQ(f.reports->previews[0].image->width, 65u);
}

TEST(ShareSenderScreen, PacingByDeadlinesWithoutCatchUp) {
  Fixture f;
  Step slow = frame;
  slow.work = 100ms;
  Step to_60 = frame;
  to_60.action = [&] { f.in.configured_fps->store(60); };
  script_screen(f, {frame, frame, slow, frame, to_60, frame});
  f.run();
  // The last sleep follows the pass that ends the script.
  const std::vector<std::chrono::microseconds> want = {33'333us, 33'333us, /* late: none */ 33'333us,
                                                       16'666us, 16'666us, 16'666us};
  EXPECT_EQ(f.clock->sleeps, want);
  // Timestamps are microseconds since the thread started.
  ASSERT_EQ(f.video->raw.size(), 6u);
  EXPECT_EQ(f.video->raw[0].ts, 0);
  EXPECT_EQ(f.video->raw[1].ts, 33'333);
  EXPECT_EQ(f.video->raw[2].ts, 66'666 + 100'000);
}

TEST(ShareSenderScreen, InactiveShareOnlyKeepsThePreview) {
  Fixture f;
  f.in.share_active->store(false);
  Step wake = frame;
  wake.action = [&] { f.in.share_active->store(true); };
  script_screen(f, {frame, frame, wake});
  f.run();
  EXPECT_EQ(f.video->raw.size(), 1u);
  EXPECT_EQ(f.reports->previews.size(), 3u) << "one preview per frame: they come 1 s apart";
  // While inactive the loop sleeps 100 ms at a time, ten times, and wakes early once the
  // share becomes active.
  EXPECT_EQ(std::count(f.clock->sleeps.begin(), f.clock->sleeps.end(), 100ms), 20);
}

TEST(ShareSenderScreen, HardwarePathFeedsTheEncodedSource) {
  Fixture f;
  f.in.hardware_encoding->store(true);
  Step big{Step::Frame, 161, 121};
  script_screen(f, {frame, frame, big, big});
  f.run();
  EXPECT_TRUE(f.video->raw.empty());
  ASSERT_EQ(f.video->units.size(), 4u);
  EXPECT_TRUE(f.video->units[0].key);
  EXPECT_FALSE(f.video->units[1].key);
  EXPECT_TRUE(f.video->units[2].key) << "a new size makes a new encoder and a key frame";
  EXPECT_EQ(f.video->units[2].width, 160u);
  EXPECT_EQ(f.video->units[2].height, 120u);
  ASSERT_EQ(f.reports->names.size(), 2u);
  EXPECT_TRUE(f.reports->names[0].ends_with(" (gráfica)"));
  EXPECT_TRUE(f.reports->encoder_failures.empty());
  EXPECT_TRUE(f.reports->failures.empty());
}

TEST(ShareSenderScreen, EncoderFailureIsReportedAndTheShareGoesOn) {
  Fixture f;
  f.in.hardware_encoding->store(true);
  Step small{Step::Frame, 63, 63};
  Step after = frame;
  after.action = [&] { f.in.hardware_encoding->store(false); };  // what the engine does
  script_screen(f, {small, after});
  f.run();
  EXPECT_EQ(f.reports->encoder_failures, std::vector<std::string>{std::string(hwenc::kTooSmallText)});
  EXPECT_TRUE(f.reports->failures.empty());
  EXPECT_EQ(f.video->raw.size(), 1u) << "the next frame takes the software path";
}

// The hardware path at a configured 60 frames a second sends every frame the rate control
// lets through, however long the capture and the encode take within a period or from one
// frame to the next: only the rate control's own frame rate thins them out.
TEST(ShareSenderScreen, HardwarePathKeepsTheRateControlsFrameRate) {
  struct Case {
    const char* what;
    std::chrono::microseconds capture_a, capture_b;  // alternate frames' capture time
    std::chrono::microseconds encode;
    std::optional<uint32_t> target;
    int32_t width, height;
    std::size_t want_units;  // of 60 frames
  } cases[] = {
      {"quick capture and encode", 1ms, 1ms, 1ms, std::nullopt, 64, 64, 60},
      {"the encode takes most of a period", 3ms, 3ms, 12ms, std::nullopt, 64, 64, 60},
      {"grabs alternate between reading and finding nothing", 5ms, 500us, 6ms, std::nullopt, 64, 64, 60},
      {"passes longer than a period", 8ms, 8ms, 12ms, std::nullopt, 64, 64, 60},
      {"1080p at 2 Mbit/s: the rate control's 30 a second", 3ms, 3ms, 12ms, 2'000'000, 1920, 1080, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.in.hardware_encoding->store(true);
    f.in.configured_fps->store(60);
    f.video->target = c.target;
    ManualThreadClock& clock = *f.clock;
    f.in.encoders = [&clock, work = c.encode] {
      return std::vector<hwenc::EncoderCandidate>{
          {"tiempo", [&clock, work](const hwenc::EncoderParams&) -> hwenc::BackendResult {
             return std::make_unique<TimedBackend>(clock, work);
           }}};
    };
    std::deque<Step> steps;
    for (int i = 0; i < 60; ++i) {
      Step s{Step::Frame, c.width, c.height};
      s.work = i % 2 == 0 ? c.capture_a : c.capture_b;
      steps.push_back(s);
    }
    script_screen(f, std::move(steps));
    f.run();
    EXPECT_TRUE(f.reports->encoder_failures.empty());
    EXPECT_EQ(f.video->units.size(), c.want_units);
  }
}

// With an encoder that works beside the sending thread, the next capture overlaps the
// encode (a pass longer than a period in capture and encode together still sends 60
// frames a second), and each access unit goes out when it is ready, not with the next
// frame.
TEST(ShareSenderScreen, HardwarePathOverlapsCaptureAndEncode) {
  struct Case {
    const char* what;
    std::chrono::microseconds capture, encode;
    std::chrono::microseconds most_late;  // from the frame's capture to its unit's push
  } cases[] = {
      {"quick encode", 3ms, 5ms, 8ms},
      {"the encode takes most of a period", 3ms, 12ms, 15ms},
      {"capture and encode together longer than a period", 8ms, 12ms, 25ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.in.hardware_encoding->store(true);
    f.in.configured_fps->store(60);
    ManualThreadClock& clock = *f.clock;
    f.video->clock = &clock;
    f.in.encoders = [&clock, work = c.encode] {
      return std::vector<hwenc::EncoderCandidate>{
          {"hilo", [&clock, work](const hwenc::EncoderParams&) -> hwenc::BackendResult {
             return std::make_unique<TimedBackend>(clock, work, true);
           }}};
    };
    std::deque<Step> steps;
    for (int i = 0; i < 61; ++i) steps.push_back(Step{Step::Frame, 64, 64, 0, 0, c.capture});
    script_screen(f, std::move(steps));
    const ThreadClock::Time start = clock.now();
    f.run();
    EXPECT_TRUE(f.reports->encoder_failures.empty());
    ASSERT_GE(f.video->units.size(), 60u);
    // Frame timestamps count from the thread's start, which is `start`.
    const auto sixtieth = start + std::chrono::microseconds(f.video->units[59].ts);
    EXPECT_LE(sixtieth - start, 1000ms) << "60 frames in a second";
    for (const Video::Unit& u : f.video->units) {
      const auto captured = start + std::chrono::microseconds(u.ts);
      EXPECT_LE(*u.at - captured, c.most_late) << "the unit of the frame at " << u.ts << " us";
    }
  }
}

// What the encoder was handed: a copy of each picture's named change applied to the
// pictures before must give the picture itself.
struct CanvasCheck {
  std::vector<uint8_t> canvas;  // width * 4 bytes a row
  int pictures = 0, partial = 0, wrong = 0;
};

// The encoder of the test clock (TimedBackend), keeping the picture it would convert from
// only the parts each picture names as changed.
class CanvasBackend final : public hwenc::EncoderBackend {
 public:
  CanvasBackend(ManualThreadClock& clock, std::chrono::microseconds work, uint32_t w, uint32_t h,
                std::shared_ptr<CanvasCheck> check)
      : timed_(clock, work), w_(w), h_(h), check_(std::move(check)) {}
  std::expected<hwenc::EncoderEvent, std::string> poll_event() override { return timed_.poll_event(); }
  std::expected<void, std::string> process_input(const hwenc::BgraPicture& p, int64_t ts, bool key) override {
    CanvasCheck& c = *check_;
    if (c.canvas.size() != std::size_t{w_} * 4 * h_) c.canvas.assign(std::size_t{w_} * 4 * h_, 0);
    const ChangedArea area = c.pictures == 0 ? ChangedArea{} : p.changed;
    c.partial += !area.everything();
    for (const AreaRect& r : area.within(static_cast<int32_t>(w_), static_cast<int32_t>(h_)).rects())
      for (int32_t y = r.top; y < r.top + r.height; ++y)
        std::copy_n(p.pixels.begin() + y * p.stride + r.left * 4, r.width * 4,
                    c.canvas.begin() + (std::size_t(y) * w_ + r.left) * 4);
    for (uint32_t y = 0; y < h_; ++y)
      if (!std::equal(c.canvas.begin() + y * w_ * 4, c.canvas.begin() + (y + 1) * w_ * 4,
                      p.pixels.begin() + y * p.stride)) {
        ++c.wrong;
        break;
      }
    ++c.pictures;
    return timed_.process_input(p, ts, key);
  }
  std::expected<hwenc::BackendOutput, std::string> process_output() override { return timed_.process_output(); }
  std::expected<void, std::string> renegotiate_output() override { return {}; }
  void set_bitrate(uint32_t, uint32_t) override {}
  bool in_flight() const override { return timed_.in_flight(); }
  void wait_event(std::chrono::microseconds limit) override { timed_.wait_event(limit); }

 private:
  TimedBackend timed_;
  uint32_t w_, h_;
  std::shared_ptr<CanvasCheck> check_;
};

// A 1080p screen where one small spot changes from each frame to the next, each frame
// naming that spot as its change.
class SpotScreen final : public picker::ScreenCapturer {
 public:
  SpotScreen(int frames, Fixture& f) : left_(frames), f_(f), pixels_(std::size_t{kW} * 4 * kH, 90) {}
  std::vector<picker::CaptureSourceInfo> source_list() override { return {{7, ""}}; }
  void start(uint64_t, std::function<void(picker::ScreenCaptureResult)> cb) override { cb_ = std::move(cb); }
  void capture_frame() override {
    if (left_-- == 0) {
      f_.in.stop->store(true);
      return cb_(picker::CaptureFailure::Temporary);
    }
    f_.clock->advance(std::chrono::milliseconds(3));
    ++n_;
    if (on_frame) on_frame(n_);
    // Odd places and sizes: the encoder's 2 x 2 samples straddle them.
    const AreaRect spot{static_cast<int32_t>(101 + 37 * (n_ % 40)), static_cast<int32_t>(201 + 23 * (n_ % 30)), 15, 9};
    for (int32_t y = spot.top; y < spot.top + spot.height; ++y)
      std::fill_n(pixels_.begin() + (std::size_t(y) * kW + spot.left) * 4, spot.width * 4, static_cast<uint8_t>(n_));
    ChangedArea changed = ChangedArea::nothing();
    changed.add(spot);
    cb_(picker::FrameView{pixels_, kW * 4, kW, kH, 0, 0, n_ == 1 ? ChangedArea{} : changed});
  }

  static constexpr int32_t kW = 1920, kH = 1080;
  std::function<void(int)> on_frame;  // before frame n is painted
  const std::vector<uint8_t>& pixels() const { return pixels_; }

 private:
  int left_, n_ = 0;
  Fixture& f_;
  std::vector<uint8_t> pixels_;
  std::function<void(picker::ScreenCaptureResult)> cb_;
};

// The encoder is handed where each picture changed since the picture it had before: the
// changes of frames the rate control left out, and where the program's own moving window
// was blacked out before and is now, included.
TEST(ShareSenderScreen, TheEncoderIsToldEveryChangeSinceItsLastPicture) {
  Fixture f;
  f.in.hardware_encoding->store(true);
  f.in.configured_fps->store(60);
  f.video->target = 2'000'000;  // 1080p at 2 Mbit/s: 30 frames a second of the 60 captured
  int moves = 0;
  f.in.own_windows = [&moves] {
    ++moves;
    return std::vector<platform::ScreenRect>{{300 + 41 * (moves % 20), 700, 51, 33}};
  };
  auto check = std::make_shared<CanvasCheck>();
  ManualThreadClock& clock = *f.clock;
  f.in.encoders = [&clock, check] {
    return std::vector<hwenc::EncoderCandidate>{
        {"lienzo", [&clock, check](const hwenc::EncoderParams& p) -> hwenc::BackendResult {
           return std::make_unique<CanvasBackend>(clock, std::chrono::milliseconds(12), p.width, p.height, check);
         }}};
  };
  f.in.capturers = [&f](picker::CaptureKind) -> std::unique_ptr<picker::ScreenCapturer> {
    return std::make_unique<SpotScreen>(60, f);
  };
  f.run();
  EXPECT_TRUE(f.reports->encoder_failures.empty());
  EXPECT_EQ(check->wrong, 0) << "of " << check->pictures << " pictures";
  EXPECT_GE(check->pictures, 20);
  EXPECT_LE(check->pictures, 40) << "the rate control let every frame through: nothing was left out";
  EXPECT_EQ(check->partial, check->pictures - 1) << "after the first, each picture names its change";
}

// Pictures for the library's encoder are converted only where they changed, into buffers
// it has let go: each one pushed must still be the whole picture, also after frames that
// went to our own encoder in between (whose record of changes is its own).
TEST(ShareSenderScreen, EachPictureForTheLibraryIsTheWholeScreenAcrossASwitchOfEncoder) {
  struct Checked final : ShareVideoOutput {
    void push_raw(const media::I420VideoFrame& f) override {
      const auto& now = screen->pixels();
      constexpr int32_t w = SpotScreen::kW, h = SpotScreen::kH;
      std::vector<uint8_t> y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size());
      libyuv::ARGBToI420(now.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
      const media::I420Planes planes = f.buffer.planes();
      const media::I420Strides strides = f.buffer.strides();
      bool same = f.buffer.width() == uint32_t(w) && f.buffer.height() == uint32_t(h);
      for (int32_t row = 0; same && row < h; ++row)
        same = std::equal(y.begin() + row * w, y.begin() + (row + 1) * w, planes.y.begin() + row * strides.y);
      for (int32_t row = 0; same && row < h / 2; ++row)
        same =
            std::equal(u.begin() + row * (w / 2), u.begin() + (row + 1) * (w / 2),
                       planes.u.begin() + row * strides.u) &&
            std::equal(v.begin() + row * (w / 2), v.begin() + (row + 1) * (w / 2), planes.v.begin() + row * strides.v);
      ++raw;
      wrong += !same;
    }
    void push(const hwenc::EncodedPacket&, uint32_t, uint32_t) override { ++units; }
    std::optional<uint32_t> bitrate_target() override { return std::nullopt; }
    bool take_keyframe_request() override { return false; }
    SpotScreen* screen = nullptr;
    int raw = 0, units = 0, wrong = 0;
  };
  Fixture f;
  auto video = std::make_shared<Checked>();
  f.in.video = video;
  f.in.configured_fps->store(60);
  f.in.capturers = [&f, video](picker::CaptureKind) -> std::unique_ptr<picker::ScreenCapturer> {
    auto screen = std::make_unique<SpotScreen>(40, f);
    // Frames 11 to 20 go to our own encoder, the others to the library's.
    screen->on_frame = [&f](int n) { f.in.hardware_encoding->store(n > 10 && n <= 20); };
    video->screen = screen.get();
    return screen;
  };
  f.run();
  EXPECT_EQ(video->wrong, 0) << "of " << video->raw << " pictures";
  EXPECT_EQ(video->raw, 30);
  EXPECT_GE(video->units, 5) << "our own encoder had none of the frames: the switch is not covered";
}

// A window whose capture and facts follow a script.
struct WindowScript {
  bool start_ok = true;
  bool exists = true;
  bool minimised = false;
  std::deque<std::expected<bool, std::string>> next;  // empty: stop the share
  std::function<void(int pass)> on_pass;
  int passes = 0;
  int staged = 0;
  bool closed = false;
};

class ScriptedWindows final : public platform::WindowSystem {
 public:
  ScriptedWindows(std::shared_ptr<WindowScript> s, Fixture& f) : s_(std::move(s)), f_(f) {}

  class Session final : public platform::WindowCaptureSession {
   public:
    Session(ScriptedWindows& w) : w_(w), pixels_(96 * 4 * 80, 200) {}
    std::expected<bool, std::string> next() override {
      WindowScript& s = *w_.s_;
      if (s.on_pass) s.on_pass(s.passes);
      ++s.passes;
      if (s.next.empty()) {
        w_.f_.in.stop->store(true);
        return false;
      }
      auto r = s.next.front();
      s.next.pop_front();
      if (r && *r) has_frame_ = true;
      return r;
    }
    std::optional<platform::WindowPixels> current() const override {
      if (!has_frame_) return std::nullopt;
      return platform::WindowPixels{pixels_, 96 * 4, 96, 80};
    }
    std::expected<std::optional<platform::WindowPixels>, std::string> to_staging() override {
      ++w_.s_->staged;
      return current();
    }
    void close() override { w_.s_->closed = true; }

   private:
    ScriptedWindows& w_;
    std::vector<uint8_t> pixels_;
    bool has_frame_ = false;
  };

  std::expected<std::unique_ptr<platform::WindowCaptureSession>, std::string> start_capture(uint64_t,
                                                                                            bool cursor) override {
    EXPECT_FALSE(cursor);
    if (!s_->start_ok) return std::unexpected(std::string("no"));
    return std::make_unique<Session>(*this);
  }
  bool exists(uint64_t) override { return s_->exists; }
  bool minimised(uint64_t) override { return s_->minimised; }
  uint32_t owner_pid(uint64_t) override { return 0; }
  std::pair<int32_t, int32_t> frame_origin(uint64_t) override { return {30, 40}; }

 private:
  std::shared_ptr<WindowScript> s_;
  Fixture& f_;
};

std::shared_ptr<WindowScript> script_window(Fixture& f) {
  auto s = std::make_shared<WindowScript>();
  f.in.choice = {"Editor", 0x400001, 55, true, false};
  f.in.windows = std::make_shared<ScriptedWindows>(s, f);
  return s;
}

TEST(ShareSenderWindow, StartAndCloseFailures) {
  struct Case {
    const char* what;
    bool start_ok, exists, stopped;
    std::vector<std::string> want;
  } cases[] = {
      {"closed before the start", false, false, false, {std::string(kShareWindowGone)}},
      {"refused", false, true, false, {std::string(kShareWindowRefused)}},
      {"refused after a stop", false, true, true, {}},
      {"closed while shared", true, false, false, {std::string(kShareWindowClosed)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto s = script_window(f);
    s->start_ok = c.start_ok;
    s->exists = c.exists;
    f.in.stop->store(c.stopped);
    f.run();
    EXPECT_EQ(f.reports->failures, c.want);
    if (c.start_ok) {
      EXPECT_TRUE(s->closed);
    }
  }
}

TEST(ShareSenderWindow, FailedFramesInARow) {
  for (int errors : {29, 30}) {
    SCOPED_TRACE(errors);
    Fixture f;
    auto s = script_window(f);
    s->next.push_back(true);
    for (int i = 0; i < errors; ++i) s->next.push_back(std::unexpected(std::string("x")));
    s->next.push_back(true);
    f.run();
    if (errors == 29) {
      EXPECT_TRUE(f.reports->failures.empty());
      EXPECT_EQ(f.video->raw.size(), 2u);
    } else {
      EXPECT_EQ(f.reports->failures, std::vector<std::string>{std::string(kShareWindowStopped)});
      EXPECT_EQ(f.video->raw.size(), 1u);
    }
  }
}

TEST(ShareSenderWindow, MinimisedStatusComesAndGoes) {
  Fixture f;
  auto s = script_window(f);
  s->next = {true, false, false, false};
  s->on_pass = [&](int pass) { s->minimised = pass == 1 || pass == 2; };
  f.run();
  EXPECT_EQ(f.reports->statuses, (std::vector<std::string>{std::string(kShareWindowMinimised), ""}));
}

TEST(ShareSenderWindow, UnchangedWindowIsResentAtThePreviewRate) {
  Fixture f;
  auto s = script_window(f);
  f.in.configured_fps->store(60);
  s->next.push_back(true);
  for (int i = 0; i < 59; ++i) s->next.push_back(false);  // one second of passes
  f.run();
  // Software path: a repeat goes out whenever the last preview is 66 ms old: every
  // fourth pass at 60 frames a second (passes 0, 4, ..., 56; pass 60 ends the script by
  // stopping the share, so what it captured is not sent).
  EXPECT_EQ(f.video->raw.size(), 15u);
  EXPECT_EQ(f.in.area->get(), (ShareArea{30, 40, 96, 80}));
}

TEST(ShareSenderWindow, HardwarePathEncodesNewAndStaleFramesOnly) {
  Fixture f;
  auto s = script_window(f);
  f.in.hardware_encoding->store(true);
  s->next.push_back(true);
  for (int i = 0; i < 10; ++i) s->next.push_back(false);                              // repeats: preview only
  for (int i = 0; i < 20; ++i) s->next.push_back(std::unexpected(std::string("x")));  // 0.67 s
  s->next.push_back(false);                                                           // stale now: sent again
  f.run();
  ASSERT_EQ(f.video->units.size(), 2u);
  EXPECT_TRUE(f.video->units[0].key);
  EXPECT_TRUE(f.video->raw.empty());
  EXPECT_GE(f.reports->previews.size(), 2u) << "repeats keep the preview fresh without encoding";
}

}  // namespace
}  // namespace vokari::engine
