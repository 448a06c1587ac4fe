#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "media/factory/native.h"
#include "src/wasapi/media_glue.h"
#include "tests/support/fake_tracks.h"
#include "tests/support/eventually.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;

// Frames that came faster than they were read: the queue of 50 kept the newest and
// counted 20 drops, which reach the mixer source; the stop flag ends the loop at the next
// frame and the stream is closed.
TEST(ReceivedAudio, FramesAndDropCountReachTheMixerSource) {
  auto track = rtc::make_ref_counted<testkit::FakeAudioTrack>();
  media::NativeAudioStream stream(media::audio_track_from_native(track), 48'000, 2, kRemoteQueueFrames);
  std::size_t phase = 0;
  for (int i = 0; i < 70; ++i) {
    auto frame = testkit::stereo_tone16(480, 500, phase);
    track->deliver(frame.data(), 48'000, 2, 480);
  }
  mixer::Mixer mixer;
  mixer.add_source(3, /*is_voice=*/true);
  std::atomic<bool> stop{false};
  MediaRemoteStream reader(stream);
  std::jthread loop([&] { remote_audio_loop(reader, stop, mixer, 3); });
  EXPECT_TRUE(testkit::eventually([&] { return mixer.source_stats(3).buffered_ms >= 500.0f; }));
  EXPECT_FLOAT_EQ(mixer.source_stats(3).buffered_ms, 500.0f);  // 50 frames of 10 ms
  EXPECT_EQ(mixer.source_stats(3).dropped_frames, 20u);
  EXPECT_GT(mixer.level(3), 0.4f);
  stop = true;
  auto frame = testkit::stereo_tone16(480, 500, phase);
  track->deliver(frame.data(), 48'000, 2, 480);  // dropped: the flag is set
  loop.join();
  EXPECT_FLOAT_EQ(mixer.source_stats(3).buffered_ms, 500.0f);
  auto end = stream.try_take();
  EXPECT_TRUE(end && !end->has_value());
}

TEST(ReceivedAudio, ThreadEndsOnStopAndTakesItsSinkOffTheTrack) {
  auto track = rtc::make_ref_counted<testkit::FakeAudioTrack>();
  auto mixer = std::make_shared<mixer::Mixer>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread receive([&] { remote_audio_thread(media::audio_track_from_native(track), stop, mixer, 5); });
  // On the track first, so that taking it off is the thread's doing.
  EXPECT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(track->mutex);
    return !track->sinks.empty();
  }));
  *stop = true;
  receive.join();
  std::lock_guard lock(track->mutex);
  EXPECT_TRUE(track->sinks.empty());
}

}  // namespace
}  // namespace vokari::wasapi
