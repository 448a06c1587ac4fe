/*
 * Runs the capture and render loops on the test's own thread against scripted streams. Recorder
 * supplies the loop's settings and notes pauses and failures, while each test's open callback
 * counts the attempts and picks the stream for each one. The loops go on re-opening until the stop
 * flag is set, so a script has to set it from a callback or before the start.
 */
#include "src/wasapi/device_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;
using testkit::CaptureStep;
using testkit::FakeCapture;
using testkit::FakeRender;

// The StreamLoop made by loop() points at this object's stop flag and captures this, so the
// Recorder must stay in place and outlive the run.
struct Recorder {
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> failures;
  int opens = 0;

  StreamLoop loop(std::chrono::milliseconds pause) {
    StreamLoop l;
    l.name = "prueba";
    l.stop = &stop;
    l.retry_pause = pause;
    // Noting the pause instead of sleeping lets the test check 1000 ms waits without spending
    // them.
    l.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    l.on_failure = [this](const AudioError& e) { failures.push_back(e); };
    return l;
  }
};

// A stream that fails to open, one that fails while running, and one that runs: every
// packet reaches the handler, a silent one as zeros, each failure is reported and
// followed by the pause before the next attempt.
TEST(DeviceStream, CaptureRetriesAfterEachFailureAndHandsOnSilenceAsZeros) {
  Recorder r;
  std::vector<std::vector<float>> packets;
  auto open = [&]() -> std::expected<std::unique_ptr<CaptureStream>, AudioError> {
    // The old count selects the script: attempt 0 fails to open, attempt 1 gives one packet and
    // then fails, later ones run.
    switch (r.opens++) {
      case 0: return std::unexpected(AudioError("no abre"));
      case 1:
        return std::make_unique<FakeCapture>(
            std::deque<CaptureStep>{{{{0.5f, -0.5f}}, {}, {}}, {{}, {}, AudioError("desconectado")}});
      default:
        return std::make_unique<FakeCapture>(std::deque<CaptureStep>{{{}, {}, {}},  // a wake-up without data
                                                                     {{{0.25f, 0.25f, 0.75f, 0.75f}}, {3}, {}}});
    }
  };
  run_capture_stream(r.loop(1000ms), open, [&](std::span<const float> samples) {
    // The span is only a view of the stream's memory, so the samples are copied out before the
    // next packet replaces them.
    packets.emplace_back(samples.begin(), samples.end());
    // Ends the run from inside the handler. The third packet is the silent one, because the
    // wake-up without data makes no handler call.
    if (packets.size() == 3) r.stop = true;
  });
  EXPECT_EQ(r.failures, (std::vector<std::string>{"no abre", "desconectado"}));
  EXPECT_EQ(r.pauses, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(packets[1], (std::vector<float>{0.25f, 0.25f, 0.75f, 0.75f}));
  EXPECT_EQ(packets[2], std::vector<float>(6, 0.0f));  // 3 silent frames
}

TEST(DeviceStream, StopFlagEndsAtTheNextWakeUpWithoutOpeningAgain) {
  Recorder r;
  // The flag is up before the loop starts, so even the first open must not happen.
  r.stop = true;
  run_capture_stream(
      r.loop(1000ms),
      [&]() -> std::expected<std::unique_ptr<CaptureStream>, AudioError> {
        ++r.opens;
        return std::unexpected(AudioError("x"));
      },
      [](std::span<const float>) {});
  EXPECT_EQ(r.opens, 0);
}

// The render loop writes exactly the free room; a generation change re-opens at once
// (no pause), a failure re-opens after the pause.
TEST(DeviceStream, RenderFillsFreeRoomAndReopensOnGenerationChange) {
  Recorder r;
  std::vector<float> written;
  std::atomic<uint32_t> generation{0};
  uint32_t opened_generation = 0;
  std::vector<std::size_t> fills;
  auto open = [&]() -> std::expected<std::unique_ptr<RenderStream>, AudioError> {
    // Remembers the generation this stream was opened for. Without it the change test passed to
    // run_render_stream would stay true after the re-open and ask for another.
    opened_generation = generation;
    switch (r.opens++) {
      case 0:
        return std::make_unique<FakeRender>(960,
                                            std::deque<std::variant<std::size_t, AudioError>>{
                                                std::size_t{960}, std::size_t{0}, std::size_t{100}, std::size_t{5}},
                                            &written);
      case 1:
        return std::make_unique<FakeRender>(
            960, std::deque<std::variant<std::size_t, AudioError>>{std::size_t{7}, AudioError("dispositivo retirado")},
            &written);
      default:
        // Stopping during the third open means this stream is never filled, which keeps fills at
        // four entries.
        r.stop = true;
        return std::make_unique<FakeRender>(960, std::deque<std::variant<std::size_t, AudioError>>{}, &written);
    }
  };
  auto fill = [&](std::span<float> out) {
    fills.push_back(out.size());
    std::ranges::fill(out, 0.5f);
    if (fills.size() == 3) generation = 1;  // another output device was chosen
  };
  run_render_stream(r.loop(500ms), open, fill, [&] { return generation != opened_generation; });
  // Sizes are in samples, two per frame: 960 gives 1920, 0 makes no call, 100 gives 200, 5 gives
  // 10, and 7 on the second stream gives 14. FakeRender hands out six samples more than asked, so
  // the loop has to cut the span to the free room.
  EXPECT_EQ(fills, (std::vector<std::size_t>{1920, 200, 10, 14}));
  EXPECT_EQ(written.size(), 1920u + 200 + 10 + 14);
  EXPECT_TRUE(std::ranges::all_of(written, [](float s) { return s == 0.5f; }));
  EXPECT_EQ(r.failures, (std::vector<std::string>{"dispositivo retirado"}));
  // Two re-opens but one pause: the generation change adds none.
  EXPECT_EQ(r.pauses, (std::vector<std::chrono::milliseconds>{500ms}));
  EXPECT_EQ(r.opens, 3);
}

}  // namespace
}  // namespace vokari::wasapi
