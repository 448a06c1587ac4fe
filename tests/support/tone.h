#pragma once
// A sine tone pushed into an audio source in real time, and the Goertzel energy that finds
// it again in what a listener heard (mono, 48 kHz).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "media/audio/audio_stream.h"
#include "tests/support/wait_limit.h"

namespace vokari::testkit {

// Pushes 10 ms frames of a sine tone into `source`, paced in real time, until it goes.
class TonePusher {
 public:
  TonePusher(media::NativeAudioSource source, double hz) : source_(std::move(source)) {
    thread_ = std::thread([this, hz] {
      std::vector<std::int16_t> frame(480);
      std::uint64_t t = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * double(t++) / 48000.0));
        (void)source_.capture_frame({frame, 48000, 1, 480});
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);  // pacing only
      }
    });
  }
  ~TonePusher() {
    stop_ = true;
    const WaitLimit limit("the tone's thread ending", std::chrono::seconds(60));
    if (thread_.joinable()) thread_.join();
  }
  TonePusher(const TonePusher&) = delete;
  TonePusher& operator=(const TonePusher&) = delete;

 private:
  media::NativeAudioSource source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Energy of mono 48 kHz samples at `hz` (Goertzel).
inline double energy_at(const std::vector<std::int16_t>& samples, double hz) {
  const double w = 2 * M_PI * hz / 48000;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (auto x : samples) {
    const double s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace vokari::testkit
