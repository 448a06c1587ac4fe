// The CPU of sharing one program's sound: the capture thread "audio-compartido" with its
// drift-correcting buffer and the pump "audio-compartido-ritmo" sending exact 10 ms frames,
// for one second of a program's tone on a private PulseAudio; beside it, in the same run,
// a bare record of the same program's sound through the same loopback, reading packets and
// nothing else. Each iteration is a round of one second of each, in turn first; what is
// measured is the process's CPU time in it (no other thread of this process runs
// meanwhile), and the counters are the rounds' ratios.
//
// Goal: the capture and pump at most 1.5 times the bare record.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "platform/audio/thread.h"
#include "src/wasapi/endpoints.h"
#include "src/wasapi/shared_audio.h"
#include "testing/pulse/pulse_server.h"

using namespace vokari;
using namespace std::chrono_literals;

namespace {

// What the process has used so far: CPU seconds, and voluntary context switches (its
// threads' sleeps, each ended by a wake-up).
struct Usage {
  double cpu = 0;
  double wakeups = 0;
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, wakeups - o.wakeups}; }
};
Usage process_usage() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9, static_cast<double>(r.ru_nvcsw)};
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
    program = server.play_tone("out", 1000, 48'000, /*outside=*/true);
    system = platform::audio::pulse_audio_system();
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// One second of the shared capture: from its first sound on, as the bare record is from its
// opened stream. What the process used in it, or nothing when no sound came.
std::optional<Usage> shared_capture_second(wasapi::SharedAudio& shared, uint32_t pid) {
  shared.set_shared_audio(wasapi::SharedAudioMode::OneApp, pid);
  (void)shared.level().exchange(0);
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       shared.level().load() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  const bool heard = shared.level().load() > 0;
  const Usage before = process_usage();
  std::this_thread::sleep_for(1s);
  const Usage used = process_usage() - before;
  shared.set_shared_audio(wasapi::SharedAudioMode::None, 0);
  // The capture ends at its next wake-up (within 200 ms); the next round makes one afresh
  // and must not be measured beside it.
  std::this_thread::sleep_for(300ms);
  if (!heard) return std::nullopt;
  return used;
}

// One second of a bare record of the program's loopback: packets read and released,
// nothing else, on a thread of its own at the priority the capture threads take (a thread
// of normal priority on a busy machine sleeps through some of the stream's wake-ups and
// would look cheaper for it). What the process used in it.
std::optional<Usage> bare_record_second(platform::audio::AudioSystem& system, uint32_t pid) {
  std::optional<Usage> used;
  std::thread([&] {
    platform::audio::request_audio_priority();
    platform::audio::StreamFormat format;
    format.buffer = 200ms;
    format.name = "escucha";
    auto stream = wasapi::process_loopback_activate(system, pid, /*exclude=*/false, format);
    if (!stream) return;
    const Usage before = process_usage();
    for (const auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
      if (!(*stream)->wait(200ms)) break;
      for (;;) {
        auto packet = (*stream)->next_packet();
        if (!packet || packet->frames == 0) break;
        benchmark::DoNotOptimize(packet->samples.data());
        (*stream)->release();
      }
    }
    used = process_usage() - before;
  }).join();
  return used;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each iteration is one round: a second of the bare record and a second of the shared
// capture, in turn first, so that a change in the machine's load between rounds reaches
// both sides. The time is the shared capture's CPU; `ratio_*` are the rounds' shared to
// bare ratios (goal: at most 1.5); `bare_ms`, `shared_ms` the medians of CPU per second,
// `bare_wakeups`, `shared_wakeups` of wake-ups per second.
void BM_SharedAudioCpu(benchmark::State& state) {
  Machine& m = machine();
  if (!m.system) {
    state.SkipWithError("no sound server");
    return;
  }
  wasapi::SharedAudioHooks hooks;
  hooks.make_source = [](uint32_t) { return std::make_shared<DiscardingSource>(); };
  wasapi::SharedAudio shared(m.system, std::make_shared<wasapi::AudioChoices>(), hooks);
  std::vector<Usage> bare, captured;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::optional<Usage> b, c;
    if (ratios.size() % 2 == 0) {
      b = bare_record_second(*m.system, m.program.pid());
      c = shared_capture_second(shared, m.program.pid());
    } else {
      c = shared_capture_second(shared, m.program.pid());
      b = bare_record_second(*m.system, m.program.pid());
    }
    if (!b || !c || b->cpu <= 0) {
      state.SkipWithError(!b ? "the loopback did not open" : !c ? "the shared capture heard nothing" : "no CPU time");
      return;
    }
    bare.push_back(*b);
    captured.push_back(*c);
    ratios.push_back(c->cpu / b->cpu);
    state.SetIterationTime(c->cpu);
  }
  const auto median_by = [](const std::vector<Usage>& v, double Usage::*field) {
    std::vector<double> values;
    for (const Usage& u : v) values.push_back(u.*field);
    return median_of(values);
  };
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_median"] = median_of(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
  state.counters["bare_ms"] = median_by(bare, &Usage::cpu) * 1000;
  state.counters["shared_ms"] = median_by(captured, &Usage::cpu) * 1000;
  state.counters["bare_wakeups"] = median_by(bare, &Usage::wakeups);
  state.counters["shared_wakeups"] = median_by(captured, &Usage::wakeups);
}
BENCHMARK(BM_SharedAudioCpu)->UseManualTime()->Iterations(bench::iterations(7))->Unit(benchmark::kMillisecond);

}  // namespace
