#pragma once
// Sound for a headless engine: its microphone plays a steady tone into the voice source, and
// a playout thread records what the engine's mixer plays, so that a call between engines in
// one process can be checked (or shown) by what each side hears.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio/audio_stream.h"
#include "platform/audio/thread.h"
#include "src/engine/call_engine.h"
#include "src/wasapi/media_glue.h"
#include "utils/async/stop_flag.h"

namespace vokari::testkit {

// What an engine's mixer played, as its playout thread takes it every 10 ms.
struct MixerRecording {
  std::mutex mutex;
  std::vector<float> samples;  // interleaved stereo, the newest 3 s at most
  std::uint64_t played = 0;    // stereo frames played since the start

  void clear() {
    std::lock_guard lock(mutex);
    samples.clear();
  }
  // The left channel as 16-bit samples.
  std::vector<std::int16_t> left() {
    std::lock_guard lock(mutex);
    std::vector<std::int16_t> out;
    out.reserve(samples.size() / 2);
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
      out.push_back(static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
    }
    return out;
  }
  // The last second (48 000 left samples) of what the mixer plays from now on, once it has
  // played 1.1 s of it: taken as the playout thread goes, however late a busy machine runs
  // it. What there was when `limit` passes first (a stalled playout), for the caller's
  // check to fail on.
  std::vector<std::int16_t> next_second(std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames() < 52'800 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling
    }
    return last_second();
  }
  // The last second of what it holds (less when it holds less).
  std::vector<std::int16_t> last_second() {
    auto out = left();
    if (out.size() > 48'000) out.erase(out.begin(), out.end() - 48'000);
    return out;
  }
  // The left channel of what was played after the first `seen` frames and is still held;
  // `seen` moves to the end of it.
  std::vector<float> left_since(std::uint64_t& seen) {
    std::lock_guard lock(mutex);
    const std::uint64_t held = samples.size() / 2;
    const std::uint64_t fresh = std::min<std::uint64_t>(played - std::min(seen, played), held);
    std::vector<float> out;
    out.reserve(fresh);
    for (std::uint64_t i = held - fresh; i < held; ++i) out.push_back(samples[2 * i]);
    seen = played;
    return out;
  }
  // Stereo frames held (at 48 kHz).
  std::size_t frames() {
    std::lock_guard lock(mutex);
    return samples.size() / 2;
  }
};

// Media for an engine with a tone of `hz` for a microphone and `output` for a speaker.
inline engine::EngineMedia tone_media(double hz, std::shared_ptr<MixerRecording> output) {
  using namespace std::chrono_literals;
  engine::EngineMedia media = engine::headless_engine_media();
  media.make_audio_source = [](std::uint32_t rate,
                               std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
    return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
  };
  media.microphone_body = [hz](wasapi::MicContext context) {
    platform::audio::set_thread_name("microfono");
    std::vector<std::int16_t> frame(480);
    std::uint64_t t = 0;
    auto next = std::chrono::steady_clock::now();
    while (!context.stop->load()) {
      for (auto& s : frame) {
        s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(t++) / 48000.0));
      }
      if (context.voice) (void)context.voice->deliver(frame);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  };
  media.start_audio_threads = [output](rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer) {
    wasapi::AudioThreads threads;
    threads.playout = std::jthread([stop, mixer, output] {
      std::vector<float> block(960);
      auto next = std::chrono::steady_clock::now();
      while (!stop->load()) {
        mixer->mix(block);
        {
          std::lock_guard lock(output->mutex);
          // The newest 2 to 3 s: a second at a time goes, never the whole of it, so that a
          // reader always finds at least the last 2 s.
          if (output->samples.size() > 3 * 96'000)
            output->samples.erase(output->samples.begin(), output->samples.begin() + 96'000);
          output->samples.insert(output->samples.end(), block.begin(), block.end());
          output->played += block.size() / 2;
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    return threads;
  };
  return media;
}

}  // namespace vokari::testkit
