// Calls with sound: headless engines in one process, admitted through the test signalling
// server, join the Go test media server on loopback with end-to-end encryption. Each
// engine's microphone thread plays its own tone into the voice source, and a test playout
// thread records what each engine's mixer plays, so that every engine can be checked for
// the others' tones.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "media/core/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "platform/audio/thread.h"
#include "src/engine/admission.h"
#include "src/engine/room_control.h"
#include "src/wasapi/media_glue.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What an engine's mixer played, as a playout thread takes it every 10 ms.
struct Output {
  std::mutex mutex;
  std::vector<float> samples;  // interleaved stereo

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
};

// Media for an engine with a tone for a microphone and a recording for a speaker.
EngineMedia tone_media(double hz, std::shared_ptr<Output> output) {
  EngineMedia media = headless_engine_media();
  media.make_audio_source = [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
    return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
  };
  media.microphone_body = [hz](wasapi::MicContext context) {
    platform::audio::set_thread_name("microfono");
    std::vector<std::int16_t> frame(480);
    std::uint64_t t = 0;
    auto next = std::chrono::steady_clock::now();
    while (!context.stop->load()) {
      for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * double(t++) / 48000.0));
      if (context.voice) (void)context.voice->deliver(frame);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  };
  media.start_audio_threads = [output](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<mixer::Mixer> mixer) {
    wasapi::AudioThreads threads;
    threads.playout = std::jthread([stop, mixer, output] {
      std::vector<float> block(960);
      auto next = std::chrono::steady_clock::now();
      while (!stop->load()) {
        mixer->mix(block);
        {
          std::lock_guard lock(output->mutex);
          // At most 3 s are kept.
          if (output->samples.size() > 3 * 96'000) output->samples.clear();
          output->samples.insert(output->samples.end(), block.begin(), block.end());
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    return threads;
  };
  return media;
}

struct Party {
  SharedCallHandle shared;
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallCommand> commands;
  rt::JoinHandle<void> loop;
  PersonKey key{};
  double hz = 0;
  std::shared_ptr<Output> output = std::make_shared<Output>();
  std::atomic<int> join_failures{0};
  std::mutex notices_mutex;
  std::vector<std::string> notices_at_failure;

  SharedCallState state() { return *shared->lock(); }
  CallPhase phase() { return shared->lock()->phase; }
  void send(CallCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
  bool wait_phase(CallPhase p) {
    return eventually([&] { return phase() == p; });
  }
  std::string identity() const { return engine::identity_of(key); }
};

// Energy of one second of `samples` at each frequency.
struct Spectrum {
  explicit Spectrum(const std::vector<std::int16_t>& s) : samples(s) {}
  double at(double hz) const { return energy_at(samples, hz); }
  // The tone is there: well above the floor and far above frequencies nobody plays.
  bool has(double hz) const {
    const double e = at(hz);
    return e > kFloor && e > 100 * std::max({at(300), at(1300), at(2500)});
  }
  static constexpr double kFloor = 1e13;
  std::vector<std::int16_t> samples;
};

class CallMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    ASSERT_TRUE(media_server.ok());
    setup = test::ServerSetup::make({"localhost"}, [this] { return static_cast<std::uint64_t>(clock.unix_seconds()); },
                                    nullptr, media_server.url(), media_server.secret());
  }

  void TearDown() override {
    for (auto& p : parties) p->commands.reset();
    for (auto& p : parties) EXPECT_TRUE(eventually([&] { return p->loop.finished(); }));
    parties.clear();
  }

  Party& start(std::uint8_t seed, double hz) {
    auto p = std::make_unique<Party>();
    const proto::Identity id = test_identity(seed);
    p->key = id.public_key();
    p->hz = hz;
    p->shared = std::make_shared<SharedCall>(SharedCallState::initial(p->key));
    EngineInputs in{.identity = id,
                    .server_address = setup->address,
                    .shared = p->shared,
                    .repaint = {},
                    .mixer = std::make_shared<mixer::Mixer>(),
                    .mic_level = nullptr,
                    .shared_sound_level = nullptr,
                    .audio_choices = std::make_shared<wasapi::AudioChoices>(),
                    .data_folder = "/nonexistent-vokari-folder",
                    .media = tone_media(hz, p->output),
                    .signalling_tls = setup->tls,
                    .second_link_host = ""};
    p->engine = std::make_unique<CallEngine>(std::move(in), clock);
    p->engine->media_join_setup = [this](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
      options.rtc_configuration = media::testkit::host_only_config();
      options.connect_retries = 0;
      env.signal.extra_ca_pem = {media_server.ca_pem()};
    };
    auto [tx, rx] = rt::make_queue<CallCommand>();
    p->commands = std::move(tx);
    LoopOptions options;
    options.on_event = [party = p.get()](const CallEvent& e) {
      if (!std::holds_alternative<MediaRoomFailed>(e)) return;
      std::lock_guard lock(party->notices_mutex);
      party->notices_at_failure.push_back(party->shared->lock()->notice);
      party->join_failures.fetch_add(1);
    };
    p->loop = rt::spawn(pool.get_executor(), engine_loop(*p->engine, std::move(rx), std::move(options)), "loop");
    parties.push_back(std::move(p));
    return *parties.back();
  }

  // The host opens a room and admits every guest; all of them end in call.
  void call(Party& host, std::vector<Party*> guests) {
    host.send(command::OpenRoom{.name = "Ana"});
    ASSERT_TRUE(host.wait_phase(CallPhase::InCall));
    const std::string link = host.state().invite_link;
    for (Party* guest : guests) {
      guest->send(command::JoinLink{.link = link, .name = "Invitado"});
      ASSERT_TRUE(guest->wait_phase(CallPhase::WaitingAdmission));
      ASSERT_TRUE(eventually([&] { return !host.state().knocking.empty(); }));
      host.send(command::AdmitPerson{.person = guest->key});
      ASSERT_TRUE(guest->wait_phase(CallPhase::InCall));
    }
  }

  // One second of what `p` plays.
  Spectrum listen(Party& p) {
    p.output->clear();
    std::this_thread::sleep_for(1100ms);
    auto left = p.output->left();
    if (left.size() > 48'000) left.erase(left.begin(), left.end() - 48'000);
    return Spectrum(left);
  }

  // Listens until `pred` holds for one second of what `p` plays (at most 30 s).
  bool hears_until(Party& p, const std::function<bool(const Spectrum&)>& pred) {
    for (int i = 0; i < 25; ++i) {
      if (pred(listen(p))) return true;
    }
    return false;
  }

  // The participants of every room of the media server.
  std::set<std::string> media_participants() {
    std::set<std::string> out;
    for (const auto& room : media_server.get("/state").value("rooms", json::array())) {
      for (const auto& p : room.value("participants", json::array())) out.insert(p.value("identity", ""));
    }
    return out;
  }

  // The add_track requests `identity` sent, as protobuf JSON.
  std::vector<json> add_tracks(const std::string& identity) {
    std::vector<json> out;
    for (const auto& r : media_server.records(identity)) {
      if (r.value("kind", "") != "add_track") continue;
      auto message = json::parse(r.value("message", "{}"), nullptr, false);
      if (message.is_discarded()) continue;
      for (const auto& [field, value] : message.items()) {
        if (value.is_object()) out.push_back(value);
      }
    }
    return out;
  }

  MediaServerProcess media_server;
  rt::ManualClock clock;  // outlives the runtime and every task on it
  std::unique_ptr<test::ServerSetup> setup;
  asio::thread_pool pool{4};
  std::vector<std::unique_ptr<Party>> parties;
};

std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

TEST_F(CallMediaTest, TwoPeopleHearEachOtherAndMutingSilencesTheVoice) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});

  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
  EXPECT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));
  // Nobody hears themselves.
  EXPECT_FALSE(listen(host).has(host.hz));
  // The guest's voice plays on the host's mixer source for the guest's voice (the first
  // person's keys are 1 and 2), not on the shared-sound one.
  EXPECT_GT(host.engine->mixer->take_level(1), 0.01f);
  EXPECT_EQ(host.engine->mixer->take_level(2), 0.0f);
  const auto rows = host.state().participants;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].in_media_room);

  // "voz" went out with discontinuous transmission and redundant audio, as a microphone.
  const auto tracks = add_tracks(guest.identity());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].value("name", ""), "voz");
  EXPECT_EQ(tracks[0].value("source", ""), "MICROPHONE");
  EXPECT_FALSE(tracks[0].value("disableDtx", false));
  EXPECT_FALSE(tracks[0].value("disableRed", false));
  EXPECT_FALSE(tracks[0].value("muted", false));

  // The guest mutes: the host no longer hears the guest's tone; unmuted, it comes back.
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));
  EXPECT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
}

TEST_F(CallMediaTest, HangingUpLeavesNoThreadAndNoRoomBehind) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
  ASSERT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));
  EXPECT_EQ(threads_named("audio-recibido"), 2u);

  // During the call: the guest's room, receive thread and microphone go.
  guest.send(command::HangUp{});
  ASSERT_TRUE(guest.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(eventually([&] { return !media_participants().contains(guest.identity()); }));
  EXPECT_TRUE(eventually([&] { return threads_named("microfono") == 1; }));
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));

  // While connecting: the host opens a room again and hangs up at once, its media join
  // still under way; the room that join makes is closed when it arrives.
  host.send(command::HangUp{});
  ASSERT_TRUE(host.wait_phase(CallPhase::Idle));
  const auto joins_before = media_server.records(host.identity()).size();
  host.send(command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(host.wait_phase(CallPhase::InCall));
  host.send(command::HangUp{});
  ASSERT_TRUE(host.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(eventually([&] { return media_server.records(host.identity()).size() > joins_before; }));
  EXPECT_TRUE(eventually([&] { return media_participants().empty(); }));
  EXPECT_TRUE(eventually([&] { return threads_named("audio-recibido") == 0 && threads_named("microfono") == 0; }));
  EXPECT_TRUE(host.state().participants.empty());
  EXPECT_EQ(host.state().phase, CallPhase::Idle);
}

}  // namespace
}  // namespace vokari::testkit
