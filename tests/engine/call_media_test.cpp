// Calls with sound: headless engines in one process, admitted through the test signalling
// server, join the Go test media server on loopback with end-to-end encryption. Each
// engine's microphone thread plays its own tone into the voice source, and a test playout
// thread records what each engine's mixer plays, so that every engine can be checked for
// the others' tones.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "media/factory/native.h"
#include "media/factory/runtime.h"
#include "platform/audio/thread.h"
#include "room/options.h"
#include "room/default_services.h"
#include "room/publish.h"
#include "room/rpc.h"
#include "rtc_engine/session.h"
#include "src/engine/admission.h"
#include "src/engine/feature_entries.h"
#include "src/engine/call_statistics.h"
#include "src/engine/engine_loop.h"
#include "src/engine/engine_thread.h"
#include "src/engine/media_room.h"
#include "src/engine/media_tasks.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "src/proto/keys.h"
#include "src/wasapi/media_glue.h"
#include "utils/net/wss_address.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/file_pair.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/thread_names.h"
#include "tests/support/tone.h"
#include "tests/support/wait_limit.h"
#include "testing/call_demo/headless_media.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What an engine's mixer played; its microphone plays a tone.
using Output = MixerRecording;

// What a party plays, in windows of 100 ms by level (dBFS; digital silence reads -120),
// taken as its playout goes.
struct LevelWindows {
  static constexpr std::size_t kWindow = 4'800;
  std::uint64_t seen = 0;
  std::vector<float> partial;
  std::vector<double> db;

  // Takes what was played since the last call (held for 3 s: call it more often).
  void take(Output& out) {
    auto fresh = out.left_since(seen);
    partial.insert(partial.end(), fresh.begin(), fresh.end());
    std::size_t i = 0;
    for (; i + kWindow <= partial.size(); i += kWindow) {
      double sum = 0;
      for (std::size_t j = i; j < i + kWindow; ++j) sum += static_cast<double>(partial[j]) * partial[j];
      db.push_back(20 * std::log10(std::max(std::sqrt(sum / kWindow), 1e-6)));
    }
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Windows at or below `floor`, and the longest run of them.
  std::size_t count_at_or_below(double floor) const {
    return static_cast<std::size_t>(std::count_if(db.begin(), db.end(), [&](double d) { return d <= floor; }));
  }
  std::size_t longest_run_at_or_below(double floor) const {
    std::size_t longest = 0, run = 0;
    for (double d : db) {
      run = d <= floor ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  }
  std::string figures(double floor) const {
    return std::to_string(db.size()) + " windows, " + std::to_string(count_at_or_below(floor)) + " at or below " +
           std::to_string(static_cast<int>(floor)) + " dBFS, the longest run " +
           std::to_string(longest_run_at_or_below(floor)) + ", quietest " +
           std::to_string(static_cast<int>(db.empty() ? 0 : *std::min_element(db.begin(), db.end()))) +
           " dBFS, in order (_ silent): " + shape(floor);
  }
  // One character a window, in the order played: where a silence fell.
  std::string shape(double floor) const {
    std::string out;
    for (double d : db) out += d <= floor ? '_' : '#';
    return out;
  }
};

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
  std::atomic<std::uint64_t> marks{0};  // the last marker the loop handled
  // While set, the view the window is handed after each event is kept in `views`.
  std::atomic<bool> keep_views{false};
  std::vector<std::shared_ptr<const CallView>> views;  // under notices_mutex
  std::uint64_t marks_sent = 0;

  rt::QueueSender<CallEvent> events;  // posts to the engine as its tasks do

  // A progress report of no transfer: the engine finds no offer and changes nothing.
  static constexpr std::uint32_t kMarker = 0xFFFF'FFFF;

  SharedCallState state() { return *shared->lock(); }
  CallPhase phase() { return shared->lock()->phase; }
  void send(CallCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
  bool wait_phase(CallPhase p) {
    return eventually([&] { return phase() == p; });
  }
  std::string identity() const { return engine::identity_of(key); }
  // Sends a marker down the event queue and waits until the loop has handled it: every
  // event sent before it has then been handled too.
  bool settle() {
    const std::uint64_t n = ++marks_sent;
    if (!events.send(FileProgress{.person = {}, .bytes_done = n, .transfer_id = kMarker})) return false;
    return eventually([&] { return marks.load() >= n; }, std::chrono::seconds(60));
  }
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
    setup = test::ServerSetup::make(
        {"localhost"}, [this] { return static_cast<std::uint64_t>(clock.unix_seconds()); }, nullptr, media_server.url(),
        media_server.secret());
  }

  // Every room is closed and every engine ended before the runtime goes, so that no room
  // task is torn down half-way.
  void TearDown() override {
    for (auto& p : parties) {
      if (p->commands) p->send(command::HangUp{});
    }
    for (auto& p : parties) {
      if (p->commands) {
        EXPECT_TRUE(p->wait_phase(CallPhase::Idle));
      }
    }
    for (auto& room : stranger_rooms) (void)block(room::room_close(room->room));
    stranger_rooms.clear();
    EXPECT_TRUE(eventually([&] { return media_participants().empty(); }));
    for (auto& p : parties) p->commands.reset();
    for (auto& p : parties) EXPECT_TRUE(eventually([&] { return p->loop.finished(); }));
    parties.clear();
    std::this_thread::sleep_for(200ms);
  }

  Party& start(std::uint8_t seed, double hz) {
    auto p = std::make_unique<Party>();
    const proto::Identity id = test_identity(seed);
    p->key = id.public_key();
    p->hz = hz;
    p->shared = std::make_shared<SharedCall>(SharedCallState::initial(p->key));
    p->engine = make_engine(id, p->shared, tone_media(hz, p->output));
    p->events = p->engine->event_sender;
    auto [tx, rx] = rt::make_queue<CallCommand>();
    p->commands = std::move(tx);
    LoopOptions options;
    options.on_event = [party = p.get()](const CallEvent& e) {
      auto* mark = std::get_if<FileProgress>(&e);
      if (mark && mark->transfer_id == Party::kMarker) party->marks.store(mark->bytes_done);
      if (party->keep_views.load()) {
        std::lock_guard lock(party->notices_mutex);
        party->views.push_back(party->shared->view());
      }
      if (!std::holds_alternative<MediaRoomFailed>(e)) return;
      std::lock_guard lock(party->notices_mutex);
      party->notices_at_failure.push_back(party->shared->lock()->notice);
      party->join_failures.fetch_add(1);
    };
    p->loop = rt::spawn(pool.get_executor(), engine_loop(*p->engine, std::move(rx), std::move(options)), "loop");
    parties.push_back(std::move(p));
    return *parties.back();
  }

  // A headless engine on the fixture's servers and clock.
  std::unique_ptr<CallEngine> make_engine(const proto::Identity& id, SharedCallHandle shared, EngineMedia media) {
    EngineInputs in = testkit::test_engine_inputs(id, setup->address, std::move(shared), setup->tls, std::move(media));
    auto engine = std::make_unique<CallEngine>(std::move(in), clock);
    engine->media_room.join_setup = join_setup();
    return engine;
  }

  engine::MediaJoinSetup join_setup() {
    return [this](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
      options.rtc_configuration = media::testkit::host_only_config();
      options.connect_retries = 0;
      env.signal.extra_ca_pem = {media_server.ca_pem()};
    };
  }

  // Makes the party's media joins fail (its connection does not trust the server) while the
  // returned switch, first `open`, is off.
  std::shared_ptr<std::atomic<bool>> gate_media_joins(CallEngine& engine, bool open) {
    auto go = std::make_shared<std::atomic<bool>>(open);
    engine.media_room.join_setup = [go, setup = join_setup()](room::RoomOptions& o, rtc_engine::SessionEnvironment& e) {
      setup(o, e);
      if (!go->load()) e.signal.extra_ca_pem.clear();
    };
    return go;
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(
        pool, [a = std::move(a)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
        asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result in time");
    return *f.get();
  }

  // Someone who holds the room's media key but was never admitted joins the media room
  // as `identity` and plays a tone of `hz`.
  struct Stranger {
    std::shared_ptr<MediaRoomHandle> room;
    std::shared_ptr<MediaRoomEvents> events;
    std::string identity;
    media::NativeAudioSource source{{}, 48000, 1, 0};
    std::unique_ptr<TonePusher> tone;
    media::NativeAudioSource shared_sound{{}, 48000, 1, 0};
    std::unique_ptr<TonePusher> shared_tone;
    // A shared screen: grey pictures, 20 a second.
    std::atomic<bool> stop_video{false};
    std::jthread video;
    ~Stranger() { stop_video = true; }
  };
  // The stranger also sends shared sound: a tone of `hz` as screen-share audio.
  void share_sound(Stranger& s, double hz) {
    s.shared_tone = std::make_unique<TonePusher>(s.shared_sound, hz);
    auto track = room::create_local_audio_track("sistema", s.shared_sound);
    room::TrackPublishOptions options;
    options.source = room::TrackSource::ScreenShareAudio;
    auto published = block(
        room::publish_track(s.room->room.local_participant(), track, options, std::nullopt, *s.room->room->clock));
    if (!published) throw std::runtime_error("stranger sound: " + room::to_string(published.error()));
  }

  void share_screen(Stranger& s) {
    media::NativeVideoSource source({320, 240}, true);
    auto track = room::create_local_video_track("pantalla", source);
    room::TrackPublishOptions options;
    options.source = room::TrackSource::ScreenShare;
    options.simulcast = false;
    options.video_encoding = room::VideoEncoding{.max_bitrate = 500'000, .max_framerate = 20};
    s.video = std::jthread([source, stop = &s.stop_video] {
      for (std::int64_t t = 0; !stop->load(); t += 50'000) {
        media::I420VideoFrame frame{.timestamp_us = t,
                                    .frame_metadata = std::nullopt,
                                    .buffer = media::I420Buffer::create(320, 240, 320, 160, 160)};
        const auto planes = frame.buffer.planes();
        for (auto plane : {planes.y, planes.u, planes.v}) std::fill(plane.begin(), plane.end(), std::uint8_t{128});
        (void)source.capture_frame(frame);
        std::this_thread::sleep_for(50ms);
      }
    });
    auto published = block(
        room::publish_track(s.room->room.local_participant(), track, options, std::nullopt, *s.room->room->clock));
    if (!published) throw std::runtime_error("stranger share: " + room::to_string(published.error()));
  }
  std::unique_ptr<Stranger> stranger_joins(const std::string& room_name, const proto::Key32& media_key,
                                           std::optional<double> hz, std::string identity = random_hex(64)) {
    auto s = std::make_unique<Stranger>();
    s->identity = std::move(identity);
    auto joined = block(engine::connect_media_room(media_key, media_server.url(),
                                                   media_server.mint(room_name, s->identity), join_setup()));
    if (!joined) throw std::runtime_error("stranger: " + joined.error().detail);
    s->room = joined->room;
    s->events = joined->events;
    stranger_rooms.push_back(s->room);
    if (hz) {
      s->tone = std::make_unique<TonePusher>(s->source, *hz);
      auto track = room::create_local_audio_track("tono", s->source);
      auto published = block(room::publish_track(s->room->room.local_participant(), track, room::TrackPublishOptions{},
                                                 std::nullopt, *s->room->room->clock));
      if (!published) throw std::runtime_error("stranger publish: " + room::to_string(published.error()));
    }
    return s;
  }

  // Reads the stranger's room events until one of type E for which `pred` holds (20 s at
  // most); `seen` gets every event read.
  template <class E>
  std::optional<E> stranger_event(Stranger& s, const std::function<bool(const E&)>& pred = {},
                                  std::vector<room::RoomEvent>* seen = nullptr) {
    std::optional<E> found;
    eventually(
        [&] {
          while (auto next = s.events->receiver.try_take()) {
            if (!*next) return true;  // the room's events ended
            if (seen) seen->push_back(**next);
            if (const auto* e = std::get_if<E>(&**next); e && (!pred || pred(*e))) {
              found = *e;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  // The room id and keys behind an invitation link.
  proto::RoomKeys keys_of(const std::string& link) {
    const auto address = net::parse_wss_address(setup->address);
    const proto::LinkHosts hosts{.signalling_host = address ? address->host_header : "", .second_host = ""};
    auto parsed = proto::parse_invite_link(link, hosts);
    if (!parsed) throw std::runtime_error("bad link");
    return proto::derive_room_keys(parsed->secret);
  }

  // The state of `identity` on the media server (null when absent).
  json participant_state(const std::string& identity) {
    for (const auto& room : media_server.get("/state").value("rooms", json::array())) {
      for (const auto& p : room.value("participants", json::array())) {
        if (p.value("identity", "") == identity) return p;
      }
    }
    return nullptr;
  }
  // The track `name` of `identity` on the media server (null when it lists none).
  json server_track(const std::string& identity, std::string_view name) {
    for (const auto& t : server_tracks(identity))
      if (t.value("name", "") == name) return t;
    return nullptr;
  }
  std::vector<json> server_tracks(const std::string& identity) {
    const json p = participant_state(identity);
    std::vector<json> out;
    if (p.is_object()) {
      for (const auto& t : p.value("tracks", json::array())) out.push_back(t);
    }
    return out;
  }

  // The engine is let go without a hang-up, as when the window closes: its loop ends.
  void release(Party& p) {
    p.commands.reset();
    ASSERT_TRUE(eventually([&] { return p.loop.finished(); }));
  }

  // Whether `identity` sent a leave request to the media server.
  bool sent_leave(const std::string& identity) {
    for (const auto& r : media_server.records(identity)) {
      if (r.value("kind", "") == "leave") return true;
    }
    return false;
  }

  // Whether `p` shows a row of `other` that is in the media room.
  static bool sees_in_room(Party& p, const Party& other) {
    for (const auto& row : p.state().participants) {
      if (row.key == other.key) return row.in_media_room;
    }
    return false;
  }

  // The texts of the chat lines `p` received, in order.
  static std::vector<std::string> received_chat(Party& p) {
    std::vector<std::string> out;
    for (const auto& entry : p.state().chat) {
      if (!entry.mine) out.push_back(entry.text);
    }
    return out;
  }
  // Whether the last line `p` received from others is `text`.
  static bool last_received(Party& p, const std::string& text) {
    const auto lines = received_chat(p);
    return !lines.empty() && lines.back() == text;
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

  // A host and a guest in call, each hearing the other.
  void call_of_two(Party& host, Party& guest) {
    call(host, {&guest});
    ASSERT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
    ASSERT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));
  }

  // One second of what `p` plays.
  Spectrum listen(Party& p) { return Spectrum(p.output->next_second()); }

  // One second of each side at a time, both at once: each hears the other's tone.
  bool each_hears_the_other(Party& a, Party& b) {
    a.output->clear();
    b.output->clear();
    // 1.1 s played on each side (the last second is checked), however late the playout runs.
    EXPECT_TRUE(eventually([&] { return a.output->frames() >= 52'800 && b.output->frames() >= 52'800; }))
        << a.output->frames() << " and " << b.output->frames() << " frames played";
    return Spectrum(a.output->last_second()).has(b.hz) && Spectrum(b.output->last_second()).has(a.hz);
  }

  // Listens until `pred` holds for one second of what `p` plays (at most 30 s).
  bool hears_until(Party& p, const std::function<bool(const Spectrum&)>& pred) {
    for (int i = 0; i < 25; ++i) {
      if (pred(listen(p))) return true;
    }
    return false;
  }

  // Holds the given threads of the media library, as a loaded machine may keep them busy:
  // each runs a task that waits until `let_go` (or the hold's end, or 60 s). Shared with
  // the held threads, which may outlive a failed test's frame.
  struct LibraryHold {
    struct Gate {
      std::mutex mutex;
      std::condition_variable released;
      bool release = false;  // under `mutex`
      std::atomic<int> held{0};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    LibraryHold() = default;
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;
    ~LibraryHold() { let_go(); }
    void let_go() {
      {
        std::lock_guard lock(gate->mutex);
        gate->release = true;
      }
      gate->released.notify_all();
    }
  };
  // Returns once every one of `threads` is held.
  static std::unique_ptr<LibraryHold> hold_library(const std::vector<rtc::Thread*>& threads) {
    auto hold = std::make_unique<LibraryHold>();
    for (rtc::Thread* thread : threads) {
      thread->PostTask([gate = hold->gate] {
        ++gate->held;
        std::unique_lock lock(gate->mutex);
        gate->released.wait_for(lock, 60s, [&] { return gate->release; });
      });
    }
    EXPECT_TRUE(eventually([&] { return hold->gate->held.load() == static_cast<int>(threads.size()); }));
    return hold;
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

  // Lets the engines' retry timers run: two seconds of their clock per half second. Kept
  // lines are given up 240 s of that clock after they were written, so the clock may run
  // only a few times faster than a rejoin takes on a loaded machine (several seconds):
  // at two seconds per poll it gave them up after about six.
  void run_retry_timers() {
    clock.advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(500ms);
  }

  MediaServerProcess media_server;
  std::vector<std::shared_ptr<MediaRoomHandle>> stranger_rooms;
  rt::ManualClock clock;  // outlives the runtime and every task on it
  std::unique_ptr<test::ServerSetup> setup;
  asio::thread_pool pool{engine::kEngineWorkers};  // as many workers as the engine's own runtime
  std::vector<std::unique_ptr<Party>> parties;
};

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

TEST_F(CallMediaTest, TwoPeopleHearEachOtherAndMutingSilencesTheVoice) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  // Nobody hears themselves.
  EXPECT_FALSE(listen(host).has(host.hz));
  // The guest's voice plays on the host's mixer source for the guest's voice (the first
  // person's keys are 1 and 2), not on the shared-sound one.
  EXPECT_GT(host.engine->mixer->level(1), 0.01f);
  EXPECT_EQ(host.engine->mixer->level(2), 0.0f);
  const auto rows = host.state().participants;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].in_media_room);

  // "voz" was announced as an encrypted microphone track with discontinuous transmission
  // (redundant audio is the room's to turn off under encryption).
  const auto tracks = add_tracks(guest.identity());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].value("name", ""), "voz");
  EXPECT_EQ(tracks[0].value("source", ""), "MICROPHONE");
  EXPECT_EQ(tracks[0].value("encryption", ""), "GCM");
  EXPECT_FALSE(tracks[0].value("disable_dtx", false));
  EXPECT_FALSE(tracks[0].value("muted", false));

  // The guest mutes: the host no longer hears the guest's tone; unmuted, it comes back.
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));
  EXPECT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));
  // The muted track is announced as muted.
  EXPECT_TRUE(eventually([&] {
    auto tracks = server_tracks(guest.identity());
    return tracks.size() == 1 && tracks[0].value("muted", false);
  }));
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
}

TEST_F(CallMediaTest, EveryTwentiethTickFillsTheConnectionFiguresOfEachPerson) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  const auto measured = [](Party& p) {
    const auto rows = p.state().participants;
    // The delay may well read 0 ms on loopback; the download rate cannot.
    return rows.size() == 1 && rows[0].download_kbps > 0 && rows[0].delay_ms >= 0;
  };
  EXPECT_FALSE(measured(host));
  // One tick at a time: a statistics request under way meets its time limit only after
  // ten more ticks.
  ASSERT_TRUE(eventually([&] {
    clock.advance(kTickPeriod);
    std::this_thread::sleep_for(20ms);
    return measured(host) && measured(guest);
  }));
  const ParticipantRow row = host.state().participants[0];
  EXPECT_GE(row.packets_lost, 0);
  // Voice alone: no picture, no video codec, no shared-sound figures.
  EXPECT_EQ(row.video_width, 0u);
  EXPECT_EQ(row.codec, "");
  EXPECT_FALSE(row.shared_audio_figures);
}

TEST_F(CallMediaTest, HangingUpLeavesNoThreadAndNoRoomBehind) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  EXPECT_EQ(threads_named("audio-recibido"), 2u);

  // During the call: the guest's room, receive thread and microphone go.
  guest.send(command::HangUp{});
  ASSERT_TRUE(guest.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(eventually([&] { return !media_participants().contains(guest.identity()); }));
  EXPECT_TRUE(eventually([&] { return threads_named("microfono") == 1; }));
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));

  // While connecting: the host opens a room again and hangs up as soon as the media server
  // sees its join, the join still under way; the room it makes is closed when it arrives.
  host.send(command::HangUp{});
  ASSERT_TRUE(host.wait_phase(CallPhase::Idle));
  const auto joins = [&] {
    const auto records = media_server.records(host.identity());
    return std::count_if(records.begin(), records.end(), [](const json& r) { return r.value("kind", "") == "join"; });
  };
  const auto joins_before = joins();
  host.send(command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(eventually([&] { return joins() > joins_before; }));
  host.send(command::HangUp{});
  ASSERT_TRUE(host.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(eventually([&] { return media_participants().empty(); }));
  EXPECT_TRUE(eventually([&] { return threads_named("audio-recibido") == 0 && threads_named("microfono") == 0; }));
  EXPECT_TRUE(host.state().participants.empty());
  EXPECT_EQ(host.state().phase, CallPhase::Idle);
}

// The media library's threads may be held up for seconds on a loaded machine (closing a
// peer connection waits for its network and worker threads; all three are held here). A hang-up never waits for
// them on the engine's step: the call ends while they are held (for good, unless the engine
// waits for them: so the wait's limit is the default, which only a fault takes), the engine
// goes on answering, and the room closes when the library gets to it.
TEST_F(CallMediaTest, AHangUpEndsTheCallWhileTheMediaLibraryIsHeldUp) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);

  auto runtime = media::media_runtime_instance();
  const auto& factory = runtime->factory();
  auto hold = hold_library(
      {media::signaling_thread_of(factory), media::worker_thread_of(factory), media::network_thread_of(factory)});

  const auto asked = std::chrono::steady_clock::now();
  guest.send(command::HangUp{});
  const bool ended = eventually([&] { return guest.phase() == CallPhase::Idle; });
  const auto took = std::chrono::steady_clock::now() - asked;
  // The engine still takes commands and shows what they do.
  guest.send(command::ToggleMute{});
  const bool answers = eventually([&] { return guest.state().mic_open != host.state().mic_open; });
  hold->let_go();
  EXPECT_TRUE(ended) << "the hang-up waited for the media library: "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms and counting";
  EXPECT_TRUE(answers) << "the engine's step was held up";
  EXPECT_TRUE(eventually([&] { return !media_participants().contains(guest.identity()); }));
}

// The last copy of a room takes its peer connections down, which on any thread but the
// library's signalling thread waits for that thread once for every object they hold. The
// engine lets go of the rooms it closes on that thread: with it held, as many closed rooms as
// the engine has workers are let go of at once, and still the hang-up ends the call and the
// engine goes on answering. The rooms go once the thread goes on.
TEST_F(CallMediaTest, TheRoomsTheEngineClosesAreLetGoOfOnTheLibrarysThread) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  // Rooms of a name of their own, closed here: closing them again makes no call into the
  // library, only their last copy does.
  const proto::RoomKeys keys = keys_of(host.state().invite_link);
  std::vector<engine::ConnectedMediaRoom> closed;
  std::vector<std::weak_ptr<room::detail::RoomShared>> rooms;
  for (int i = 0; i < engine::kEngineWorkers; ++i) {
    auto joined = block(engine::connect_media_room(keys.media_key, media_server.url(),
                                                   media_server.mint("sala-aparte", random_hex(64)), join_setup()));
    ASSERT_TRUE(joined) << joined.error().detail;
    ASSERT_TRUE(block(room::room_close(joined->room->room)).has_value());
    rooms.push_back(joined->room->room.shared());
    closed.push_back(std::move(*joined));
  }
  ASSERT_TRUE(guest.settle());
  const bool open = guest.state().mic_open;

  auto runtime = media::media_runtime_instance();
  auto hold = hold_library({media::signaling_thread_of(runtime->factory())});
  // The answers of a join the engine never asked for: it closes each room on a task of its
  // own, which holds the last copy.
  for (auto& room : closed) {
    guest.events.send(MediaRoomConnected{.room = std::move(room.room),
                                         .events = std::move(room.events),
                                         .attempt = std::numeric_limits<std::uint64_t>::max()});
  }
  closed.clear();
  guest.send(command::HangUp{});
  const bool ended = eventually([&] { return guest.phase() == CallPhase::Idle; });
  guest.send(command::ToggleMute{});
  const bool answers = eventually([&] { return guest.state().mic_open != open; });
  hold->let_go();
  EXPECT_TRUE(ended) << "the hang-up found no worker: the rooms were let go of on the engine's";
  EXPECT_TRUE(answers) << "the engine's loop found no worker";
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(rooms, [](const auto& r) { return r.expired(); }); }))
      << "a closed room was never let go of";
  EXPECT_TRUE(eventually([&] { return !media_participants().contains(guest.identity()); }));
}

// Every call through the media library's objects, muting the voice track among them, waits
// for the library's signalling thread, which a loaded machine may keep busy for a while.
// The engine's loop never waits for it: while it is held, each mute toggle is shown at once.
// The toggles reach the voice track in their order once the thread goes on.
TEST_F(CallMediaTest, MuteTogglesAreShownWhileTheLibraryIsHeldAndLandInTheirOrder) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  auto runtime = media::media_runtime_instance();
  auto hold = hold_library({media::signaling_thread_of(runtime->factory())});
  // Mute, unmute, mute.
  for (bool open : {false, true, false}) {
    guest.send(command::ToggleMute{});
    EXPECT_TRUE(eventually([&] { return guest.shared->view()->call.mic_open == open; }))
        << "a toggle to " << open << " waited for the media library";
  }
  hold->let_go();

  // Read on that thread, after every call the engine handed to it: the voice track is muted
  // and its library track disabled. The session's voice cell is made with the session and
  // never replaced.
  const auto voice = guest.engine->media_room.session->voice_track;
  auto seen = std::make_shared<std::promise<std::optional<std::pair<bool, bool>>>>();
  auto answer = seen->get_future();
  runtime->factory().post_to_signalling_thread([seen, voice] {
    if (!*voice) return seen->set_value(std::nullopt);
    seen->set_value(std::pair((*voice)->muted(), (*voice)->native_enabled()));
  });
  const auto state = get_within(answer, 60s, "the voice track's state on the library's thread");
  ASSERT_TRUE(state.has_value()) << "no voice track";
  EXPECT_TRUE(state->first) << "the voice track is not muted";
  EXPECT_FALSE(state->second) << "the muted voice's library track is still enabled";
  // The room told the server.
  EXPECT_TRUE(eventually([&] { return server_track(guest.identity(), "voz").value("muted", false); }));
}

// A room that connects while the library's signalling thread is held: the voice track for
// it is made on that thread, beside the loop, which meanwhile takes what comes after the
// room, shows a mute toggle and ends the call on a hang-up. The track made once the thread
// goes on is for a room the engine has let go of: it is let go of too, never published.
TEST_F(CallMediaTest, ARoomConnectedWhileTheLibraryIsHeldNeitherHoldsTheLoopNorGetsTheVoiceAfterAHangUp) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  // A second room for the guest's join attempt, connected here: the engine takes it as
  // that join's answer.
  const proto::RoomKeys keys = keys_of(host.state().invite_link);
  const std::string identity = random_hex(64);
  auto joined = block(engine::connect_media_room(keys.media_key, media_server.url(),
                                                 media_server.mint(hex_of(keys.room_id), identity), join_setup()));
  ASSERT_TRUE(joined) << joined.error().detail;
  ASSERT_TRUE(guest.settle());
  // Read once every event so far is handled; none changes it after.
  const std::uint64_t attempt = guest.engine->media_room.attempt;
  const bool open = guest.shared->view()->call.mic_open;

  auto runtime = media::media_runtime_instance();
  auto hold = hold_library({media::signaling_thread_of(runtime->factory())});
  guest.events.send(MediaRoomConnected{.room = joined->room, .events = joined->events, .attempt = attempt});
  joined->room.reset();
  EXPECT_TRUE(guest.settle()) << "the loop waited for the media library with the room";
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(eventually([&] { return guest.shared->view()->call.mic_open != open; }))
      << "the toggle waited for the media library";
  guest.send(command::HangUp{});
  EXPECT_TRUE(eventually([&] { return guest.shared->view()->call.phase == CallPhase::Idle; }))
      << "the hang-up waited for the media library";
  hold->let_go();

  EXPECT_TRUE(eventually([&] { return !media_participants().contains(identity); })) << "the room was not closed";
  EXPECT_TRUE(add_tracks(identity).empty()) << "the voice was published in a room left before it was made";
}

TEST_F(CallMediaTest, ThreePeopleHearEachOtherOnTheirOwnKeysAndNobodyPlaysAStranger) {
  Party& ana = start(1, 440);
  Party& beto = start(2, 600);
  Party& caro = start(3, 780);
  call(ana, {&beto, &caro});
  std::vector<Party*> all{&ana, &beto, &caro};
  for (Party* p : all) {
    SCOPED_TRACE(p->hz);
    EXPECT_TRUE(hears_until(*p, [&](const Spectrum& s) {
      return std::all_of(all.begin(), all.end(), [&](Party* other) { return other == p || s.has(other->hz); });
    }));
  }

  // Someone with the link and the media key, never admitted, plays a tone in the media
  // room. Once every engine is subscribed to it, nobody plays it.
  const proto::RoomKeys keys = keys_of(ana.state().invite_link);
  auto stranger = stranger_joins(hex_of(keys.room_id), keys.media_key, 950);
  const auto stranger_packets = [&] {
    auto tracks = server_tracks(stranger->identity);
    return tracks.empty() ? -1 : tracks[0].value("packets", 0);
  };
  ASSERT_TRUE(eventually([&] {
    auto tracks = server_tracks(stranger->identity);
    return !tracks.empty() && tracks[0].value("subscribers", 0) >= 3;
  }));
  // A second of its tone (50 packets) reaches the server after that, so an engine that
  // would play it has it to play while it is listened to.
  const int subscribed_at = stranger_packets();
  ASSERT_TRUE(eventually([&] { return stranger_packets() >= subscribed_at + 50; }))
      << stranger_packets() << " packets, " << subscribed_at << " when all three subscribed";
  for (Party* p : all) {
    const Spectrum heard = listen(*p);
    EXPECT_LT(heard.at(950), Spectrum::kFloor) << p->hz;
    EXPECT_EQ(p->state().participants.size(), 2u);
  }

  // Each person plays on a key of their own: Ana turns Beto down and still hears Caro.
  ana.send(command::SetVoiceVolume{.person = beto.key, .gain = 0});
  EXPECT_TRUE(hears_until(ana, [&](const Spectrum& s) { return s.at(beto.hz) < Spectrum::kFloor && s.has(caro.hz); }));
  EXPECT_TRUE(block(room::room_close(stranger->room->room)));
}

TEST_F(CallMediaTest, ALostMediaRoomIsJoinedAgainWithTheSameMuteStateAndOldEventsAreDropped) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  guest.send(command::ToggleMute{});
  ASSERT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));

  // The server takes the guest out of the media room for good: the guest joins again and
  // publishes "voz" muted, as the microphone still is.
  const auto joins = [&] {
    const auto records = media_server.records(guest.identity());
    return std::count_if(records.begin(), records.end(), [](const json& r) { return r.value("kind", "") == "join"; });
  };
  ASSERT_EQ(joins(), 1);
  media_server.post("/leave", {{"identity", guest.identity()}, {"reason", 4}, {"action", 0}});
  ASSERT_TRUE(eventually([&] { return add_tracks(guest.identity()).size() == 2; }));
  EXPECT_EQ(joins(), 2);
  const auto tracks = add_tracks(guest.identity());
  EXPECT_EQ(tracks[1].value("name", ""), "voz");
  EXPECT_TRUE(tracks[1].value("muted", false));
  EXPECT_TRUE(eventually([&] { return !guest.state().reconnecting; }));
  EXPECT_TRUE(eventually(
      [&] { return guest.state().participants.size() == 1 && guest.state().participants[0].in_media_room; }));
  // Published muted, it stays silent: nothing of the guest plays (a muted track sends no
  // media, so the server does not even forward the new track before the unmute).
  for (int i = 0; i < 3; ++i) EXPECT_LT(listen(host).at(guest.hz), Spectrum::kFloor) << i;

  // An event of the lost room's attempt changes nothing: no new join, no banner.
  guest.events.send(MediaRoomEvent{
      .event = std::make_shared<MediaRoomEventValue>(MediaRoomEventValue{room::event::Disconnected{}}), .attempt = 1});
  ASSERT_TRUE(guest.settle());
  EXPECT_EQ(joins(), 2);
  EXPECT_FALSE(guest.state().reconnecting);

  // Unmuted, the guest is heard again in the new room.
  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
}

// A full restart publishes the voice again: muted, it stays silent through the republish
// until the guest unmutes.
TEST_F(CallMediaTest, AMutedVoiceStaysSilentThroughAFullRestartUntilUnmuted) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  guest.send(command::ToggleMute{});
  ASSERT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.at(guest.hz) < Spectrum::kFloor; }));
  const std::string before = server_track(guest.identity(), "voz").value("sid", "");

  media_server.post("/leave", {{"identity", guest.identity()}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  // The republished "voz" is announced muted.
  ASSERT_TRUE(eventually(
      [&] {
        const json voice = server_track(guest.identity(), "voz");
        return voice.is_object() && voice.value("sid", "") != before;
      },
      40s));
  const auto tracks = add_tracks(guest.identity());
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_TRUE(tracks[1].value("muted", false));
  EXPECT_TRUE(eventually([&] { return !guest.state().reconnecting; }));
  for (int i = 0; i < 4; ++i) EXPECT_LT(listen(host).at(guest.hz), Spectrum::kFloor) << i;
  // The guest still hears the host meanwhile.
  EXPECT_TRUE(hears_until(guest, [&](const Spectrum& s) { return s.has(host.hz); }));

  guest.send(command::ToggleMute{});
  EXPECT_TRUE(hears_until(host, [&](const Spectrum& s) { return s.has(guest.hz); }));
}

// The media server goes away mid-call and a fresh one comes up on the same address: each
// side hears the other again within the reconnection's bound (ten attempts, back-offs of
// at most 7 s), and keeps hearing it.
TEST_F(CallMediaTest, AfterAMediaServerRestartBothVoicesComeBack) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  media_server.restart();
  ASSERT_TRUE(media_server.ok());
  const auto restarted = std::chrono::steady_clock::now();
  const auto both_hear = [&] { return each_hears_the_other(host, guest); };
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - restarted < 90s) back = both_hear();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  RecordProperty("voices_back_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(back) << "after " << took.count() << " ms";
  EXPECT_LT(took, 60s);
  // Both stay once the rooms have settled: one side may be heard again while its own engine
  // is still finishing its recovery, whose republish leaves a short gap, so the checks start
  // when neither side is reconnecting any more. From then on no direction drops out. On a
  // machine under load one second can miss the tone without anything dropping out: the
  // playout that falls behind drops frames, and the jumps it leaves spread energy over
  // every frequency. A direction that dropped out is still silent the second after, so
  // each check has two seconds.
  ASSERT_TRUE(eventually([&] { return !host.state().reconnecting && !guest.state().reconnecting; }, 60s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(both_hear() || both_hear()) << i;
}

// The signalling server goes away mid-call and a fresh one comes up on the same address:
// the media room is a link of its own, so both voices go on throughout, while the engines
// reconnect to the new server and after it. What each side plays is measured in 100 ms
// windows, continuously, from 5 s before the restart until 3 s after both are back: the
// silent stretches during the restart are set against those of the 5 s before, which a
// busy machine's playout may have too.
TEST_F(CallMediaTest, TheVoicesGoOnThroughASignallingServerRestart) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call_of_two(host, guest);
  const auto both_hear = [&] { return each_hears_the_other(host, guest); };
  ASSERT_TRUE(eventually([&] { return setup->server->peers().size() == 2; }));
  std::array<LevelWindows, 2> before, during;
  const auto take = [&](std::array<LevelWindows, 2>& levels) {
    levels[0].take(*host.output);
    levels[1].take(*guest.output);
  };
  // Until each side has played `windows` more 100 ms windows: what is counted is what was
  // played, however late a busy machine runs the playout; a stalled one fails the wait.
  const auto measure = [&](std::array<LevelWindows, 2>& levels, std::size_t windows) {
    const std::size_t host_wants = levels[0].db.size() + windows, guest_wants = levels[1].db.size() + windows;
    return eventually([&] {
      take(levels);
      return levels[0].db.size() >= host_wants && levels[1].db.size() >= guest_wants;
    });
  };
  take(before);
  ASSERT_TRUE(measure(before, 50)) << "windows played before the restart: " << before[0].db.size() << " and "
                                   << before[1].db.size();
  during[0].seen = before[0].seen;
  during[1].seen = before[1].seen;

  const std::uint16_t port = setup->server->port();
  setup->server.reset();  // every connection drops
  testkit::SignalServerOptions options;
  const auto cert = setup->ca->issue_server({"localhost"}, {"127.0.0.1"});
  options.port = port;
  options.cert_pem = cert.cert_pem;
  options.key_pem = cert.key_pem;
  options.media_url = media_server.url();
  options.media_secret = media_server.secret();
  options.open_label = std::string(testkit::kOpenRoomLabel);
  options.unix_now = [this] { return static_cast<std::uint64_t>(clock.unix_seconds()); };
  auto restarted = testkit::SignalServer::start(std::move(options));
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  setup->server = std::move(*restarted);

  // Both come back to the new server (their retry timers run on the test's clock).
  for (auto end = std::chrono::steady_clock::now() + 60s;
       setup->server->peers().size() < 2 && std::chrono::steady_clock::now() < end;) {
    run_retry_timers();
    take(during);
  }
  EXPECT_EQ(setup->server->peers().size(), 2u) << "the engines did not come back to the signalling server";
  const std::array<std::size_t, 2> back_at{during[0].db.size(), during[1].db.size()};
  EXPECT_TRUE(measure(during, 30)) << "windows played after the restart: " << during[0].db.size() << " and "
                                   << during[1].db.size();
  constexpr double kSilent = -90;
  const char* const sides[] = {"the host", "the guest"};
  for (int i = 0; i < 2; ++i) {
    std::cout << "[ levels   ] " << sides[i] << " before the restart: " << before[i].figures(kSilent) << "\n"
              << "[ levels   ] " << sides[i] << " through it: " << during[i].figures(kSilent)
              << "; both were back on the server after window " << back_at[i] << "\n";
    // A voice the restart cut off stays silent for its whole recovery, seconds long; a
    // playout that fell behind leaves short gaps, before the restart as well.
    EXPECT_LE(during[i].longest_run_at_or_below(kSilent),
              std::max<std::size_t>(10, 2 * before[i].longest_run_at_or_below(kSilent)))
        << sides[i] << " went silent through the restart";
    EXPECT_GE(during[i].db.size(), 20u) << sides[i] << ": too little was played to tell";
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(both_hear() || both_hear()) << i;
  EXPECT_EQ(host.phase(), CallPhase::InCall);
  EXPECT_EQ(guest.phase(), CallPhase::InCall);
}

// The room's own rule under the call (whose engine also stops a muted microphone): a track
// muted while its source keeps producing sound stays disabled through a full restart's
// republish, until it is unmuted. A disabled audio track still sends frames of silence, so
// the native track's state is what shows it.
TEST_F(CallMediaTest, ATrackMutedInTheRoomStaysDisabledThroughARepublishUntilUnmuted) {
  const std::string room_name = "sala-" + random_hex(8);
  proto::Key32 key{};
  key.fill(9);
  auto ana = stranger_joins(room_name, key, std::nullopt);
  auto beto = stranger_joins(room_name, key, std::nullopt);
  ana->tone = std::make_unique<TonePusher>(ana->source, 700);
  auto track = room::create_local_audio_track("voz", ana->source);
  auto published = block(room::publish_track(ana->room->room.local_participant(), track, room::TrackPublishOptions{},
                                             std::nullopt, *ana->room->room->clock));
  ASSERT_TRUE(published) << room::to_string(published.error());
  ASSERT_TRUE(eventually([&] { return server_track(ana->identity, "voz").value("packets", 0) > 0; }));
  room::track_set_muted(room::Track(track), true);
  const std::string before = server_track(ana->identity, "voz").value("sid", "");

  media_server.post("/leave", {{"identity", ana->identity}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(eventually(
      [&] {
        const json voice = server_track(ana->identity, "voz");
        return voice.is_object() && !voice.value("sid", "").empty() && voice.value("sid", "") != before;
      },
      40s));
  EXPECT_TRUE(server_track(ana->identity, "voz").value("muted", false));
  // The republish is complete once the room lists the new publication.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [sid, publication] : room::local_track_publications(ana->room->room.local_participant()))
      if (sid != before) return true;
    return false;
  }));
  EXPECT_FALSE(room::handle_of(room::LocalTrack(track)).native_enabled());

  room::track_set_muted(room::Track(track), false);
  EXPECT_TRUE(room::handle_of(room::LocalTrack(track)).native_enabled());
  EXPECT_TRUE(eventually([&] { return server_track(ana->identity, "voz").value("packets", 0) > 0; }));
}

// The product's own room (the call engine's connect) runs the room's data services: a
// request for a method nobody here registers is answered 1400, a data stream reaches the
// other room's listener whole, and a data track's frames reach the other side.
TEST_F(CallMediaTest, TheCallEnginesRoomAnswersRpcRoutesStreamsAndCarriesDataTracks) {
  const std::string room_name = "sala-" + random_hex(8);
  proto::Key32 key{};
  key.fill(3);
  auto ana = stranger_joins(room_name, key, std::nullopt);
  auto beto = stranger_joins(room_name, key, std::nullopt);
  room::Room& ana_room = ana->room->room;
  ASSERT_TRUE(ana_room->data_services);
  ASSERT_TRUE(beto->room->room->data_services);
  ASSERT_TRUE(eventually([&] { return ana_room.remote_participant(beto->identity).has_value(); }));

  room::RoomDataServices& services = *ana_room->data_services;
  auto answer = block(room::perform_rpc(services.rpc_context(ana_room), *ana_room->clock,
                                        {beto->identity, "desconocido", "hola", 10s}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, room::rpc_code::kUnsupportedMethod);

  const std::string text = "una línea de prueba";
  room::StreamSendOptions stream;
  stream.topic = "notas";
  stream.destination_identities = {beto->identity};
  ASSERT_TRUE(block(room::send_text_stream(services.streams, text, stream, *ana_room->clock)));
  auto opened = stranger_event<room::event::TextStreamOpened>(*beto);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->topic, "notas");
  EXPECT_EQ(opened->participant_identity, ana->identity);
  auto content = block(room::read_all(opened->reader));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, text);

  auto handle = services.data_tracks.local->publish("sensores");
  ASSERT_TRUE(handle) << handle.error();
  auto available = stranger_event<room::event::DataTrackHandleEvent>(*beto);
  ASSERT_TRUE(available);
  const std::string frame_text = "temperatura 21,5";
  const proto::Bytes frame(frame_text.begin(), frame_text.end());
  std::optional<proto::Bytes> got;
  // The channel may lose a frame (it does not resend): pushed again until one arrives.
  for (int attempt = 0; attempt < 20 && !got; ++attempt) {
    ASSERT_TRUE(services.data_tracks.local->push_frame(*handle, frame));
    for (auto end = std::chrono::steady_clock::now() + 250ms; !got && std::chrono::steady_clock::now() < end;) {
      got = room::try_next_data_track_frame(available->track);
      if (!got) std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame);

  // A second track of the same name is refused by the server: it is published no longer.
  auto twin = services.data_tracks.local->publish("sensores");
  ASSERT_TRUE(twin) << twin.error();
  EXPECT_TRUE(eventually([&] { return services.data_tracks.local->published().size() == 1; }));
  EXPECT_FALSE(services.data_tracks.local->push_frame(*twin, frame));
  EXPECT_TRUE(services.data_tracks.local->push_frame(*handle, frame));
}

// Frames the media server injects end in the trailer its join response named: the
// receiving side drops them without counting a decryption failure.
TEST_F(CallMediaTest, FramesTheServerInjectsAreDroppedWithoutADecryptionFailure) {
  const std::string room_name = "sala-" + random_hex(8);
  proto::Key32 key{};
  key.fill(5);
  auto ana = stranger_joins(room_name, key, 700);
  auto beto = stranger_joins(room_name, key, std::nullopt);
  std::vector<room::RoomEvent> seen;
  const auto decrypted = [&](const room::event::EncryptionStateChanged& e) {
    return e.state == media::FrameCryptionState::Ok;
  };
  ASSERT_TRUE(stranger_event<room::event::EncryptionStateChanged>(*beto, decrypted, &seen));

  auto armed = media_server.post("/inject_sif_frames", {{"identity", ana->identity}, {"count", 50}});
  ASSERT_EQ(armed.value("tracks", 0), 1) << armed.dump();
  const auto injected = [&] {
    for (const auto& t : media_server.get("/media_encryption").value("tracks", json::array()))
      if (t.value("identity", "") == ana->identity) return t.value("injected", 0);
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return injected() == 50; }));
  // Every injected frame has reached Beto once frames sent after them have.
  const int forwarded = server_track(ana->identity, "tono").value("packets", 0);
  ASSERT_TRUE(eventually([&] { return server_track(ana->identity, "tono").value("packets", 0) > forwarded + 50; }));
  std::this_thread::sleep_for(500ms);
  while (auto next = beto->events->receiver.try_take()) {
    if (!*next) break;
    seen.push_back(**next);
  }
  for (const auto& e : seen) {
    const auto* state = std::get_if<room::event::EncryptionStateChanged>(&e);
    EXPECT_FALSE(state && state->state == media::FrameCryptionState::DecryptionFailed);
  }
}

TEST_F(CallMediaTest, FiveQuickJoinFailuresPassSilentlyTheSixthShowsTheNoticeAndTheTimerTriesAgain) {
  // A media server address where nobody listens: every join fails at once.
  setup = test::ServerSetup::make(
      {"localhost"}, [this] { return static_cast<std::uint64_t>(clock.unix_seconds()); }, nullptr, "wss://127.0.0.1:1",
      "secreto");
  Party& host = start(1, 440);
  host.send(command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(host.wait_phase(CallPhase::InCall));
  // Each failed join still builds and drops a room: seconds apiece on a loaded machine
  // under the address sanitizer.
  ASSERT_TRUE(eventually([&] { return host.join_failures.load() == 6; }, 60s));
  ASSERT_TRUE(host.settle());
  EXPECT_EQ(host.join_failures.load(), 6);
  {
    std::lock_guard lock(host.notices_mutex);
    ASSERT_EQ(host.notices_at_failure.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(host.notices_at_failure[i], "") << i;
    // Nobody listens: the connection's own (English) error stays in the log.
    EXPECT_EQ(host.notices_at_failure[5], "No se pudo entrar a la sala de medios: sin conexión con el servidor");
  }
  // While the call goes on, the retry timer brings the join back.
  EXPECT_TRUE(eventually(
      [&] {
        clock.advance(500ms);
        std::this_thread::sleep_for(2ms);
        return host.join_failures.load() >= 7;
      },
      60s));
  EXPECT_EQ(host.phase(), CallPhase::InCall);
}

// The session driven by the test thread itself, standing in for the engine loop: a call
// whose keys, roster and media credentials the test sets.
class MediaSessionTest : public CallMediaTest {
 protected:
  void SetUp() override {
    CallMediaTest::SetUp();
    secret.fill(7);
    keys = proto::derive_room_keys(secret);
    room_name = hex_of(keys.room_id);
    shared = std::make_shared<SharedCall>(SharedCallState::initial(test_identity(1).public_key()));
    engine = make_engine(test_identity(1), shared, tone_media(440, std::make_shared<Output>()));
    engine->signalling.executor = pool.get_executor();
    engine->signalling.room_keys = keys;
    engine->admission.room.emplace(secret, engine->own_key);
    identity = engine::identity_of(engine->own_key);
    engine->signalling.media_credentials =
        MediaCredentials{.url = media_server.url(), .token = media_server.mint(room_name, identity)};
    // The microphone plays its tone: the server learns a track's section from its media.
    apply_mic_state(*engine, true);
  }
  void TearDown() override {
    reset_room_state(*engine);
    EXPECT_TRUE(eventually([&] { return participant_state(identity).is_null(); }));
    engine.reset();
    CallMediaTest::TearDown();
  }

  // Hands the engine's media-room events to the session until `done` holds (60 s at most:
  // a full restart under a loaded machine's sanitizer run took more than 20); `seen` gets
  // each after it was handled.
  bool pump(const std::function<bool()>& done, const std::function<void(const CallEvent&)>& seen = {}) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      auto next = engine->event_receiver->try_take();
      if (!next) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!*next) return false;
      handle_media_room_event(*engine, **next);
      if (seen) seen(**next);
    }
    return done();
  }
  bool pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    return pump([&] { return std::chrono::steady_clock::now() >= end; });
  }
  bool has_voice_on_server() { return server_track(identity, "voz").is_object(); }
  std::string voice_sid_on_server() {
    const json voice = server_track(identity, "voz");
    return voice.is_object() ? voice.value("sid", "") : "";
  }

  proto::RoomSecret secret{};
  proto::RoomKeys keys;
  std::string room_name;
  std::string identity;
  SharedCallHandle shared;
  std::unique_ptr<CallEngine> engine;
};

// A token the media server refuses is told at once, in Spanish, and not joined again at
// once (the same token would be refused again); the next join with good credentials (the
// retry timer's way back) takes the notice away.
TEST_F(MediaSessionTest, ARefusedTokenIsToldAtOnceAndItsNoticeGoesOnceARoomConnects) {
  const auto good = engine->signalling.media_credentials;
  engine->signalling.media_credentials->token = "x.y";
  start_media_join(*engine);
  int failures = 0;
  ASSERT_TRUE(pump([&] { return failures == 1; },
                   [&](const CallEvent& e) { failures += std::holds_alternative<MediaRoomFailed>(e) ? 1 : 0; }));
  EXPECT_EQ(shared->lock()->notice, "No se pudo entrar a la sala de medios: el servidor rechazó el acceso");
  EXPECT_FALSE(room_session(*engine).join_under_way.has_value()) << "a refused token is not joined again at once";

  engine->signalling.media_credentials = good;
  retry_media_join(*engine);
  bool connected = false;
  ASSERT_TRUE(pump([&] { return connected; },
                   [&](const CallEvent& e) { connected = std::holds_alternative<MediaRoomConnected>(e); }));
  EXPECT_EQ(shared->lock()->notice, "");
  EXPECT_EQ(failures, 1);
}

TEST_F(MediaSessionTest, APublishWithdrawnWhileUnderWayGoesAsSoonAsItIsDone) {
  start_media_join(*engine);
  std::shared_ptr<MediaRoomHandle> room;
  ASSERT_TRUE(pump([&] { return room != nullptr; },
                   [&](const CallEvent& e) {
                     auto* connected = std::get_if<MediaRoomConnected>(&e);
                     if (!connected) return;
                     room = connected->room;
                     // "voz" is under way: it counts as published, and can be withdrawn.
                     EXPECT_TRUE(is_published(*engine, "voz"));
                     unpublish_source(*engine, "voz");
                     EXPECT_FALSE(is_published(*engine, "voz"));
                   }));
  bool done = false;
  ASSERT_TRUE(pump([&] { return done; }, [&](const CallEvent& e) { done = std::holds_alternative<PublishDone>(e); }));
  EXPECT_FALSE(is_published(*engine, "voz"));
  // The room took the finished publication off again.
  EXPECT_TRUE(pump([&] { return room::local_track_publications(room->room.local_participant()).empty(); }));
}

TEST_F(MediaSessionTest, AfterAFullRestartTheRepublishedTrackIsTheOneWithdrawn) {
  start_media_join(*engine);
  std::shared_ptr<MediaRoomHandle> room;
  bool done = false;
  ASSERT_TRUE(pump([&] { return done && has_voice_on_server(); },
                   [&](const CallEvent& e) {
                     if (auto* c = std::get_if<MediaRoomConnected>(&e)) room = c->room;
                     if (std::holds_alternative<PublishDone>(e)) done = true;
                   }));
  ASSERT_TRUE(room);
  // "voz" goes out at 64 kbit/s at most, with discontinuous transmission, redundant audio
  // and simulcast, as the microphone.
  const auto publications = room::local_track_publications(room->room.local_participant());
  ASSERT_EQ(publications.size(), 1u);
  const room::TrackPublishOptions& options = publications.begin()->second.publish_options();
  EXPECT_EQ(publications.begin()->second.name(), "voz");
  EXPECT_EQ(options.audio_encoding, std::optional<std::uint64_t>(64'000));
  EXPECT_TRUE(options.dtx);
  EXPECT_TRUE(options.red);
  EXPECT_TRUE(options.simulcast);
  EXPECT_EQ(options.source, room::TrackSource::Microphone);
  EXPECT_FALSE(options.video_encoding);
  EXPECT_FALSE(options.degradation_preference);
  room.reset();

  const std::string before = voice_sid_on_server();
  // The server asks for a full restart: the room publishes "voz" again under a new sid.
  media_server.post("/leave", {{"identity", identity}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  // Until the engine has seen the republish (it follows the new sid from there) and the
  // server receives the new track (a track taken off before it was ever offered stays
  // announced on the test server).
  bool republished = false;
  const auto receiving_again = [&] {
    const json voice = server_track(identity, "voz");
    return voice.is_object() && voice.value("sid", "") != before && voice.value("receiving", false);
  };
  ASSERT_TRUE(pump([&] { return republished && receiving_again(); },
                   [&](const CallEvent& e) {
                     const auto* m = std::get_if<MediaRoomEvent>(&e);
                     republished =
                         republished ||
                         (m && m->event && std::holds_alternative<room::event::LocalTrackRepublished>(m->event->event));
                   }));
  ASSERT_TRUE(is_published(*engine, "voz"));
  unpublish_source(*engine, "voz");
  EXPECT_TRUE(pump([&] { return !has_voice_on_server(); }));
}

TEST_F(MediaSessionTest, APersonWhoLeftTheMediaRoomIsNoLongerShownInIt) {
  // A host whose roster holds someone still connected to the signalling server.
  const std::string other = random_hex(64);
  const PersonKey other_key = *key_from_identity(other);
  engine->admission.host = true;
  engine->admission.roster = {{.key = engine->own_key, .peer = 1, .name = "Ana"},
                              {.key = other_key, .peer = 2, .name = "Beto"}};
  engine->admission.peers[2] = other_key;
  apply_roster(*engine, std::vector<proto::RosterEntry>(engine->admission.roster));
  const auto row = [&] { return shared->lock()->participants.at(0); };
  auto beto = stranger_joins(room_name, keys.media_key, std::nullopt, other);
  start_media_join(*engine);
  ASSERT_TRUE(pump([&] { return row().in_media_room; }));

  // Beto leaves the media room (his signalling connection stays): his row stays, but no
  // longer in the media room.
  ASSERT_TRUE(block(room::room_close(beto->room->room)));
  EXPECT_TRUE(pump([&] { return !row().in_media_room; }));
  EXPECT_EQ(shared->lock()->participants.size(), 1u);
}

TEST_F(MediaSessionTest, OneRemoteScreenIsReceivedAtATime) {
  const std::string beto_id = random_hex(64);
  const std::string caro_id = random_hex(64);
  const PersonKey beto_key = *key_from_identity(beto_id);
  const PersonKey caro_key = *key_from_identity(caro_id);
  engine->admission.roster = {{.key = engine->own_key, .peer = 1, .name = "Ana"},
                              {.key = beto_key, .peer = 2, .name = "Beto"},
                              {.key = caro_key, .peer = 3, .name = "Caro"}};
  apply_roster(*engine, std::vector<proto::RosterEntry>(engine->admission.roster));
  auto beto = stranger_joins(room_name, keys.media_key, std::nullopt, beto_id);
  auto caro = stranger_joins(room_name, keys.media_key, std::nullopt, caro_id);
  share_screen(*beto);
  const auto row = [&](const PersonKey& key) {
    auto state = shared->lock();
    for (const auto& r : state->participants)
      if (r.key == key) return r;
    return ParticipantRow{};
  };
  const auto frames = [&](const PersonKey& key) { return row(key).frame_counter->load(); };
  // Frames keep coming to the selected sharer's slot (and only there).
  const auto receiving = [&](const PersonKey& key) {
    const std::uint32_t before = frames(key);
    return pump([&] { return frames(key) > before + 5; });
  };
  // Whether the server forwards the screen of `sharer` to Ana now.
  const auto forwarded = [&](const std::string& sharer) {
    const json track = server_track(sharer, "pantalla");
    const std::string screen = track.is_object() ? track.value("sid", "") : "";
    const json ana = participant_state(identity);
    if (screen.empty() || !ana.is_object()) return false;
    for (const auto& down : ana.value("subscribed", json::array()))
      if (down.value("track_sid", "") == screen) return down.value("enabled", false);
    return false;
  };

  start_media_join(*engine);
  ASSERT_TRUE(pump([&] { return row(beto_key).shares_screen && row(beto_key).selected; }));
  EXPECT_TRUE(receiving(beto_key));

  // Caro starts sharing: her screen is shown and Beto's stops.
  share_screen(*caro);
  ASSERT_TRUE(pump([&] { return row(caro_key).shares_screen && row(caro_key).selected; }));
  EXPECT_TRUE(row(beto_key).shares_screen);
  EXPECT_FALSE(row(beto_key).selected);
  EXPECT_TRUE(receiving(caro_key));
  const std::uint32_t beto_frozen = frames(beto_key);
  pump_for(500ms);
  EXPECT_LE(frames(beto_key), beto_frozen + 2);
  EXPECT_TRUE(pump([&] { return forwarded(caro_id) && !forwarded(beto_id); }));

  // Choosing Beto again swaps the two subscriptions. (The test media server pauses a
  // track it forwards while it is unsubscribed instead of offering it anew, so the
  // picture of a track taken back is not checked here.)
  select_remote_screen(*engine, beto_key);
  EXPECT_TRUE(row(beto_key).selected);
  EXPECT_FALSE(row(caro_key).selected);
  EXPECT_TRUE(pump([&] { return forwarded(beto_id) && !forwarded(caro_id); }));
}

TEST_F(MediaSessionTest, VoiceAndSharedSoundOfOnePersonPlayOnTheirTwoKeys) {
  const std::string beto_id = random_hex(64);
  const PersonKey beto_key = *key_from_identity(beto_id);
  engine->admission.roster = {{.key = engine->own_key, .peer = 1, .name = "Ana"},
                              {.key = beto_key, .peer = 2, .name = "Beto"}};
  apply_roster(*engine, std::vector<proto::RosterEntry>(engine->admission.roster));
  const PersonRecord beto_record = engine->people.at(beto_key);
  auto beto = stranger_joins(room_name, keys.media_key, 600, beto_id);
  share_sound(*beto, 780);
  const auto row = [&] { return shared->lock()->participants.at(0); };

  start_media_join(*engine);
  ASSERT_TRUE(pump([&] { return row().sends_shared_audio && threads_named("audio-recibido") == 2; }));
  // Both play, each into its own source of the mixer.
  EXPECT_TRUE(pump([&] {
    return engine->mixer->level(beto_record.voice_key) > 0.01f &&
           engine->mixer->level(beto_record.shared_sound_key) > 0.01f;
  }));
  ASSERT_EQ(shared_sound_tracks(*engine).size(), 1u);
  EXPECT_EQ(shared_sound_tracks(*engine).begin()->first, beto_key);
}

TEST_F(MediaSessionTest, TheRoomsStatisticsMarkSharedSoundAndGoWithTheRoom) {
  const std::string beto_id = random_hex(64);
  const PersonKey beto_key = *key_from_identity(beto_id);
  engine->admission.roster = {{.key = engine->own_key, .peer = 1, .name = "Ana"},
                              {.key = beto_key, .peer = 2, .name = "Beto"}};
  apply_roster(*engine, std::vector<proto::RosterEntry>(engine->admission.roster));
  auto beto = stranger_joins(room_name, keys.media_key, 600, beto_id);
  share_sound(*beto, 780);
  const auto row = [&] { return shared->lock()->participants.at(0); };

  EXPECT_FALSE(engine->statistics.room);
  start_media_join(*engine);
  ASSERT_TRUE(pump([&] { return row().sends_shared_audio && threads_named("audio-recibido") == 2; }));
  ASSERT_TRUE(engine->statistics.room);
  const auto remote = engine->statistics.room->remote_requests();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].identity, beto_id);
  ASSERT_EQ(remote[0].tracks.size(), 2u);
  EXPECT_NE(remote[0].tracks[0].shared_sound, remote[0].tracks[1].shared_sound);

  // Every request stands alone: asked again and again, each track answers and stays whole.
  for (int round = 0; round < 4; ++round) {
    for (const auto& track : remote[0].tracks) {
      const StatsReply reply = block(track.request());
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(std::any_of(reply->begin(), reply->end(), [](const stats::RtcStats& r) {
        return std::holds_alternative<stats::InboundRtpStats>(r);
      }));
    }
  }

  // Only "voz" is out: no video track of the user's own to ask about.
  EXPECT_TRUE(engine->statistics.room->local_video_requests().empty());

  // Once both of Beto's tracks play, a whole pass gives him shared-sound figures.
  const PersonRecord beto_record = engine->people.at(beto_key);
  ASSERT_TRUE(pump([&] {
    return engine->mixer->level(beto_record.voice_key) > 0.01f &&
           engine->mixer->level(beto_record.shared_sound_key) > 0.01f;
  }));
  block([](CallEngine& e) -> asio::awaitable<bool> {
    co_await statistics_pass(e);
    co_return true;
  }(*engine));
  EXPECT_TRUE(row().shared_audio_figures);
  // Beto's shared-sound track takes a delay; someone without one is passed over.
  engine->statistics.room->set_shared_sound_minimum_delay(beto_key, 0.4);
  engine->statistics.room->set_shared_sound_minimum_delay(engine->own_key, 0.4);

  // Leaving the room takes the statistics away with it.
  reset_room_state(*engine);
  EXPECT_FALSE(engine->statistics.room);
}

// An engine let go without a hang-up (the window closed) leaves its media room on its way
// out: it says so to the server, which stops listing it, and so do the others.
TEST_F(CallMediaTest, AReleasedEngineLeavesItsMediaRoom) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));
  release(guest);
  EXPECT_TRUE(sent_leave(guest.identity()));
  EXPECT_TRUE(eventually([&] { return !media_participants().contains(guest.identity()); }));
  EXPECT_TRUE(eventually([&] { return !sees_in_room(host, guest); }));
}

// The engine never lets go of a media room it takes for lost without closing it: told so
// while the room still stands (its own close not run), it closes it, so the server hears
// the leave instead of listing a session nobody holds.
TEST_F(CallMediaTest, ARoomTheEngineTakesForLostIsClosedNotOnlyDropped) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  // The guest's joins after the loss fail (its connection does not trust the server) until
  // the leave is in: a join that came first would replace the old session on the server,
  // which then never reads the leave (on a loaded machine the close can come that late).
  auto go = gate_media_joins(*guest.engine, true);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));
  ASSERT_FALSE(sent_leave(guest.identity()));
  go->store(false);
  // The guest's engine waits for events meanwhile: its attempt number stands still.
  const std::uint64_t attempt = guest.engine->media_room.attempt;
  auto lost = std::make_shared<MediaRoomEventValue>(MediaRoomEventValue{room::RoomEvent{room::event::Disconnected{}}});
  ASSERT_TRUE(guest.events.send(MediaRoomEvent{.event = std::move(lost), .attempt = attempt}));
  EXPECT_TRUE(eventually([&] { return sent_leave(guest.identity()); }, std::chrono::seconds(30)));
  // It joins again, on its retry timer, and is back in the room.
  go->store(true);
  EXPECT_TRUE(eventually(
      [&] {
        run_retry_timers();
        return sees_in_room(host, guest) && sees_in_room(guest, host);
      },
      std::chrono::seconds(60)));
}

// A receiver whose engine goes away in the middle of a file: the sender's row ends as
// failed with the reason, never "Enviado".
TEST_F(CallMediaTest, ASenderLearnsThatItsReceiverWentAway) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  TempFolder files;
  guest.engine->files.downloads_folder = files.path() / "Descargas";
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));

  const std::filesystem::path big = files.path() / "grande.bin";
  write_bytes(big, pattern_bytes(32 << 20, 5));
  host.send(command::SendFile{.path = big});
  ASSERT_TRUE(eventually([&] { return guest.state().file_offers.size() == 1; }));
  const std::uint32_t id = guest.state().file_offers[0].transfer_id;
  guest.send(command::AnswerFileOffer{.person = host.key, .transfer_id = id, .accept = true});
  const auto incoming = [&] {
    const auto rows = guest.state().transfers;
    return rows.empty() ? std::uint64_t{0} : rows[0].bytes_done;
  };
  ASSERT_TRUE(eventually([&] { return incoming() > 0; }));
  // The server stops taking the sender's data, so the rest cannot get through meanwhile.
  media_server.post("/hold_data", {{"identity", host.identity()}, {"enabled", true}});
  const std::uint64_t arrived = incoming();
  release(guest);
  const auto row = [&] { return host.state().transfers.at(0); };
  EXPECT_TRUE(eventually([&] { return row().state != "Enviando" && row().state != "Esperando respuesta"; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(row().state, "No se pudo enviar: la otra persona salió de la llamada") << arrived << " bytes had arrived";
  // Once the server has read what it held, the sender has handled what followed.
  const auto held = [&] { return media_server.get("/data?identity=" + host.identity()).value("held", 0); };
  media_server.post("/hold_data", {{"identity", host.identity()}, {"enabled", false}});
  ASSERT_TRUE(eventually([&] { return held() == 0; }, 60s)) << held() << " packets still held";
  ASSERT_TRUE(host.settle());
  EXPECT_EQ(row().state, "No se pudo enviar: la otra persona salió de la llamada");
}

// Chat lines written before the media room is up (right after admission) and while the
// media server is down are kept, and reach everyone exactly once and in order.
TEST_F(CallMediaTest, ChatFromAdmissionAndAcrossAServerRestartArrivesOnceInOrder) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  // The guest's joins fail (its connection does not trust the server) until the test lets
  // them through, so that its first lines have no room.
  auto go = gate_media_joins(*guest.engine, false);
  call(host, {&guest});
  guest.send(command::SendChat{.text = "uno"});
  guest.send(command::SendChat{.text = "dos"});
  const auto deliveries = [](Party& p) {
    std::vector<ChatDelivery> out;
    for (const auto& entry : p.state().chat) {
      if (entry.mine) out.push_back(entry.delivery);
    }
    return out;
  };
  const bool waited = eventually([&] {
    return deliveries(guest) == std::vector{ChatDelivery::Waiting, ChatDelivery::Waiting};
  });
  go->store(true);
  ASSERT_TRUE(waited) << guest.state().chat.size() << " lines";
  // The next join comes on the retry timer of the guest's clock.
  EXPECT_TRUE(eventually(
      [&] {
        run_retry_timers();
        return received_chat(host) == std::vector<std::string>{"uno", "dos"};
      },
      std::chrono::seconds(60)));
  // Sent once the host's receipts are back.
  EXPECT_TRUE(eventually([&] { return deliveries(guest) == std::vector{ChatDelivery::Sent, ChatDelivery::Sent}; }));
  host.send(command::SendChat{.text = "tres"});
  EXPECT_TRUE(eventually([&] { return received_chat(guest) == std::vector<std::string>{"tres"}; }));

  // The media server dies; lines written once the engines know it is away wait for the
  // rooms that come after it.
  media_server.kill_now();
  ASSERT_TRUE(
      eventually([&] { return host.state().reconnecting && guest.state().reconnecting; }, std::chrono::seconds(30)));
  guest.send(command::SendChat{.text = "cuatro"});
  host.send(command::SendChat{.text = "cinco"});
  guest.send(command::SendChat{.text = "seis"});
  ASSERT_TRUE(media_server.start_again());
  // Joins that failed while it was down are tried again on timers of the engines' clock.
  const std::vector<std::string> to_host{"uno", "dos", "cuatro", "seis"};
  const std::vector<std::string> to_guest{"tres", "cinco"};
  EXPECT_TRUE(eventually(
      [&] {
        run_retry_timers();
        return received_chat(host) == to_host && received_chat(guest) == to_guest;
      },
      std::chrono::seconds(120)))
      << testing::PrintToString(received_chat(host)) << " / " << testing::PrintToString(received_chat(guest));
  // Nothing comes twice: a line written after them goes the same ordered way, behind
  // anything that would be sent again, so once it has come the rest would have too.
  guest.send(command::SendChat{.text = "siete"});
  host.send(command::SendChat{.text = "ocho"});
  EXPECT_TRUE(eventually([&] { return last_received(host, "siete") && last_received(guest, "ocho"); }))
      << testing::PrintToString(received_chat(host)) << " / " << testing::PrintToString(received_chat(guest));
  auto to_host_then = to_host, to_guest_then = to_guest;
  to_host_then.push_back("siete");
  to_guest_then.push_back("ocho");
  EXPECT_EQ(received_chat(host), to_host_then);
  EXPECT_EQ(received_chat(guest), to_guest_then);
  for (Party* p : {&host, &guest}) {
    EXPECT_TRUE(eventually([&] {
      const auto marks = deliveries(*p);
      return std::all_of(marks.begin(), marks.end(), [](ChatDelivery d) { return d == ChatDelivery::Sent; });
    }));
  }
}

// A line written while a third person is admitted to the call but not yet in the media room
// reaches her once she is in it, ahead of what is written after it; each line arrives
// once and in order, and the writer's lines show as sent once both others confirmed them.
TEST_F(CallMediaTest, ALineToSomeoneAdmittedButNotYetInTheMediaRoomReachesThemOnceInOrder) {
  Party& host = start(1, 440);
  Party& beto = start(2, 600);
  Party& carla = start(3, 750);
  // Carla's joins fail (her connection does not trust the server) until the test lets them
  // through, so that she is in the call without being in the media room.
  auto go = gate_media_joins(*carla.engine, false);
  call(host, {&beto, &carla});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, beto) && sees_in_room(beto, host); }));
  host.send(command::SendChat{.text = "uno"});
  // The room took it: Beto has it.
  const bool taken = eventually([&] { return received_chat(beto) == std::vector<std::string>{"uno"}; });
  go->store(true);
  ASSERT_TRUE(taken) << testing::PrintToString(received_chat(beto));
  // Her next join comes on the retry timer of her clock.
  ASSERT_TRUE(eventually(
      [&] {
        run_retry_timers();
        return sees_in_room(host, carla) && sees_in_room(carla, host);
      },
      std::chrono::seconds(60)));
  host.send(command::SendChat{.text = "dos"});
  // What went to her before "dos" has come once "dos" has: the room relays in order.
  EXPECT_TRUE(eventually([&] { return last_received(carla, "dos") && last_received(beto, "dos"); }))
      << testing::PrintToString(received_chat(carla)) << " / " << testing::PrintToString(received_chat(beto));
  EXPECT_EQ(received_chat(carla), (std::vector<std::string>{"uno", "dos"}));
  EXPECT_EQ(received_chat(beto), (std::vector<std::string>{"uno", "dos"}));
  const auto marks = [&] {
    std::vector<ChatDelivery> out;
    for (const auto& entry : host.state().chat) {
      if (entry.mine) out.push_back(entry.delivery);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] {
    return marks() == std::vector{ChatDelivery::Sent, ChatDelivery::Sent};
  })) << testing::PrintToString(marks());
}

// A line the room took just before the media server died (the server had read it but not
// passed it on) is not lost with the server: the full restart carries it into the new
// session, where it goes ahead of the lines written meanwhile, and arrives once.
TEST_F(CallMediaTest, ALineTheRoomTookJustBeforeTheServerDiedArrivesAfterTheRestartOnceAndInOrder) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));
  guest.send(command::SendChat{.text = "uno"});
  ASSERT_TRUE(eventually([&] { return received_chat(host) == std::vector<std::string>{"uno"}; }));

  // The server reads the guest's next line and holds it: it never passes it on.
  media_server.post("/hold_data", {{"identity", guest.identity()}, {"enabled", true}});
  guest.send(command::SendChat{.text = "dos"});
  ASSERT_TRUE(eventually([&] { return media_server.get("/data?identity=" + guest.identity()).value("held", 0) >= 1; }));
  const auto mine = [](Party& p) {
    std::vector<std::pair<std::string, ChatDelivery>> out;
    for (const auto& entry : p.state().chat) {
      if (entry.mine) out.emplace_back(entry.text, entry.delivery);
    }
    return out;
  };
  EXPECT_EQ(mine(guest).back(), std::pair(std::string("dos"), ChatDelivery::Waiting))
      << "the host has not confirmed it";

  media_server.kill_now();
  ASSERT_TRUE(
      eventually([&] { return host.state().reconnecting && guest.state().reconnecting; }, std::chrono::seconds(30)));
  guest.send(command::SendChat{.text = "tres"});
  ASSERT_TRUE(media_server.start_again());
  const std::vector<std::string> expected{"uno", "dos", "tres"};
  EXPECT_TRUE(eventually(
      [&] {
        run_retry_timers();
        return received_chat(host).size() >= expected.size();
      },
      std::chrono::seconds(120)));
  // Nothing comes twice: a line written after them goes the same ordered way, behind
  // anything that would be sent again, so once it has come the rest would have too.
  guest.send(command::SendChat{.text = "cuatro"});
  EXPECT_TRUE(eventually([&] { return last_received(host, "cuatro"); })) << testing::PrintToString(received_chat(host));
  EXPECT_EQ(received_chat(host), (std::vector<std::string>{"uno", "dos", "tres", "cuatro"}));
  EXPECT_TRUE(eventually([&] {
    const auto lines = mine(guest);
    return std::all_of(lines.begin(), lines.end(), [](const auto& line) { return line.second == ChatDelivery::Sent; });
  })) << "every line the host confirmed shows as sent";
}

// Lines written just before hanging up reach the one who stays, with their author: the
// hang-up waits for their receipts before the room closes under them, and the receiver takes
// what the guest sealed while still in the call. On a machine too busy to carry them all
// within the hang-up's wait, a line may stay behind, but never unmarked: each line that did
// not arrive showed as not sent before the call ended, and the hang-up gave no line up before
// its wait for the receipts had passed.
TEST_F(CallMediaTest, LinesWrittenJustBeforeHangingUpReachThoseWhoStay) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));

  // Enough that much of it is still on its way when the guest hangs up.
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back(std::to_string(i) + " " + std::string(1900, char('a' + i % 26)));
  guest.keep_views = true;
  for (const auto& line : lines) guest.send(command::SendChat{.text = line});
  const auto asked = std::chrono::steady_clock::now();
  guest.send(command::HangUp{});
  ASSERT_TRUE(guest.wait_phase(CallPhase::Idle));
  const auto took = std::chrono::steady_clock::now() - asked;
  const bool all = eventually([&] { return received_chat(host).size() >= lines.size(); }, std::chrono::seconds(20));
  const auto received = received_chat(host);
  // Compared line by line: the lines are long.
  ASSERT_LE(received.size(), lines.size()) << "more lines arrived than were written";
  EXPECT_TRUE(std::equal(received.begin(), received.end(), lines.begin()))
      << "the lines arrived changed, twice or out of order";
  for (const auto& entry : host.state().chat) EXPECT_EQ(entry.author, "Invitado");
  if (all) return;

  std::vector<ChatDelivery> marks;  // each of the guest's lines in the last view of the call
  {
    std::lock_guard lock(guest.notices_mutex);
    const auto last = std::find_if(guest.views.rbegin(), guest.views.rend(),
                                   [](const auto& view) { return view->call.phase == CallPhase::InCall; });
    if (last != guest.views.rend())
      for (const auto& entry : (*last)->call.chat)
        if (entry.mine) marks.push_back(entry.delivery);
  }
  ASSERT_EQ(marks.size(), lines.size()) << "the last view of the call did not hold every line";
  for (std::size_t i = received.size(); i < lines.size(); ++i)
    EXPECT_EQ(marks[i], ChatDelivery::NotSent) << "line " << i << " did not arrive and was not shown as not sent";
  EXPECT_GE(took, kHangUpReceiptWait) << "the hang-up gave lines up before its wait for their receipts";
}

// A line whose receipt has not come when the hang-up's wait for it ends is shown as not
// sent on the call screen before the call ends: the window is handed a view of the call
// with the mark, never one that shows it sent.
TEST_F(CallMediaTest, ALineUnconfirmedAtHangUpShowsAsNotSentBeforeTheCallEnds) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));
  media_server.post("/hold_data", {{"identity", guest.identity()}, {"enabled", true}});
  guest.send(command::SendChat{.text = "hasta luego"});
  const auto held = [&] { return media_server.get("/data?identity=" + guest.identity()).value("held", 0); };
  const bool read = eventually([&] { return held() == 1; });
  guest.keep_views = true;
  if (read) guest.send(command::HangUp{});
  const bool ended = read && guest.wait_phase(CallPhase::Idle);
  media_server.post("/hold_data", {{"identity", guest.identity()}, {"enabled", false}});
  ASSERT_TRUE(read) << "the server never read the line";
  ASSERT_TRUE(ended);
  std::lock_guard lock(guest.notices_mutex);
  std::vector<std::string> seen;  // the line's mark in each view of the call
  for (const auto& view : guest.views) {
    for (const auto& entry : view->call.chat)
      if (entry.mine && view->call.phase == CallPhase::InCall) seen.push_back(std::to_string(int(entry.delivery)));
  }
  // 0 sent, 1 waiting, 2 not sent.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "2"), seen.end()) << testing::PrintToString(seen);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "0"), seen.end()) << testing::PrintToString(seen);
}

// A line the server passes on only after its sender has left the call (the sender's leave,
// through the signalling server, came first) is still shown, under the sender's name.
TEST_F(CallMediaTest, ALineThatArrivesAfterItsSenderLeftIsShown) {
  Party& host = start(1, 440);
  Party& guest = start(2, 600);
  call(host, {&guest});
  ASSERT_TRUE(eventually([&] { return sees_in_room(host, guest) && sees_in_room(guest, host); }));
  media_server.post("/hold_data", {{"identity", guest.identity()}, {"enabled", true}});
  guest.send(command::SendChat{.text = "adiós"});
  const auto held = [&] { return media_server.get("/data?identity=" + guest.identity()).value("held", 0); };
  const bool read = eventually([&] { return held() == 1; });
  if (read) guest.send(command::HangUp{});
  const bool gone = read && eventually([&] { return host.state().participants.empty(); });
  media_server.post("/hold_data", {{"identity", guest.identity()}, {"enabled", false}});
  ASSERT_TRUE(read) << "the server never read the line";
  ASSERT_TRUE(gone) << "the host still lists the guest";
  EXPECT_TRUE(eventually([&] { return received_chat(host) == std::vector<std::string>{"adiós"}; }));
  ASSERT_EQ(host.state().chat.size(), 1u);
  EXPECT_EQ(host.state().chat[0].author, "Invitado");
}

TEST(MediaJoinErrors, NeverShowTheTokenOrTheQueryOfAnAddress) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"engine: could not connect to wss://m.example:443/signal/v2?access_token=tok.en&sdk=vkri",
       "engine: could not connect to wss://m.example:443/signal/v2"},
      {"engine: refused tok.en twice", "engine: refused <token> twice"},
      {"engine: https://h/x#frag, then ws://h/y?a=1 failed", "engine: https://h/x then ws://h/y failed"},
      {"engine: timed out", "engine: timed out"},
  };
  for (const auto& [text, shown] : table) EXPECT_EQ(engine::scrub_join_error(text, "tok.en"), shown) << text;
}

}  // namespace
}  // namespace vokari::testkit
