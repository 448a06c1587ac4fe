#include "src/wasapi/shared_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/audio/process_table.h"
#include "testing/pulse/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using Clock = std::chrono::steady_clock;
using testkit::RecordingSource;

using QuietSystem = testkit::QuietAudioSystem;

struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> statuses;
  std::vector<std::chrono::milliseconds> pauses;
  void wait_for_pauses(std::size_t n) {
    EXPECT_TRUE(testkit::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return pauses.size() >= n;
        },
        30s))
        << "fewer than " << n << " retry pauses";
  }
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
};

SharedAudioHooks recording_hooks(Calls& calls) {
  SharedAudioHooks hooks;
  hooks.store_mode = [&calls](SharedAudioMode mode, uint32_t pid) {
    calls.add("mode " + std::to_string(static_cast<int>(mode)) + " " + std::to_string(pid));
  };
  hooks.set_share_status = [&calls](std::string status) {
    std::lock_guard lock(calls.mutex);
    calls.statuses.push_back(std::move(status));
  };
  hooks.make_source = [&calls](uint32_t rate) {
    calls.add("source " + std::to_string(rate));
    return std::make_shared<RecordingSource>(rate, 2);
  };
  hooks.unpublish = [&calls] { calls.add("unpublish"); };
  hooks.publish_if_absent = [&calls](const std::shared_ptr<DirectAudioSource>& s) {
    calls.add("publish " + std::to_string(s->sample_rate()));
  };
  hooks.sleep = [&calls](std::chrono::milliseconds pause) {
    {
      std::lock_guard lock(calls.mutex);
      calls.pauses.push_back(pause);
    }
    std::this_thread::sleep_for(1ms);
  };
  return hooks;
}

TEST(SharedAudio, ModeChangesKeepTheSourceAndReplaceTheCapture) {
  auto system = std::make_shared<QuietSystem>();
  Calls calls;
  SharedAudio shared(system, std::make_shared<AudioChoices>(), recording_hooks(calls));
  const auto source = shared.source();

  auto loopbacks_reach = [&](std::size_t n) {
    return testkit::eventually(
        [&] {
          std::lock_guard lock(system->mutex);
          return system->loopbacks.size() >= n;
        },
        30s);
  };
  shared.set_shared_audio(SharedAudioMode::AllButUs, 0);
  EXPECT_TRUE(shared.capturing());
  EXPECT_TRUE(loopbacks_reach(1));
  shared.set_shared_audio(SharedAudioMode::OneApp, 4321);
  EXPECT_TRUE(loopbacks_reach(2));
  EXPECT_EQ(shared.source(), source);  // same source, same publication
  shared.set_shared_audio(SharedAudioMode::None, 0);
  EXPECT_FALSE(shared.capturing());
  shared.set_shared_audio(SharedAudioMode::None, 0);  // nothing shared: still unpublishes
  EXPECT_EQ(calls.log, (std::vector<std::string>{"source 48000", "mode 1 0", "publish 48000", "mode 2 4321",
                                                 "publish 48000", "mode -1 0", "unpublish", "mode -1 0", "unpublish"}));
  std::lock_guard lock(system->mutex);
  ASSERT_EQ(system->loopbacks.size(), 2u);
  EXPECT_EQ(system->loopbacks[0].pid, current_process_id());
  EXPECT_TRUE(system->loopbacks[0].exclude);
  EXPECT_EQ(system->loopbacks[1].pid, 4321u);
  EXPECT_FALSE(system->loopbacks[1].exclude);
}

// A default output at 44,100 Hz: the source is made again at that rate (and the track
// with it), the capture runs at it, and the pump sends 441 frames per channel.
TEST(SharedAudio, OutputAt44100RemakesTheSourceAndSends441FrameChunks) {
  auto system = std::make_shared<QuietSystem>();
  system->rate = 44'100;
  Calls calls;
  SharedAudio shared(system, std::make_shared<AudioChoices>(), recording_hooks(calls));
  shared.set_shared_audio(SharedAudioMode::InputDevice, 0);
  EXPECT_EQ(shared.rate(), 44'100u);
  EXPECT_EQ(calls.log,
            (std::vector<std::string>{"source 48000", "mode 0 0", "source 44100", "unpublish", "publish 44100"}));
  // The test holds its own reference: the mode changes below replace the source, and the
  // capture thread that ends last drops the object's last reference with it.
  const auto source = std::static_pointer_cast<RecordingSource>(shared.source());
  ASSERT_TRUE(testkit::eventually([&] { return !source->joined().empty(); }, 30s));
  {
    std::lock_guard lock(source->mutex);
    ASSERT_FALSE(source->frames.empty());
    EXPECT_EQ(source->frames[0].size(), 882u);
  }
  EXPECT_EQ(SharedAudioBuffer(44'100).buffer.target_frames(), 1764u);
  EXPECT_EQ(SharedAudioBuffer(48'000).buffer.target_frames(), 1920u);

  // Out-of-range or unreadable rates fall back to 48,000 Hz.
  for (std::optional<uint32_t> rate :
       {std::optional<uint32_t>(7'999), std::optional<uint32_t>(192'001), std::optional<uint32_t>()}) {
    system->rate = rate;
    shared.set_shared_audio(SharedAudioMode::InputDevice, 0);
    EXPECT_EQ(shared.rate(), 48'000u);
  }
}

TEST(SharedAudio, ActivationThatNeverCompletesIsShownAndRetriedEverySecond) {
  auto system = std::make_shared<QuietSystem>();
  system->answer_loopback = false;
  Calls calls;
  auto hooks = recording_hooks(calls);
  hooks.activation_timeout = 20ms;
  SharedAudio shared(system, std::make_shared<AudioChoices>(), hooks);
  shared.set_shared_audio(SharedAudioMode::OneApp, 999'999);
  calls.wait_for_pauses(2);
  shared.set_shared_audio(SharedAudioMode::None, 0);
  std::lock_guard lock(calls.mutex);
  ASSERT_GE(calls.statuses.size(), 2u);
  EXPECT_EQ(calls.statuses[0], "No se pudo capturar el audio: El sistema no abrió la captura de audio");
  EXPECT_EQ(calls.pauses[0], 1000ms);
  EXPECT_EQ(calls.pauses[1], 1000ms);
}

TEST(SharedAudio, AnEndedApplicationIsShownAndRetried) {
  testkit::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto player = server.play_tone("out", 500);
  const uint32_t ended = player.pid();
  player.stop();
  Calls calls;
  SharedAudio shared(pulse_audio_system(), std::make_shared<AudioChoices>(), recording_hooks(calls));
  shared.set_shared_audio(SharedAudioMode::OneApp, ended);
  calls.wait_for_pauses(2);
  shared.set_shared_audio(SharedAudioMode::None, 0);
  std::lock_guard lock(calls.mutex);
  ASSERT_GE(calls.statuses.size(), 2u);
  EXPECT_EQ(calls.statuses[0], "No se pudo capturar el audio: el proceso " + std::to_string(ended) + " no existe");
  EXPECT_EQ(calls.pauses[0], 1000ms);
}

// A pump on a clock that only moves when it sleeps (plus one 300 ms stall inside a push):
// frames leave every 10 ms, the frame after the stall at once, then every 10 ms from then.
TEST(SharedAudio, PumpKeepsAbsoluteDeadlinesAndRestartsAfterAStall) {
  Clock::time_point now{};
  const Clock::time_point start = now;
  std::vector<Clock::time_point> pushes;
  std::atomic<bool> stop{false};

  class TimedSource final : public DirectAudioSource {
   public:
    TimedSource(std::function<void()> on_push) : on_push_(std::move(on_push)) {}
    uint32_t sample_rate() const override { return 48'000; }
    uint32_t num_channels() const override { return 2; }
    bool deliver(std::span<const int16_t> samples) override {
      EXPECT_EQ(samples.size(), 960u);
      on_push_();
      return true;
    }

   private:
    std::function<void()> on_push_;
  } source([&] {
    pushes.push_back(now);
    now += 2ms;  // each push takes a little time: deadlines must not drift
    if (pushes.size() == 3) now += 300ms;
    if (pushes.size() == 6) stop = true;
  });
  PumpClock clock{[&] { return now; }, [&](Clock::time_point until) { now = std::max(now, until); }};
  SharedAudioBuffer buffer(48'000);
  audio_pump(buffer, stop, source, 48'000, clock);
  std::vector<std::chrono::milliseconds> at;
  for (auto t : pushes) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 30ms, 332ms, 342ms, 352ms}));
}

TEST(SharedAudio, SilenceIsReportedAfterMoreThanSixSeconds) {
  SilenceWatch watch;
  const Clock::time_point t0{};
  EXPECT_FALSE(watch.tick(t0, 0, true));
  EXPECT_FALSE(watch.tick(t0 + 6s, 0, true));  // exactly 6 s: not yet
  EXPECT_TRUE(watch.tick(t0 + 6100ms, 0, true));
  EXPECT_FALSE(watch.tick(t0 + 6200ms, 1, true));  // any sound starts over
  EXPECT_FALSE(watch.tick(t0 + 12s, 0, true));
  EXPECT_TRUE(watch.tick(t0 + 18100ms, 0, true));
  EXPECT_FALSE(watch.tick(t0 + 18200ms, 0, false));  // no capture: never silent
  EXPECT_FALSE(watch.tick(t0 + 30s, 0, true));
}

// The pump's read takes the buffer's frames as `next` gives them, one by one, through
// priming, the fade-in, steady play (where it runs in blocks), the underrun and the fade
// out, clamped to full scale and saturated: reads of any size, across block edges, give
// the same 16-bit samples (within the last bit the block path may round differently), and
// an odd last sample is left alone.
TEST(SharedAudio, ReadingTakesTheBuffersFramesInOrderAs16BitSamples) {
  SharedAudioBuffer shared(48'000);
  mixer::SourceBuffer reference(shared.buffer.target_frames());
  const auto push = [&](std::size_t frames, std::size_t from) {
    for (std::size_t i = from; i < from + frames; ++i) {
      // A ramp over full scale and beyond, so both clamps are reached, and unequal sides.
      const float v = -1.5f + 3.0f * static_cast<float>(i % 1000) / 1000.0f;
      const mixer::StereoFrame f{v, -0.5f * v};
      shared.buffer.push(f);
      reference.push(f);
    }
  };
  const auto expected = [&](float x) {
    return static_cast<int16_t>(std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f));
  };
  push(3000, 0);
  std::size_t pushed = 3000;
  // Frame counts per read: the pump's 480 and 441, a single frame, reads across the
  // 128-frame blocks, an odd sample count, and more than is buffered.
  const std::size_t reads[] = {480, 1, 127, 129, 441, 2 * 128 + 5, 480, 3000, 960, 480};
  for (std::size_t samples_read : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(samples_read ? "odd sample counts" : "even sample counts");
    for (std::size_t frames : reads) {
      std::vector<int16_t> out(2 * frames + samples_read, int16_t{12345});
      mixer_read_shared(shared, out);
      for (std::size_t i = 0; i < frames; ++i) {
        const mixer::StereoFrame want = reference.next();
        ASSERT_NEAR(out[2 * i], expected(want.left), 1) << "frame " << i << " of a read of " << frames;
        ASSERT_NEAR(out[2 * i + 1], expected(want.right), 1) << "frame " << i << " of a read of " << frames;
      }
      if (samples_read) {
        EXPECT_EQ(out.back(), 12345) << "a read of " << frames;
      }
    }
    EXPECT_GT(reference.underruns(), 0u) << "the reads did not run the buffer dry";
    push(3000, pushed);  // primes again for the second pass
    pushed += 3000;
  }
}

// Two programs play: sharing one application sends its tone and not the other's; sharing
// everything but this program leaves out our own playing.
TEST(SharedAudio, OneApplicationOrEverythingButOurOwnSound) {
  testkit::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();
  auto first = server.play_tone("out", 500, 48'000, /*outside=*/true);
  auto second = server.play_tone("out", 1300, 48'000, /*outside=*/true);
  testkit::OwnTone own(*system, 900);  // our own sound
  ASSERT_TRUE(own.ok());

  Calls calls;
  SharedAudio shared(system, std::make_shared<AudioChoices>(), recording_hooks(calls));
  struct Case {
    SharedAudioMode mode;
    uint32_t pid;
    std::vector<double> heard, not_heard;
  } cases[] = {{SharedAudioMode::OneApp, first.pid(), {500}, {1300, 900}},
               {SharedAudioMode::AllButUs, 0, {500, 1300}, {900}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const auto source = std::static_pointer_cast<RecordingSource>(shared.source());
    shared.set_shared_audio(c.mode, c.pid);
    // Shared until the last second holds every tone meant to be heard (the players may
    // still be starting on a loaded machine), or for 30 s; that second is what is judged
    // (on a loaded machine, what arrives after it may be a stretch the players were held
    // up in).
    std::vector<int16_t> sent;
    const auto holds_heard = [&] {
      sent = source->joined();
      if (sent.size() <= 48'000) return false;
      const auto recent = std::span<const int16_t>(sent).last(48'000);
      return std::ranges::all_of(c.heard, [&](double hz) { return testkit::tone_level(recent, 48'000, hz, 2) > 0.2; });
    };
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         !holds_heard() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(250ms);
    shared.set_shared_audio(SharedAudioMode::None, 0);
    ASSERT_GT(sent.size(), 2u * 48'000 / 2);
    const auto recent = std::span<const int16_t>(sent).last(48'000);
    for (double hz : c.heard) EXPECT_GT(testkit::tone_level(recent, 48'000, hz, 2), 0.2) << hz;
    // A tone let in reads above 0.2. One left out reads near zero, but has read 0.011 on a
    // loaded machine, where the capture drops frames: the limit keeps a margin below 0.2.
    for (double hz : c.not_heard) EXPECT_LT(testkit::tone_level(recent, 48'000, hz, 2), 0.05) << hz;
    std::lock_guard lock(source->mutex);
    source->frames.clear();
  }
  EXPECT_GT(shared.level().exchange(0), 400u);
}

}  // namespace
}  // namespace vokari::wasapi
