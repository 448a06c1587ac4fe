// How late a program's sound reaches a listener when it is shared, beside how late the
// sharer's voice reaches them, in one real call: two headless engines through our
// signalling server and the Go test media server on loopback, the sharer on a private
// PulseAudio as the program's start-up makes it (its microphone, its playout and its
// shared sound all on the sound server), the listener with a mixer of its own.
//
// Two programs play bursts of tone (200 ms every 2 s), one second apart: one into the sink
// the sharer shares that program from (the shared path: capture, buffer, pump, the track
// "sistema"), the other into the sink the sharer's microphone hears (the voice path: the
// microphone thread, its processing, the voice track). So the two paths are measured in
// alternating rounds of the same call. For each burst: its onset as the sound server plays
// it (a record of each sink's monitor, the onset's sample placed back from the packet's
// arrival), and its arrival in the listener's mixer on the sharer's shared-sound source or
// voice source (the first loud push after a quiet while, as the mixer's level shows it,
// watched every millisecond).
//
// Counters in ms: p50 and p95 of each path, `over_voice_p50`/`over_voice_p95`, the shared
// path's figure less the voice path's (goal: at most 20 ms), and the listener's last
// average jitter-buffer delay of the shared-sound track, whose minimum the listener keeps at
// 200 ms or more while the voice has none.
//
//   shared_sound_onset_bench [--benchmark_filter=...]  (the load of the machine shows)

#include <benchmark/benchmark.h>
#include <signal.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/thread.h"
#include "src/wasapi/media_glue.h"
#include "testing/call_demo/headless_media.h"
#include "testing/pulse/pulse_server.h"
#include "tests/engine/engine_pair.h"

namespace {

using namespace vokari;
using namespace vokari::testkit;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr std::uint32_t kRate = 48'000;
constexpr auto kPeriod = 2s;
constexpr auto kBurst = 200ms;
// The voice's bursts start this long after the program's.
constexpr auto kVoiceOffset = 1s;
// A burst's onset: the first sample (or mixer push) this loud after this long below kQuiet.
constexpr float kLoud = 0.05f;
constexpr float kQuiet = 0.01f;
constexpr auto kQuietBefore = 300ms;
// An arrival belongs to the latest onset before it if it came within this.
constexpr auto kLongest = 900ms;
// How long the call may take to play the program's first burst, to carry the shared sound
// to the listener, and to pair a first burst of each path after the measured rounds.
constexpr auto kFirstBurstLimit = 30s;
constexpr auto kSharingLimit = 45s;
constexpr auto kExtraLimit = 30s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When a stream of levels turns loud after a quiet while. A level between quiet and loud
// (the first samples of a sine, say) neither ends the quiet nor starts the sound.
class OnsetWatch {
 public:
  // `level` at `at`; whether this is an onset.
  bool loud_after_quiet(float level, Time at) {
    if (level < kQuiet) {
      if (!quiet_) quiet_since_ = at;
      quiet_ = true;
      return false;
    }
    if (level < kLoud) return false;
    const bool onset = quiet_ && at - quiet_since_ >= kQuietBefore;
    quiet_ = false;
    return onset;
  }

 private:
  bool quiet_ = false;
  Time quiet_since_{};
};

// Times of one kind of event, from another thread.
struct Times {
  std::mutex mutex;
  std::vector<Time> at;
  void add(Time t) {
    std::lock_guard lock(mutex);
    at.push_back(t);
  }
  std::vector<Time> take() {
    std::lock_guard lock(mutex);
    return std::exchange(at, {});
  }
};

// Each arrival's delay after the latest onset before it, each onset used once.
std::vector<double> delays(const std::vector<Time>& onsets, const std::vector<Time>& arrivals) {
  std::vector<double> out;
  std::optional<Time> used;
  for (Time a : arrivals) {
    auto it = std::upper_bound(onsets.begin(), onsets.end(), a);
    if (it == onsets.begin()) continue;
    const Time onset = *std::prev(it);
    if (used == onset || a - onset > kLongest) continue;
    used = onset;
    out.push_back(ms(a - onset));
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// A file of 16-bit stereo bursts of `hz` for `pacat`: 200 ms of tone every 2 s, the first
// `offset` into the file, for `length`.
std::string burst_file(const std::string& dir, double hz, Clock::duration offset, Clock::duration length) {
  const std::string path = dir + "/bursts_" + std::to_string(static_cast<int>(hz)) + ".raw";
  const auto frames_of = [](Clock::duration d) {
    return static_cast<std::size_t>(std::chrono::duration<double>(d).count() * kRate);
  };
  const std::size_t period = frames_of(kPeriod), burst = frames_of(kBurst), start = frames_of(offset);
  std::vector<std::int16_t> samples(2 * frames_of(length), 0);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    if (i < start || (i - start) % period >= burst) continue;
    const double t = static_cast<double>((i - start) % period) / kRate;
    const auto v = static_cast<std::int16_t>(16'000 * std::sin(2 * std::numbers::pi * hz * t));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  return path;
}

PulseServer::Player play_file(const std::string& sink, const std::string& file) {
  return PulseServer::Player(spawn_orphan({"pacat", "--playback", "--raw", "--device=" + sink, "--format=s16le",
                                           "--channels=2", "--rate=48000", "--latency-msec=20"},
                                          file),
                             true);
}

// Onsets as the sound server plays them: a record of a sink's monitor on a thread at the
// audio threads' priority; an onset's time is its packet's arrival less the frames after it.
class MonitorOnsets {
 public:
  MonitorOnsets(platform::audio::AudioSystem& system, std::string monitor) {
    thread_ = std::jthread([this, &system, monitor = std::move(monitor)](std::stop_token stop) {
      platform::audio::request_audio_priority();
      platform::audio::StreamFormat format;
      format.name = "referencia";
      auto stream = system.open_capture(monitor, format);
      if (!stream) return;
      opened_ = true;
      OnsetWatch watch;
      while (!stop.stop_requested()) {
        if (!(*stream)->wait(200ms)) continue;
        for (;;) {
          auto packet = (*stream)->next_packet();
          if (!packet || packet->frames == 0) break;
          const Time arrived = Clock::now();
          for (std::size_t i = 0; i < packet->frames && !packet->silent; ++i) {
            const Time at = arrived - std::chrono::nanoseconds((packet->frames - i) * 1'000'000'000ull / kRate);
            if (watch.loud_after_quiet(std::fabs(packet->samples[2 * i]), at)) onsets.add(at);
          }
          (*stream)->release();
        }
      }
    });
  }
  bool opened() const { return opened_; }
  Times onsets;

 private:
  std::atomic<bool> opened_{false};
  std::jthread thread_;
};

// Arrivals in the listener's mixer on the two sources of the sharer, watched every
// millisecond through the mixer's levels (the peak of the last whole block pushed).
class MixerArrivals {
 public:
  MixerArrivals(std::shared_ptr<mixer::Mixer> mixer, std::uint64_t shared_key, std::uint64_t voice_key) {
    thread_ = std::jthread([this, mixer, shared_key, voice_key](std::stop_token stop) {
      OnsetWatch shared_watch, voice_watch;
      while (!stop.stop_requested()) {
        const float shared_level = mixer->level(shared_key), voice_level = mixer->level(voice_key);
        const Time now = Clock::now();
        if (shared_watch.loud_after_quiet(shared_level, now)) shared.add(now);
        if (voice_watch.loud_after_quiet(voice_level, now)) voice.add(now);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  Times shared, voice;

 private:
  std::jthread thread_;
};

// The call: the servers, the sharer on the sound server and a listener.
struct OnsetCall {
  std::optional<PulseServer> pulse;
  std::shared_ptr<platform::audio::AudioSystem> system;
  MediaServerProcess media_server;
  std::unique_ptr<test::ServerSetup> setup;
  boost::asio::thread_pool pool{4};
  rt::SystemClock clock{pool.get_executor()};
  PairedEngine sharer, listener;
  std::shared_ptr<MixerRecording> listener_output = std::make_shared<MixerRecording>();

  ~OnsetCall() { end_pair({&sharer, &listener}); }

  // Empty when the call is up; else what failed.
  std::string start() {
    PulseServer::Options options;
    options.sinks = {{"out", kRate}, {"mic", kRate}};
    pulse.emplace(options);
    if (!pulse->ok()) return "no sound server";
    system = platform::audio::pulse_audio_system();
    if (!media_server.ok()) return "the test media server did not start";
    setup = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server.url(), media_server.secret());
    const std::string folder = pulse->dir() + "/datos";
    std::filesystem::create_directories(folder);
    auto choices = std::make_shared<wasapi::AudioChoices>();
    auto sources = [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
      return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
    };
    start_paired_engine(
        sharer, 1, engine::device_engine_media(system, choices, folder, sources, wasapi::media_processor_factory()),
        *setup, media_server, clock, pool, [&](EngineInputs& in) {
          in.audio_choices = choices;
          in.data_folder = folder;
        });
    // The listener says nothing: only the sharer's sound reaches its mixer.
    engine::EngineMedia quiet = tone_media(0, listener_output);
    quiet.microphone_body = engine::headless_engine_media().microphone_body;
    start_paired_engine(listener, 2, std::move(quiet), *setup, media_server, clock, pool);
    join_pair(sharer, listener);
    const auto row = paired_row(listener, sharer);
    if (!row || !row->in_media_room) return "the listener did not get into the call";
    return {};
  }
};

void BM_SharedSoundOnset(benchmark::State& state) {
  const auto rounds = static_cast<int>(state.range(0));
  std::vector<double> shared_delays, voice_delays;
  double jitter_delay = 0;
  for (auto _ : state) {
    OnsetCall call;
    if (const std::string failed = call.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    // Long enough for the share to start (the waits below), for every round and for the
    // rounds a busy machine may add at the end.
    const auto length = kFirstBurstLimit + kSharingLimit + kExtraLimit + kPeriod * (rounds + 2);
    MonitorOnsets played(*call.system, "out.monitor"), spoken(*call.system, "mic.monitor");
    auto program = play_file("out", burst_file(call.pulse->dir(), 1000, 0s, length));
    call.sharer.send(
        engine::command::SetShareAudio{.mode = engine::SharedAudioMode::OneProgram, .process_id = program.pid()});
    // The voice's bursts fall between the program's: its player starts once the program's
    // first burst has played, and its own first burst comes a second later.
    // Which part is missing when no burst is heard: the record of the sink's monitor, or
    // the program playing into the sink.
    if (!eventually([&] { return played.opened(); }, kFirstBurstLimit)) {
      state.SkipWithError("the record of the program's sink did not open");
      return;
    }
    if (!eventually([&] { return !played.onsets.take().empty(); }, kFirstBurstLimit)) {
      state.SkipWithError(kill(static_cast<pid_t>(program.pid()), 0) == 0
                              ? "the program's bursts were not heard on its sink (the program plays)"
                              : "the program's bursts did not play (the program ended)");
      return;
    }
    auto speaker = play_file("mic", burst_file(call.pulse->dir(), 700, kVoiceOffset, length));
    std::optional<engine::ParticipantRow> row;
    const bool sharing = eventually(
        [&] {
          row = paired_row(call.listener, call.sharer);
          return row && row->sends_shared_audio && row->shared_source != 0 && row->voice_source != 0 &&
                 call.listener.engine->mixer->has_source(row->shared_source) &&
                 call.listener.engine->mixer->has_source(row->voice_source);
        },
        kSharingLimit);
    if (!sharing || !played.opened() || !spoken.opened()) {
      state.SkipWithError(!sharing ? "the shared sound did not reach the listener" : "a monitor did not open");
      return;
    }
    MixerArrivals arrived(call.listener.engine->mixer, row->shared_source, row->voice_source);
    // A first round lets both paths settle (the jitter buffers, the microphone's
    // processing); what came before the measured rounds is dropped.
    std::this_thread::sleep_for(kPeriod);
    (void)played.onsets.take(), (void)spoken.onsets.take(), (void)arrived.shared.take(), (void)arrived.voice.take();
    std::vector<Time> played_at, spoken_at, shared_at, voice_at;
    const auto collect = [&] {
      std::ranges::copy(played.onsets.take(), std::back_inserter(played_at));
      std::ranges::copy(spoken.onsets.take(), std::back_inserter(spoken_at));
      std::ranges::copy(arrived.shared.take(), std::back_inserter(shared_at));
      std::ranges::copy(arrived.voice.take(), std::back_inserter(voice_at));
    };
    std::this_thread::sleep_for(kPeriod * rounds + kLongest);
    collect();
    // On a busy machine a path's first bursts can come too late to pair: further rounds, a
    // period at a time, until each path has one (the files play that long).
    const Time give_up = Clock::now() + kExtraLimit;
    while ((delays(played_at, shared_at).empty() || delays(spoken_at, voice_at).empty()) && Clock::now() < give_up) {
      std::this_thread::sleep_for(kPeriod);
      collect();
    }
    auto s = delays(played_at, shared_at);
    auto v = delays(spoken_at, voice_at);
    if (const auto now = paired_row(call.listener, call.sharer); now && now->shared_audio_figures)
      jitter_delay = now->shared_audio_figures->jitter_delay_ms;
    shared_delays.insert(shared_delays.end(), s.begin(), s.end());
    voice_delays.insert(voice_delays.end(), v.begin(), v.end());
    if (shared_delays.empty() || voice_delays.empty()) {
      state.SkipWithError(shared_delays.empty() ? "no shared burst arrived" : "no spoken burst arrived");
      return;
    }
    state.SetIterationTime(percentile(shared_delays, 0.5) / 1000);
  }
  const double shared_p50 = percentile(shared_delays, 0.5), shared_p95 = percentile(shared_delays, 0.95);
  const double voice_p50 = percentile(voice_delays, 0.5), voice_p95 = percentile(voice_delays, 0.95);
  state.counters["shared_p50_ms"] = shared_p50;
  state.counters["shared_p95_ms"] = shared_p95;
  state.counters["voice_p50_ms"] = voice_p50;
  state.counters["voice_p95_ms"] = voice_p95;
  state.counters["over_voice_p50"] = shared_p50 - voice_p50;
  state.counters["over_voice_p95"] = shared_p95 - voice_p95;
  state.counters["shared_jitter_buffer_ms"] = jitter_delay;
  state.counters["shared_n"] = static_cast<double>(shared_delays.size());
  state.counters["voice_n"] = static_cast<double>(voice_delays.size());
}
BENCHMARK(BM_SharedSoundOnset)
    ->Arg(bench::arg(30, 2))
    ->ArgName("rounds")
    ->Iterations(vokari::bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
