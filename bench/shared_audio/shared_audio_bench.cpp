// The CPU of sharing one program's sound: the capture thread "audio-compartido" with its
// drift-correcting buffer and the pump "audio-compartido-ritmo" sending exact 10 ms frames,
// for one second of a program's tone on a private PulseAudio; beside it, in the same run,
// a bare record of the same program's sound through the same loopback, reading packets and
// nothing else. Each iteration is one second of sound; the time reported is the process's
// CPU time in it (no other thread of this process runs meanwhile).
//
// Goal: the capture and pump at most 1.5 times the bare record.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "src/wasapi/endpoints.h"
#include "src/wasapi/shared_audio.h"
#include "testing/pulse/pulse_server.h"

using namespace vokari;
using namespace std::chrono_literals;

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A source that takes every frame and keeps nothing: the media library's share is not
// measured here.
class DiscardingSource final : public wasapi::DirectAudioSource {
 public:
  uint32_t sample_rate() const override { return 48'000; }
  uint32_t num_channels() const override { return 2; }
  bool deliver(std::span<const int16_t> samples) override {
    benchmark::DoNotOptimize(samples.data());
    return true;
  }
};

// The sound server and a program playing a tone into it, for the whole run.
struct Machine {
  testkit::PulseServer server;
  testkit::PulseServer::Player program;
  std::shared_ptr<platform::audio::AudioSystem> system;
  Machine() {
    if (!server.ok()) return;
    program = server.play_tone("out", 1000, 600, 48'000, /*outside=*/true);
    system = platform::audio::pulse_audio_system();
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_SharedAudioCapture(benchmark::State& state) {
  Machine& m = machine();
  if (!m.system) {
    state.SkipWithError("no sound server");
    return;
  }
  wasapi::SharedAudioHooks hooks;
  hooks.make_source = [](uint32_t) { return std::make_shared<DiscardingSource>(); };
  wasapi::SharedAudio shared(m.system, std::make_shared<wasapi::AudioChoices>(), hooks);
  for (auto _ : state) {
    shared.set_shared_audio(wasapi::SharedAudioMode::OneApp, m.program.pid());
    // Measured from the first sound on, as the bare record is from its opened stream.
    (void)shared.level().exchange(0);
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         shared.level().load() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double used = process_cpu_seconds() - before;
    shared.set_shared_audio(wasapi::SharedAudioMode::None, 0);
    // The capture ends at its next wake-up; the next one is made afresh.
    std::this_thread::sleep_for(300ms);
    state.SetIterationTime(used);
  }
  state.counters["nivel"] = static_cast<double>(shared.level().exchange(0)) / 1000.0;
}
BENCHMARK(BM_SharedAudioCapture)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BareLoopbackRecord(benchmark::State& state) {
  Machine& m = machine();
  if (!m.system) {
    state.SkipWithError("no sound server");
    return;
  }
  platform::audio::StreamFormat format;
  format.buffer = 200ms;
  format.name = "escucha";
  for (auto _ : state) {
    auto stream = wasapi::process_loopback_activate(*m.system, m.program.pid(), /*exclude=*/false, format);
    if (!stream) {
      state.SkipWithError("the loopback did not open");
      return;
    }
    const double before = process_cpu_seconds();
    std::size_t frames = 0;
    for (const auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
      if (!(*stream)->wait(200ms)) break;
      for (;;) {
        auto packet = (*stream)->next_packet();
        if (!packet || packet->frames == 0) break;
        frames += packet->frames;
        benchmark::DoNotOptimize(packet->samples.data());
        (*stream)->release();
      }
    }
    state.SetIterationTime(process_cpu_seconds() - before);
    state.counters["tramas"] = static_cast<double>(frames);
  }
}
BENCHMARK(BM_BareLoopbackRecord)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
