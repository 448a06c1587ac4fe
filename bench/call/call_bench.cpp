// A call of two headless engines (Ana hosts and speaks, Beto is admitted and listens) over
// our signalling server and the Go test media server on loopback, end-to-end encrypted, as
// every call of the program runs it; only the sound devices are stand-ins (Ana's
// microphone pushes 10 ms frames of a tone, Beto's playout mixes 10 ms every 10 ms).
//
// BM_MouthToEar: Ana's microphone speaks a 1 kHz tone for 200 ms once a second. For each
// onset, in the same run: when it reaches a sink on the media library's remote track of a
// third member of the media room (the library's own path: nothing of ours after
// decoding), when it entered Beto's mixer (its output time less the time it waited in the
// mixer's buffer) and when Beto's playout puts it out (the ear). Counters in ms: p50 and
// p95 of each, from the moment the microphone delivered the onset's frame.
//
// BM_AdmitToFirstSound: from Ana's admission of a knocking Beto to the first audible sample
// of Ana's steady tone at Beto's output, with the stages: Beto in the call (the media
// token arrived with the admission), Ana present in Beto's media room (connect and her
// tracks seen), first samples in Beto's mixer (subscription and decoding), audible
// (priming of the mixer's buffer).
//
// BM_ChatLine: Ana sends chat lines at 50 a second to Beto; the processor time of the
// process per line and side (both engines live in it, so half of the whole), less what the
// same process spends in as long a quiet while, beside the sealing and opening of the same
// line (signature, encryption, decryption, verification) in the same run, and the thread
// switches per line (each hand-over to a sleeping thread costs one, so this counts wake-ups).
// `formatted:1` installs a sink that shows nothing, so the media library formats every
// line it logs (verbose ones included), as it did before its sink followed the level.
//
// BM_FileTransfer: Ana offers Beto a file of `mib` MiB, Beto accepts it (the command the
// offer's banner gives) and the chunks go through the media room to his downloads folder;
// the rate of the file's bytes from his acceptance to his row saying it was received. In
// the same iteration, beside it: as many chunks from one engine to another through the same
// test media server, raw (no call, no encryption, no file: the relay's own rate) on engines
// that each publish a silent voice track as the call's do (`relay`), the same on engines
// that carry data only (`relay_no_media`), and over the bare data channel on loopback.
// `ratio` is the file's rate to the relay's, `ratio_no_media` to the data-only relay's,
// `relay_to_bare` the relay's to the bare channel's (medians of the iterations' ratios;
// `ratio_min` and `ratio_max` show their spread). `finish_ms`: of the file's time, the
// part after its last chunk was written (the check, flush and naming of the whole file).
//
// BM_ChatBesideACrawlingFile: Beto reaches the media server only through its shaped relay
// (/ice_relay, /impair), whose link both ways is `link`: 0 10 % loss, 1 150 +- 30 ms, 2 a
// 500 kbit/s cap, 3 10 % loss and 150 +- 30 ms. With `file:1` Ana sends him a 1 MiB file,
// which crawls over it; from his first chunk on, a line of chat goes each way every 200 ms.
// Counters in ms, from the command to the line in the other's chat: p50, p95 and max of
// the lines to the file's receiver (`to_`) and from him (`from_`); `over_2s` is how many
// lines took longer than 2 s (the goal: none); `file_kB/s` the file's pace at Beto while
// the lines went. A first line each way goes before the link turns poor.
// `file:0` is the same link without the file: what the link itself costs a line (a lost
// datagram waits for its retransmission, and the lines behind it in the reliable channel
// wait with it).
//
//   bench_call [--benchmark_filter=...]  (the load of the machine shows in the figures)

#include <benchmark/benchmark.h>
#include <rtc_base/logging.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/smoke.h"
#include "bench/call/engines_relay.h"
#include "bench/rtc/relay_throughput.h"
#include "media/audio/audio_stream.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/admission.h"
#include "src/engine/engine_loop.h"
#include "src/engine/file_transfer.h"
#include "src/engine/media_room.h"
#include "src/engine/media_tasks.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "src/proto/keys.h"
#include "src/proto/sealed.h"
#include "src/wasapi/media_glue.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/loopback.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/media_server_process.h"
#include "utils/async/spawn.h"
#include "utils/net/wss_address.h"

namespace {

using namespace vokari;
using namespace vokari::engine;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr double kToneHz = 1000;
constexpr int kBurstFrames = 20;    // 200 ms of tone ...
constexpr int kPeriodFrames = 100;  // ... once a second
constexpr auto kQuietBeforeOnset = 300ms;
constexpr float kLoud = 0.06f;  // the tone is at 0.24 of full scale

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Onsets of the tone in a stream of blocks of samples: a block where the tone is there
// (by its energy at its frequency, so that a chime or noise is not taken for it) after a
// quiet while; the onset is its first loud sample, looked for from the block before on.
class OnsetDetector {
 public:
  // One block of mono samples in -1 .. 1, the first at `start`, `spacing` apart (zero: all
  // available at `start`). The onset's time, if one is in it.
  std::optional<Time> feed(const std::vector<float>& samples, Time start, Clock::duration spacing) {
    std::optional<Time> onset;
    const bool tone = amplitude_at(samples, kToneHz) > kLoud / 2;
    if (tone && (!last_tone_ || start - *last_tone_ > kQuietBeforeOnset)) {
      for (std::size_t i = 0; i < previous_.size() && !onset; ++i)
        if (std::abs(previous_[i]) >= kLoud) onset = previous_start_ + spacing * static_cast<Clock::rep>(i);
      for (std::size_t i = 0; i < samples.size() && !onset; ++i)
        if (std::abs(samples[i]) >= kLoud) onset = start + spacing * static_cast<Clock::rep>(i);
      if (!onset) onset = start;
    }
    if (tone) last_tone_ = start;
    previous_ = samples;
    previous_start_ = start;
    return onset;
  }

 private:
  static double amplitude_at(const std::vector<float>& x, double hz) {
    if (x.empty()) return 0;
    const double w = 2 * M_PI * hz / 48'000;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
      const double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(x.size());
  }

  std::optional<Time> last_tone_;
  std::vector<float> previous_;
  Time previous_start_{};
};

// Times of one kind of event, from several threads.
struct Times {
  std::mutex mutex;
  std::vector<Time> at;
  std::vector<double> extra;  // per event, where a stage has one (the mixer's wait, ms)
  void add(Time t, double x = 0) {
    std::lock_guard lock(mutex);
    at.push_back(t);
    extra.push_back(x);
  }
  void clear() {
    std::lock_guard lock(mutex);
    at.clear();
    extra.clear();
  }
  std::pair<std::vector<Time>, std::vector<double>> take() {
    std::lock_guard lock(mutex);
    return {at, extra};
  }
};

struct Percentiles {
  double p50 = 0, p95 = 0;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * v.size())) - 1)];
  };
  return {at(0.5), at(0.95), v.size()};
}

// The delay of each onset after the latest mouth time before it (none later than 950 ms).
std::vector<double> delays(const std::vector<Time>& mouth, const std::vector<Time>& onsets,
                           const std::vector<double>& less = {}) {
  std::vector<double> out;
  for (std::size_t i = 0; i < onsets.size(); ++i) {
    const Time t = onsets[i] - std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(i < less.size() ? less[i] : 0));
    auto it = std::upper_bound(mouth.begin(), mouth.end(), t);
    if (it == mouth.begin()) continue;
    const double d = ms(t - *std::prev(it));
    if (d < 950) out.push_back(d);
  }
  return out;
}

struct Person {
  std::string name;
  proto::Identity identity = proto::generate_identity();
  PersonKey key{};
  SharedCallHandle shared;
  std::shared_ptr<mixer::Mixer> mixer = std::make_shared<mixer::Mixer>();
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallCommand> commands;
  rt::JoinHandle<void> loop;

  SharedCallState state() const { return *shared->lock(); }
  void send(CallCommand c) const {
    if (!commands.send(std::move(c))) throw std::runtime_error(name + ": the engine takes no more commands");
  }
  std::optional<ParticipantRow> row_of(const PersonKey& other) const {
    for (const auto& r : state().participants)
      if (r.key == other) return r;
    return std::nullopt;
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}
void require(const std::string& step, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  if (!wait_until(done, limit)) throw std::runtime_error("no " + step + " in time");
}

// The servers, the runtime and the two people; what Ana says and what Beto hears.
class Call {
 public:
  enum class Voice { Bursts, Steady, Silent };
  // How Ana speaks: once a second, all the time, or not at all.
  explicit Call(Voice voice) : voice_(voice) {
    if (!media_server_.ok()) throw std::runtime_error("the test media server did not start");
    const auto cert = ca_.issue_server({"localhost"}, {"127.0.0.1"});
    testkit::SignalServerOptions options;
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    options.media_url = media_server_.url();
    options.media_secret = media_server_.secret();
    options.open_label = std::string(testkit::kOpenRoomLabel);
    auto server = testkit::SignalServer::start(std::move(options));
    if (!server) throw std::runtime_error("signalling server: " + server.error());
    signal_server_ = std::move(*server);
    auto tls = SignallingTls::create({ca_.cert_pem()});
    if (!tls) throw std::runtime_error("signalling authority refused");
    tls_ = *tls;
    address_ = "wss://localhost:" + std::to_string(signal_server_->port()) + "/ws";
    start(ana, "Ana", true);
    start(beto, "Beto", false);
  }

  ~Call() {
    listener_stop_ = true;
    if (listener_thread_.joinable()) listener_thread_.join();
    if (listener_room_) (void)block(room::room_close(listener_room_->room));
    for (Person* p : {&ana, &beto})
      if (p->engine) (void)p->commands.send(command::HangUp{});
    for (Person* p : {&ana, &beto})
      if (p->engine) wait_until([&] { return p->state().phase == CallPhase::Idle; }, 20s);
    for (Person* p : {&ana, &beto}) p->commands.reset();
    for (Person* p : {&ana, &beto})
      if (p->engine) wait_until([&] { return p->loop.finished(); }, 20s);
    audio_stop_->store(true);
    for (Person* p : {&ana, &beto}) p->engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(files_, ignored);
  }

  testkit::MediaServerProcess& media_server() { return media_server_; }
  // A folder of this call's own for files, removed with the call; each person's downloads
  // are under it.
  const std::filesystem::path& files() const { return files_; }

  // Ana opens a room and Beto knocks.
  void knock() {
    ana.send(command::OpenRoom{.name = "Ana"});
    require("room", [&] { return ana.state().phase == CallPhase::InCall; });
    beto.send(command::JoinLink{.link = ana.state().invite_link, .name = "Beto"});
    require("knock", [&] { return !ana.state().knocking.empty(); });
  }
  void admit() { ana.send(command::AdmitPerson{.person = beto.key}); }
  void in_media_room() {
    require("media room", [&] {
      const auto a = ana.row_of(beto.key), b = beto.row_of(ana.key);
      return a && b && a->in_media_room && b->in_media_room;
    });
  }
  // Beto knocks, Ana admits him, and both are in the media room.
  void admitted() {
    knock();
    admit();
    in_media_room();
  }

  // A third member of the media room with the room's key, listening to Ana on the media
  // library's own sink.
  void listen() {
    const auto address = net::parse_wss_address(address_);
    const proto::LinkHosts hosts{.signalling_host = address ? address->host_header : "", .second_host = ""};
    const auto link = proto::parse_invite_link(ana.state().invite_link, hosts);
    if (!link) throw std::runtime_error("bad invitation link");
    const proto::RoomKeys keys = proto::derive_room_keys(link->secret);
    std::string room_name;
    for (std::uint8_t b : keys.room_id) {
      room_name += "0123456789abcdef"[b >> 4];
      room_name += "0123456789abcdef"[b & 15];
    }
    auto joined = block(connect_media_room(keys.media_key, media_server_.url(),
                                           media_server_.mint(room_name, testkit::random_hex(64)), join_setup()));
    if (!joined) throw std::runtime_error("listener: " + joined.error().detail);
    listener_room_ = joined->room;
    const std::string speaker = identity_of(ana.key);
    std::optional<room::RemoteAudioTrack> track;
    require("Ana's voice at the listener", [&] {
      while (auto next = joined->events->receiver.try_take()) {
        if (!*next) return false;
        const auto* e = std::get_if<room::event::TrackSubscribed>(&**next);
        if (!e || e->participant.identity() != speaker) continue;
        if (const auto* audio = std::get_if<room::RemoteAudioTrack>(&e->track)) track = *audio;
      }
      return track.has_value();
    });
    listener_thread_ = std::thread([this, rtc = track->rtc_track()] {
      media::NativeAudioStream stream(rtc, 48'000, 1, std::nullopt);
      OnsetDetector onsets;
      while (!listener_stop_) {
        auto frame = stream.wait_next(100ms);
        if (!frame) continue;
        const Time now = Clock::now();
        std::vector<float> mono(frame->data.size());
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(frame->data[i]) / 32768.f;
        if (auto t = onsets.feed(mono, now, Clock::duration::zero())) sink.add(*t);
      }
      stream.close();
    });
  }

  std::uint64_t voice_key() {
    const auto row = beto.row_of(ana.key);
    return row ? row->voice_source : 0;
  }

  Person ana, beto;
  Times mouth, sink, ear;  // ear.extra: the mixer's wait (ms)
  std::atomic<std::uint64_t> beto_voice_key{0};

 private:
  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(
        pool_, [a = std::move(a)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
        asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result in time");
    return *f.get();
  }

  MediaJoinSetup join_setup() {
    return [this](room::RoomOptions& o, rtc_engine::SessionEnvironment& env) {
      o.rtc_configuration = media::testkit::host_only_config();
      env.signal.extra_ca_pem = {media_server_.ca_pem()};
    };
  }

  EngineMedia media(bool speaks) {
    EngineMedia m = headless_engine_media();
    m.make_audio_source = [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
      return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
    };
    if (speaks && voice_ != Voice::Silent) {
      m.microphone_body = [this](wasapi::MicContext context) {
        std::vector<std::int16_t> frame(480);
        std::uint64_t n = 0, t = 0;
        auto next = Clock::now();
        while (!context.stop->load()) {
          const bool bursts = voice_ == Voice::Bursts;
          const bool tone = !bursts || n % kPeriodFrames < kBurstFrames;
          for (auto& s : frame)
            s = tone ? static_cast<std::int16_t>(8000 *
                                                 std::sin(2 * M_PI * kToneHz * static_cast<double>(t++) / 48000.0))
                     : 0;
          if (bursts && n % kPeriodFrames == 0) mouth.add(Clock::now());
          if (context.voice) (void)context.voice->deliver(frame);
          ++n;
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
      };
    } else if (!speaks) {
      m.start_audio_threads = [this](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<mixer::Mixer> mixer) {
        wasapi::AudioThreads threads;
        threads.playout = std::jthread([this, stop, mixer, all = audio_stop_] {
          std::vector<float> block(960), left(480);
          OnsetDetector onsets;
          auto next = Clock::now();
          while (!stop->load() && !all->load()) {
            const Time now = Clock::now();
            mixer->mix(block);
            for (std::size_t i = 0; i < left.size(); ++i) left[i] = block[2 * i];
            if (auto t = onsets.feed(left, now, std::chrono::nanoseconds(1'000'000'000 / 48'000))) {
              const std::uint64_t key = beto_voice_key.load();
              ear.add(*t, key ? mixer->source_stats(key).buffered_ms : 0);
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        });
        return threads;
      };
    }
    return m;
  }

  void start(Person& p, std::string name, bool speaks) {
    p.name = std::move(name);
    p.key = p.identity.public_key();
    p.shared = std::make_shared<SharedCall>(SharedCallState::initial(p.key));
    EngineInputs in = testkit::test_engine_inputs(p.identity, address_, p.shared, tls_, media(speaks));
    in.mixer = p.mixer;
    p.engine = std::make_unique<CallEngine>(std::move(in), clock_);
    p.engine->media_room.join_setup = join_setup();
    p.engine->files.downloads_folder = files_ / p.name / "Descargas";
    auto [tx, rx] = rt::make_queue<CallCommand>();
    p.commands = std::move(tx);
    p.loop = rt::spawn(pool_.get_executor(), engine_loop(*p.engine, std::move(rx), LoopOptions{}), "motor");
  }

  Voice voice_;
  std::filesystem::path files_ = std::filesystem::temp_directory_path() / ("vokari-bench-" + testkit::random_hex(12));
  testkit::MediaServerProcess media_server_;
  testkit::TestCa ca_;
  std::unique_ptr<testkit::SignalServer> signal_server_;
  std::shared_ptr<SignallingTls> tls_;
  std::string address_;
  std::shared_ptr<std::atomic<bool>> audio_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::SystemClock> clock_holder_;
  asio::thread_pool pool_{4};
  rt::SystemClock& clock_ = clock_holder_.emplace(pool_.get_executor());
  std::shared_ptr<MediaRoomHandle> listener_room_;
  std::atomic<bool> listener_stop_{false};
  std::thread listener_thread_;
};

void BM_MouthToEar(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Call call(Call::Voice::Bursts);
      call.admitted();
      call.listen();
      require("Ana's voice key at Beto", [&] { return call.voice_key() != 0; });
      call.beto_voice_key = call.voice_key();
      // The first onsets include the start of everything: measured from the fifth second.
      std::this_thread::sleep_for(5s);
      for (Times* t : {&call.mouth, &call.sink, &call.ear}) t->clear();
      std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
      const auto [mouth, unused] = call.mouth.take();
      const auto [sink, none] = call.sink.take();
      const auto [ear, waits] = call.ear.take();
      const Percentiles s = percentiles(delays(mouth, sink));
      const Percentiles e = percentiles(delays(mouth, ear));
      const Percentiles in = percentiles(delays(mouth, ear, waits));
      const Percentiles w = percentiles(waits);
      state.SetIterationTime(e.p50 / 1000);
      state.counters["sink_p50_ms"] = s.p50;
      state.counters["sink_p95_ms"] = s.p95;
      state.counters["mixer_in_p50_ms"] = in.p50;
      state.counters["mixer_in_p95_ms"] = in.p95;
      state.counters["ear_p50_ms"] = e.p50;
      state.counters["ear_p95_ms"] = e.p95;
      state.counters["mixer_wait_p50_ms"] = w.p50;
      state.counters["ear_minus_sink_p50_ms"] = e.p50 - s.p50;
      state.counters["ear_minus_sink_p95_ms"] = e.p95 - s.p95;
      state.counters["onsets"] = static_cast<double>(std::min(s.n, e.n));
      state.counters["bursts"] = static_cast<double>(mouth.size());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_MouthToEar)
    ->Arg(vokari::bench::arg(30, 3))
    ->ArgName("seconds")
    ->Iterations(vokari::bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AdmitToFirstSound(benchmark::State& state) {
  std::vector<double> token, connect, subscribed, audible;
  for (auto _ : state) {
    try {
      Call call(Call::Voice::Steady);
      call.knock();
      const Time admitted = Clock::now();
      call.admit();
      std::optional<Time> in_call, in_room, first_in;
      require("first sound", [&] {
        const Time now = Clock::now();
        if (!in_call && call.beto.state().phase == CallPhase::InCall) in_call = now;
        const auto row = call.beto.row_of(call.ana.key);
        if (!in_room && row && row->in_media_room) in_room = now;
        if (row && row->voice_source && !first_in && call.beto.mixer->source_stats(row->voice_source).buffered_ms > 0)
          first_in = now;
        std::lock_guard lock(call.ear.mutex);
        return !call.ear.at.empty();
      });
      const Time heard = call.ear.take().first.front();
      state.SetIterationTime(std::chrono::duration<double>(heard - admitted).count());
      token.push_back(in_call ? ms(*in_call - admitted) : NAN);
      connect.push_back(in_room ? ms(*in_room - admitted) : NAN);
      subscribed.push_back(first_in ? ms(*first_in - admitted) : NAN);
      audible.push_back(ms(heard - admitted));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["in_call_p50_ms"] = percentiles(token).p50;
  state.counters["in_media_room_p50_ms"] = percentiles(connect).p50;
  state.counters["first_in_mixer_p50_ms"] = percentiles(subscribed).p50;
  state.counters["audible_p50_ms"] = percentiles(audible).p50;
  state.counters["audible_p95_ms"] = percentiles(audible).p95;
}
BENCHMARK(BM_AdmitToFirstSound)
    ->Iterations(vokari::bench::iterations(7))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The processor time of the whole process so far, in ms.
double process_cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The times a thread of the process gave up the processor so far (waiting, or pushed off).
double process_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// A sink that shows nothing, installed as the product's own used to be while its lines
// were not shown: the media library then formats each of its lines, however verbose.
// It counts the lines it is handed (all of them: it takes every level).
class UnseenLibraryLines final : public ::rtc::LogSink {
 public:
  UnseenLibraryLines() { ::rtc::LogMessage::AddLogToStream(this, ::rtc::LS_VERBOSE); }
  ~UnseenLibraryLines() override { ::rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string&) override { lines.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> lines{0};
};

void BM_ChatLine(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::optional<UnseenLibraryLines> unseen;
  if (state.range(1) != 0) unseen.emplace();
  const std::string text = "Hola, Beto: esta es una línea de chat de unas sesenta letras.";
  for (auto _ : state) {
    try {
      Call call(Call::Voice::Silent);
      call.admitted();
      std::this_thread::sleep_for(3s);  // the joins' own work settles

      // A quiet while as long as the lines take.
      const auto period = 20ms;
      const auto span = period * static_cast<int>(lines);
      auto library_lines = [&] { return unseen ? static_cast<double>(unseen->lines.load()) : 0.0; };
      const double quiet_lines_from = library_lines();
      const double quiet_from = process_cpu_ms();
      const double quiet_switches_from = process_switches();
      std::this_thread::sleep_for(span);
      const double quiet_lines = library_lines() - quiet_lines_from;
      const double quiet = process_cpu_ms() - quiet_from;
      const double quiet_switches = process_switches() - quiet_switches_from;

      const std::size_t before = call.beto.state().chat.size();
      const double lines_from = library_lines();
      const double from = process_cpu_ms();
      const double switches_from = process_switches();
      auto next = Clock::now();
      for (std::size_t i = 0; i < lines; ++i) {
        call.ana.send(command::SendChat{.text = text});
        next += period;
        std::this_thread::sleep_until(next);
      }
      require("every line at Beto", [&] { return call.beto.state().chat.size() >= before + lines; });
      const double busy = process_cpu_ms() - from;
      const double switches = process_switches() - switches_from;
      const double busy_lines = library_lines() - lines_from;
      const double per_side = (busy - quiet) / static_cast<double>(lines) / 2;

      // Sealing and opening the same line, alone.
      const proto::RoomKeys keys = proto::derive_room_keys(proto::RoomSecret{1});
      const proto::Identity sender = proto::identity_from_seed(proto::Key32{2});
      const proto::Identity receiver = proto::identity_from_seed(proto::Key32{3});
      constexpr int kRounds = 400;
      const double crypto_from = process_cpu_ms();
      for (int i = 0; i < kRounds; ++i) {
        auto sealed = proto::seal_message(keys, sender, proto::PublicKey{}, static_cast<std::uint64_t>(i) + 1,
                                          1'700'000'000, proto::RoomPayload{proto::Control{proto::Chat{.text = text}}});
        proto::ReplayTable table;
        auto opened = proto::open_sealed(keys, receiver.public_key(), 1'700'000'000, table, *sealed);
        benchmark::DoNotOptimize(opened);
      }
      const double seal_open = (process_cpu_ms() - crypto_from) / kRounds;

      state.SetIterationTime(per_side / 1000);
      state.counters["cpu_per_line_per_side_ms"] = per_side;
      state.counters["seal_and_open_ms"] = seal_open;
      state.counters["ratio"] = per_side / seal_open;
      state.counters["switches_per_line"] = (switches - quiet_switches) / static_cast<double>(lines);
      state.counters["quiet_cpu_ms_per_s"] = quiet / std::chrono::duration<double>(span).count();
      if (unseen) state.counters["library_lines_per_line"] = (busy_lines - quiet_lines) / static_cast<double>(lines);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
// One verbose line of the media library's logging, of the kind its transport writes per
// packet, with a sink that shows nothing installed (`sink:1`, formatted and dropped) and
// with none (`sink:0`, what the product does while debug lines are hidden).
void BM_LibraryVerboseLine(benchmark::State& state) {
  std::optional<UnseenLibraryLines> unseen;
  if (state.range(0) != 0) unseen.emplace();
  std::uint32_t tsn = 0;
  for (auto _ : state) {
    ++tsn;
    RTC_LOG(LS_VERBOSE) << "Received DATA, tsn=" << tsn << ", stream_id=1, ssn=" << tsn / 2 << ", ppid=53, length=212";
  }
}
BENCHMARK(BM_LibraryVerboseLine)->ArgName("sink")->Arg(1)->Arg(0)->Apply(vokari::bench::default_time);

// `formatted:1` runs with the library formatting its unseen lines (as before the sink
// followed the level); the two alternate to be compared in one run.
BENCHMARK(BM_ChatLine)
    ->ArgNames({"lines", "formatted"})
    ->Args({vokari::bench::arg(250, 25), 1})
    ->Args({vokari::bench::arg(250, 25), 0})
    ->Args({vokari::bench::arg(250, 25), 1})
    ->Args({vokari::bench::arg(250, 25), 0})
    ->Iterations(vokari::bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The state and bytes of a person's incoming row for `id` (empty while there is none).
std::pair<std::string, std::uint64_t> incoming_row(const Person& p, std::uint32_t id) {
  auto guard = p.shared->lock();
  for (const auto& t : guard->transfers)
    if (t.transfer_id == id && !t.outgoing) return {t.state, t.bytes_done};
  return {};
}

double median(std::vector<double> v) { return v.empty() ? NAN : percentiles(std::move(v)).p50; }

void BM_FileTransfer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const int chunks = static_cast<int>((size + kFileChunkBytes - 1) / kFileChunkBytes);
  std::vector<double> file_rates, relay_rates, no_media_rates, bare_rates, ratios, no_media_ratios, relay_to_bare,
      finish_ms;
  for (auto _ : state) {
    try {
      Call call(Call::Voice::Silent);
      call.admitted();
      std::this_thread::sleep_for(2s);  // the joins' own work settles

      // The bare channel and the relay, each warmed up first (the publisher's transport of
      // a fresh engine connects on its first packet) and then timed as the file is.
      constexpr int kWarmUp = 16;
      auto seconds_of = [](auto& path, int n) {
        const Time from = Clock::now();
        if (!path.send(n)) throw std::runtime_error("not all chunks went through");
        return std::chrono::duration<double>(Clock::now() - from).count();
      };
      double bare = 0;
      {
        bench::BareChannel channel;
        if (!channel.error().empty()) throw std::runtime_error(channel.error());
        (void)seconds_of(channel, kWarmUp);
        bare = bench::relay_rate(chunks, seconds_of(channel, chunks));
      }
      // Each relay runs before and after the file, in a room of its own on the same server;
      // its rate is that of both runs together, so a change of the machine's load during the
      // iteration weighs on all figures alike.
      bench::EnginesRelay engines(call.media_server(), /*voice=*/true);
      if (!engines.error().empty()) throw std::runtime_error(engines.error());
      bench::EnginesRelay data_only(call.media_server(), /*voice=*/false);
      if (!data_only.error().empty()) throw std::runtime_error(data_only.error());
      (void)seconds_of(engines, kWarmUp);
      (void)seconds_of(data_only, kWarmUp);
      // The two relays take turns at going first, so that neither always runs on the
      // heels of the other.
      const bool voiced_first = file_rates.size() % 2 == 0;
      double relay_seconds = 0, data_only_seconds = 0;
      auto both_relays = [&] {
        if (voiced_first) relay_seconds += seconds_of(engines, chunks);
        data_only_seconds += seconds_of(data_only, chunks);
        if (!voiced_first) relay_seconds += seconds_of(engines, chunks);
      };
      both_relays();

      std::filesystem::create_directories(call.files());
      const std::filesystem::path file = call.files() / "informe.bin";
      {
        std::string bytes(size, '\0');
        std::mt19937_64 random(size);
        for (auto& c : bytes) c = static_cast<char>(random());
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      call.ana.send(command::SendFile{.path = file});
      require("the offer at Beto", [&] { return !call.beto.state().file_offers.empty(); });
      const std::uint32_t id = call.beto.state().file_offers.front().transfer_id;
      const Time accepted = Clock::now();
      call.beto.send(command::AnswerFileOffer{.person = call.ana.key, .transfer_id = id, .accept = true});
      std::string done;
      std::optional<Time> last_chunk;
      require(
          "the whole file at Beto",
          [&] {
            std::uint64_t bytes = 0;
            std::tie(done, bytes) = incoming_row(call.beto, id);
            if (!last_chunk && bytes >= size) last_chunk = Clock::now();
            return !done.empty() && done != kTransferReceiving;
          },
          120s);
      const Time finished = Clock::now();
      const double seconds = std::chrono::duration<double>(finished - accepted).count();
      // Checking, flushing and naming the complete file, after its last chunk was written.
      finish_ms.push_back(last_chunk ? ms(finished - *last_chunk) : 0);
      if (done != kTransferReceived) throw std::runtime_error("the file ended as: " + done);
      const double rate = static_cast<double>(size) / seconds;
      both_relays();
      const double relay = bench::relay_rate(2.0 * chunks, relay_seconds);
      const double no_media = bench::relay_rate(2.0 * chunks, data_only_seconds);

      state.SetIterationTime(seconds);
      file_rates.push_back(rate * 8 / 1e6);
      relay_rates.push_back(relay * 8 / 1e6);
      no_media_rates.push_back(no_media * 8 / 1e6);
      no_media_ratios.push_back(rate / no_media);
      bare_rates.push_back(bare * 8 / 1e6);
      ratios.push_back(rate / relay);
      relay_to_bare.push_back(relay / bare);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["file_Mbit/s"] = median(file_rates);
  state.counters["relay_Mbit/s"] = median(relay_rates);
  state.counters["relay_no_media_Mbit/s"] = median(no_media_rates);
  state.counters["bare_Mbit/s"] = median(bare_rates);
  state.counters["ratio"] = median(ratios);
  if (!ratios.empty()) {
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  state.counters["ratio_no_media"] = median(no_media_ratios);
  state.counters["relay_to_bare"] = median(relay_to_bare);
  state.counters["finish_ms"] = median(finish_ms);
}
BENCHMARK(BM_FileTransfer)
    ->Arg(vokari::bench::arg(7, 1))
    ->Arg(vokari::bench::arg(16, 1))
    ->ArgName("mib")
    ->Iterations(vokari::bench::iterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The chat line `text` in `p`'s chat, written by the other.
bool has_line(const Person& p, const std::string& text) {
  auto guard = p.shared->lock();
  for (const auto& entry : guard->chat)
    if (!entry.mine && entry.text == text) return true;
  return false;
}

void BM_ChatBesideACrawlingFile(benchmark::State& state) {
  const nlohmann::json links[] = {
      {{"loss", 0.10}},
      {{"delay_ms", 150}, {"jitter_ms", 30}},
      {{"rate_kbps", 500}},
      {{"loss", 0.10}, {"delay_ms", 150}, {"jitter_ms", 30}},
  };
  const nlohmann::json link = links[state.range(0)];
  const bool with_file = state.range(1) != 0;
  const int each_way = static_cast<int>(state.range(2));
  std::vector<double> to, from;
  double file_rate = 0;
  for (auto _ : state) {
    try {
      Call call(Call::Voice::Silent);
      const std::string beto = identity_of(call.beto.key);
      call.media_server().post("/ice_relay", {{"identity", beto}, {"enabled", true}});
      call.admitted();
      // A first line each way on the clean link: a person's first data in the room brings
      // up his sending connection (negotiation, handshakes), which is not the chat's wait.
      call.ana.send(command::SendChat{.text = "hola"});
      call.beto.send(command::SendChat{.text = "hola"});
      require("the first lines", [&] { return has_line(call.ana, "hola") && has_line(call.beto, "hola"); });
      std::this_thread::sleep_for(2s);  // the joins' own work settles
      nlohmann::json shape = link;
      shape["identity"] = beto;
      shape["direction"] = "";
      call.media_server().post("/impair", shape);

      std::uint32_t id = 0;
      if (with_file) {
        std::filesystem::create_directories(call.files());
        const std::filesystem::path file = call.files() / "grande.bin";
        {
          std::string bytes(1 << 20, '\0');
          std::mt19937_64 random(7);
          for (auto& c : bytes) c = static_cast<char>(random());
          std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        call.ana.send(command::SendFile{.path = file});
        require(
            "the offer at Beto", [&] { return !call.beto.state().file_offers.empty(); }, 60s);
        id = call.beto.state().file_offers.front().transfer_id;
        call.beto.send(command::AnswerFileOffer{.person = call.ana.key, .transfer_id = id, .accept = true});
        require(
            "the first chunk at Beto", [&] { return incoming_row(call.beto, id).second > 0; }, 60s);
      }
      const auto file_bytes = [&] { return with_file ? incoming_row(call.beto, id).second : 0; };

      struct Line {
        std::string text;
        Time sent;
        std::optional<Time> arrived;
        bool to_beto;
      };
      std::vector<Line> lines;
      const auto look = [&] {
        const Time now = Clock::now();
        for (auto& l : lines)
          if (!l.arrived && has_line(l.to_beto ? call.beto : call.ana, l.text)) l.arrived = now;
      };
      const std::uint64_t bytes_from = file_bytes();
      const Time started = Clock::now();
      for (int i = 0; i < each_way; ++i) {
        for (bool to_beto : {true, false}) {
          lines.push_back(Line{(to_beto ? "a" : "b") + std::to_string(i), Clock::now(), std::nullopt, to_beto});
          (to_beto ? call.ana : call.beto).send(command::SendChat{.text = lines.back().text});
        }
        for (const Time next = Clock::now() + 200ms; Clock::now() < next; std::this_thread::sleep_for(2ms)) look();
      }
      require(
          "every line",
          [&] {
            look();
            return std::all_of(lines.begin(), lines.end(), [](const Line& l) { return l.arrived.has_value(); });
          },
          60s);
      file_rate = static_cast<double>(file_bytes() - bytes_from) / 1000 /
                  std::chrono::duration<double>(Clock::now() - started).count();
      for (const auto& l : lines) (l.to_beto ? to : from).push_back(ms(*l.arrived - l.sent));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const auto max_of = [](const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
  };
  const Percentiles t = percentiles(to), f = percentiles(from);
  state.SetIterationTime(std::max(t.p50, f.p50) / 1000);
  state.counters["to_p50_ms"] = t.p50;
  state.counters["to_p95_ms"] = t.p95;
  state.counters["to_max_ms"] = max_of(to);
  state.counters["from_p50_ms"] = f.p50;
  state.counters["from_p95_ms"] = f.p95;
  state.counters["from_max_ms"] = max_of(from);
  state.counters["over_2s"] =
      static_cast<double>(std::count_if(to.begin(), to.end(), [](double d) { return d > 2000; }) +
                          std::count_if(from.begin(), from.end(), [](double d) { return d > 2000; }));
  if (with_file) state.counters["file_kB/s"] = file_rate;
}
// Each poor link with the file and without it (what the link alone costs a line), side by
// side; each iteration a call of its own.
BENCHMARK(BM_ChatBesideACrawlingFile)
    ->ArgNames({"link", "file", "lines"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}, {vokari::bench::arg(25, 2)}})
    ->Iterations(vokari::bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
