// The engine's main loop: fairness between its two queues, repaints after events only,
// the tick's timing rules on a manual clock, the microphone rules, and what the engine
// takes from the clock and the data folder when it is built.

#include <fstream>
#include <map>

#include "src/engine/room_statistics.h"
#include "utils/async/sync.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/main/env_fixture.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;

class CallLoop : public EngineFixture {};

TEST_F(CallLoop, BothQueuesProgressUnderBurstsEachInItsOrder) {
  constexpr std::uint32_t kEach = 400;
  std::vector<std::pair<char, std::uint32_t>> order;  // 'c' command, 'e' event, with its number
  std::mutex order_mutex;
  // Both queues full before the loop starts.
  build();
  for (std::uint32_t i = 0; i < kEach; ++i) {
    events.send(CursorMoved{i, true, false});
    send(command::SetShareQuality{i});
  }
  LoopOptions options;
  options.seed = 7;
  options.on_command = [&](const CallCommand& c) {
    std::lock_guard lock(order_mutex);
    order.emplace_back('c', std::get<command::SetShareQuality>(c).quality);
  };
  options.on_event = [&](const CallEvent& e) {
    std::lock_guard lock(order_mutex);
    if (auto* moved = std::get_if<CursorMoved>(&e)) order.emplace_back('e', moved->position);
  };
  start(std::move(options));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 2 * kEach;
  }));
  stop();

  std::map<char, std::uint32_t> next;
  for (const auto& [queue, n] : order) EXPECT_EQ(n, next[queue]++) << "queue " << queue << " out of order";
  // Neither full queue holds the other back: within the first quarter of the items, both
  // kinds were taken.
  const auto window_end = order.begin() + kEach / 2;
  const auto events_in_window = std::count_if(order.begin(), window_end, [](auto& x) { return x.first == 'e'; });
  const auto commands_in_window = std::count_if(order.begin(), window_end, [](auto& x) { return x.first == 'c'; });
  EXPECT_GT(events_in_window, 20);
  EXPECT_GT(commands_in_window, 20);
}

TEST_F(CallLoop, RepaintsAfterEventsOnly) {
  start();
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));  // the first tick is due at once
  ASSERT_TRUE(eventually([&] { return repaints.load() == 1; }));
  std::vector<CallCommand> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(command::SetVoiceLeveling{i % 2 == 0});
  run(std::move(burst));
  EXPECT_EQ(repaints.load(), 1);
  events.send(ShareFailed{"La ventana se cerró"});
  events.send(FileProgress{});
  ASSERT_TRUE(eventually([&] { return handled_events.load() == 3; }));
  EXPECT_EQ(repaints.load(), 3);
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return repaints.load() == 4; }));
}

TEST_F(CallLoop, TicksEveryHundredMillisecondsWithStatisticsEveryTwentieth) {
  start();
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
  clock.advance(99ms);
  for (int i = 2; i <= 19; ++i) {
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return ticks.load() == i; })) << i;
  }
  clock.advance(1ms);  // 1.9 s: the 20th tick
  ASSERT_TRUE(eventually([&] { return ticks.load() == 20; }));
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 21; }));
  stop();
  EXPECT_EQ(engine->statistics.passes, 1u);
}

TEST_F(CallLoop, TickCopiesMixerKeysIntoRowsAndMarksSilence) {
  build();
  const PersonKey eva = test_identity(2).public_key();
  const PersonKey gone = test_identity(3).public_key();
  auto [voice, sound] = engine->take_mixer_keys();
  engine->people[eva] = PersonRecord{.name = "Eva", .voice_key = voice, .shared_sound_key = sound};
  auto [voice2, sound2] = engine->take_mixer_keys();
  engine->people[gone] = PersonRecord{.name = "Sin fila", .voice_key = voice2, .shared_sound_key = sound2};
  EXPECT_EQ(std::make_pair(voice, sound), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  EXPECT_EQ(std::make_pair(voice2, sound2), std::make_pair(std::uint64_t{3}, std::uint64_t{4}));
  {
    ParticipantRow row;
    row.key = eva;
    shared->lock()->participants.push_back(row);
  }
  engine->share_control.shared_sound_capture = true;
  start();
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
  {
    auto state = shared->lock();
    ASSERT_EQ(state->participants.size(), 1u);
    EXPECT_EQ(state->participants[0].voice_source, 1u);
    EXPECT_EQ(state->participants[0].shared_source, 2u);
    EXPECT_FALSE(state->shared_audio_silent);
  }
  // Quiet shared sound for 6.1 s: silent from the first tick after 6 s on.
  for (int i = 2; i <= 61; ++i) {
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return ticks.load() == i; }));
  }
  EXPECT_FALSE(shared->lock()->shared_audio_silent);  // exactly 6 s
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 62; }));
  EXPECT_TRUE(shared->lock()->shared_audio_silent);
  engine->shared_sound_peak->store(1);  // read by the loop's next tick
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 63; }));
  EXPECT_FALSE(shared->lock()->shared_audio_silent);
}

TEST(SharedSoundSilence, SilentOnlyAfterMoreThanSixQuietSeconds) {
  const rt::MonoTime t0{};
  std::optional<rt::MonoTime> quiet;
  EXPECT_FALSE(shared_sound_silent(quiet, true, 0, t0));
  EXPECT_FALSE(shared_sound_silent(quiet, true, 0, t0 + 6s));
  EXPECT_TRUE(shared_sound_silent(quiet, true, 0, t0 + 6s + 1ns));
  EXPECT_FALSE(shared_sound_silent(quiet, true, 1, t0 + 7s));  // 0.001 of full scale clears it
  EXPECT_FALSE(quiet.has_value());
  EXPECT_FALSE(shared_sound_silent(quiet, true, 0, t0 + 8s));
  EXPECT_FALSE(shared_sound_silent(quiet, true, 0, t0 + 14s));
  EXPECT_TRUE(shared_sound_silent(quiet, true, 0, t0 + 14s + 1ms));
  EXPECT_FALSE(shared_sound_silent(quiet, false, 0, t0 + 20s));  // no capture runs
  EXPECT_FALSE(quiet.has_value());
}

TEST(RetryTimers, TwoSecondsPerFailureAtMostTwenty) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {0, 0s}, {1, 2s}, {2, 4s}, {3, 6s}, {4, 8s}, {5, 10s}, {10, 20s}, {11, 20s}, {4'000'000'000u, 20s}};
  for (const auto& [count, delay] : cases) EXPECT_EQ(retry_delay(count), delay) << count;
}

TEST(RetryTimers, MediaTimerPostsWhenItsDelayHasPassed) {
  rt::ManualClock clock;
  asio::thread_pool pool{1};
  auto [tx, rx] = rt::make_queue<CallEvent>();
  auto media = rt::spawn(pool.get_executor(), media_retry_timer(3, tx, clock), "media-retry");
  auto signal = rt::spawn(pool.get_executor(), signal_retry_timer(1500ms, tx, clock), "signal-retry");
  tx.reset();
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 2; }));
  clock.advance(1499ms);
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  clock.advance(6s - 1500ms - 1ms);
  EXPECT_TRUE(eventually([&] { return signal.finished(); }));
  EXPECT_EQ(rx.size(), 1u);
  clock.advance(1ms);  // 6 s after the spawn
  ASSERT_TRUE(eventually([&] { return media.finished(); }));
  EXPECT_EQ(rx.size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::holds_alternative<ReconnectSignal>(**rx.try_take()));
}

// A loop held up for a second finds one tick waiting, not ten: ticks that pile up while it
// is away would run the statistics pass of every 20th tick faster than every 2 s, and
// hold the loop again before it caught up.
TEST(Ticker, AHeldUpLoopFindsOneTickWaiting) {
  rt::ManualClock clock;
  asio::thread_pool pool{1};
  auto [tx, rx] = rt::make_queue<CallEvent>();
  auto unhandled = std::make_shared<std::atomic<bool>>(false);
  auto ticker = rt::spawn(pool.get_executor(), ticker_task(tx, clock, unhandled), "ticker");
  ASSERT_TRUE(eventually([&] { return rx.size() == 1 && clock.pending_timers() == 1; }));  // the first at once
  for (int i = 1; i <= 10; ++i) {
    clock.advance(100ms);
    // The ticker has looked at this period once it waits for the next.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; })) << i;
  }
  EXPECT_EQ(rx.size(), 1u) << "ticks piled up while the loop was away";
  // The loop takes it: the next period posts the next.
  ASSERT_TRUE(rx.try_take());
  unhandled->store(false);
  clock.advance(100ms);
  EXPECT_TRUE(eventually([&] { return rx.size() == 1; }));
  ticker.abort();
}

TEST_F(CallLoop, MicrophoneRunsForThePreviewOrWhenOpenInARoom) {
  start();
  // No room and no preview: muting and unmuting never start it.
  run({command::ToggleMute{}});
  EXPECT_FALSE(shared->lock()->mic_open);
  run({command::ToggleMute{}});
  EXPECT_TRUE(shared->lock()->mic_open);
  EXPECT_EQ(mics->started.load(), 0);

  run({command::SetMicPreview{true}});
  ASSERT_TRUE(eventually([&] { return mics->running.load() == 1; }));
  run({command::SetMicOpen{false}});  // the preview keeps it running, on a new thread
  ASSERT_TRUE(eventually([&] { return mics->started.load() == 2 && mics->running.load() == 1; }));
  run({command::SetMicPreview{false}});
  ASSERT_TRUE(eventually([&] { return mics->running.load() == 0; }));
  EXPECT_EQ(mics->started.load(), 2);
}

TEST_F(CallLoop, MicrophoneFollowsMuteInARoomAndReopensOnANewDevice) {
  build().admission.room.emplace(proto::RoomSecret{}, PersonKey{});
  start();
  run({command::SetMicOpen{true}});
  ASSERT_TRUE(eventually([&] { return mics->running.load() == 1; }));
  run({command::ToggleMute{}});
  ASSERT_TRUE(eventually([&] { return mics->running.load() == 0; }));
  EXPECT_EQ(mics->started.load(), 1);
  run({command::ToggleMute{}});
  ASSERT_TRUE(eventually([&] { return mics->started.load() == 2 && mics->running.load() == 1; }));
  run({command::SetInputDevice{"mic-2"}});
  ASSERT_TRUE(eventually([&] { return mics->started.load() == 3 && mics->running.load() == 1; }));
  EXPECT_EQ(shared->lock()->chosen_input, std::optional<std::string>("mic-2"));
  EXPECT_EQ(engine->audio_choices->input_device(), std::optional<std::string>("mic-2"));
  stop();
  engine.reset();  // the engine stops and joins its microphone threads
  EXPECT_EQ(mics->running.load(), 0);
}

TEST_F(CallLoop, SettingsCommandsReachTheFlagsAndTheRecord) {
  start();
  run({command::SetEchoCancel{false}, command::SetVoiceLeveling{true}, command::SetPushToTalk{true},
       command::SetNoiseReduction{false}, command::SetOutputDevice{"out-2"}, command::StartNoiseMeasure{}});
  EXPECT_FALSE(engine->microphone.flags->echo_cancel.load());
  EXPECT_TRUE(engine->microphone.flags->leveling.load());
  EXPECT_TRUE(engine->microphone.flags->push_to_talk.load());
  EXPECT_FALSE(engine->microphone.flags->noise_reduction.load());
  EXPECT_EQ(engine->audio_choices->output_device(), std::optional<std::string>("out-2"));
  auto state = shared->lock();
  EXPECT_TRUE(state->voice_leveling);
  EXPECT_TRUE(state->push_to_talk);
  EXPECT_FALSE(state->noise_reduction);
  EXPECT_TRUE(state->measuring);
  EXPECT_EQ(state->chosen_output, std::optional<std::string>("out-2"));
}

// The engine publishes one view per command that changed the record, however many fields it
// changed, and none for one that changed nothing of it.
TEST_F(CallLoop, OneViewPerCommandThatChangedTheRecord) {
  std::mutex mutex;
  std::vector<std::uint64_t> after;
  LoopOptions options;
  options.on_command = [&](const CallCommand&) {
    std::lock_guard lock(mutex);
    after.push_back(shared->view()->version);
  };
  start(std::move(options));
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; })) << "the first tick";
  const std::uint64_t before = shared->view()->version;
  run({command::SetInputDevice{"mic-2"}, command::SetEchoCancel{false}, command::SetVoiceLeveling{true}});
  std::lock_guard lock(mutex);
  EXPECT_EQ(after, (std::vector<std::uint64_t>{before + 1, before + 1, before + 2}))
      << "a device, the echo switch (not in the record), the leveling";
}

// The window changes the record only through commands: its notice line and the picker's
// tab (which the preview threads read) arrive in the record as sent.
TEST_F(CallLoop, TheWindowsNoticeAndPickerTabReachTheRecord) {
  start();
  run({command::ShowNotice{"Se ofrecen como mucho 100 archivos a la vez; 2 no se ofrecieron"},
       command::SetPickerTab{.windows = true}});
  {
    auto state = shared->lock();
    EXPECT_EQ(state->notice, "Se ofrecen como mucho 100 archivos a la vez; 2 no se ofrecieron");
    EXPECT_TRUE(state->picker_windows_tab);
  }
  run({command::SetPickerTab{.windows = false}});
  EXPECT_FALSE(shared->lock()->picker_windows_tab);
}

TEST_F(CallLoop, SealCounterStartsAtTheClocksMillisecondsAndRisesBeforeEachSeal) {
  clock.set_wall(rt::WallTime(std::chrono::milliseconds(1'765'000'000'123)));
  build();
  EXPECT_EQ(engine->seal_counter.current(), 1'765'000'000'123u);
  EXPECT_EQ(engine->seal_counter.next(), 1'765'000'000'124u);
  // A second run started a moment later starts above everything the first one used.
  clock.set_wall(rt::WallTime(std::chrono::milliseconds(1'765'000'000'200)));
  CallEngine later(inputs(), clock);
  EXPECT_GT(later.seal_counter.next(), engine->seal_counter.current());
}

std::string profile_text(float value) {
  std::string text;
  for (int i = 0; i < 513; ++i) text += (i ? " " : "") + std::to_string(value);
  return text;
}

TEST_F(CallLoop, NoiseProfileIsLoadedAtStartWhenItReads) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"valid profile", profile_text(0.01f)},
      {"no file", std::nullopt},
      {"too few numbers", profile_text(0.01f).substr(0, 100)},
      {"not UTF-8", profile_text(0.01f) + " \xff"},
  };
  for (const auto& [what, content] : cases) {
    TempFolder tmp;
    data_folder = tmp.path();
    if (content) std::ofstream(tmp.path() / "ruido.txt", std::ios::binary) << *content;
    CallEngine built(inputs(), clock);
    std::lock_guard lock(built.microphone.noise->mutex);
    EXPECT_EQ(built.microphone.noise->processor.profile().has_value(), std::string_view(what) == "valid profile")
        << what;
  }
}

// A hang-up before any media room: the lines kept for one can no longer go, and each shows
// as not sent on the call screen before the call ends, for the time the marks are shown.
TEST_F(CallLoop, AHangUpBeforeTheMediaRoomShowsTheKeptLinesAsNotSentBeforeTheCallEnds) {
  start();
  run({command::OpenRoom{.name = "Ana"}, command::SendChat{.text = "hola"}, command::SendChat{.text = "adiós"}});
  const auto marks = [](const CallView& view) {
    std::vector<ChatDelivery> out;
    for (const auto& entry : view.call.chat) out.push_back(entry.delivery);
    return out;
  };
  ASSERT_EQ(marks(*shared->view()), (std::vector{ChatDelivery::Waiting, ChatDelivery::Waiting})) << "kept for a room";

  run({command::HangUp{}});
  const auto shown = shared->view();
  EXPECT_NE(shown->call.phase, CallPhase::Idle) << "the call ended without showing the lines";
  EXPECT_EQ(marks(*shown), (std::vector{ChatDelivery::NotSent, ChatDelivery::NotSent}));
  // Counted before the clock moves: the tick it sets off may be handled at once.
  const int events_then = handled_events.load();
  clock.advance(kNotSentShownAtHangUp - 1ms);
  ASSERT_TRUE(eventually([&] { return handled_events.load() > events_then; }));
  EXPECT_NE(shared->view()->call.phase, CallPhase::Idle) << "ended before the marks were shown for their time";
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return shared->view()->call.phase == CallPhase::Idle; }))
      << "phase " << static_cast<int>(shared->view()->call.phase);
}

// A call opened while a hang-up still shows its lines: the old call ends at once, and its
// wait running out later leaves the new call alone.
TEST_F(CallLoop, ACallOpenedWhileAHangUpWaitsOutlivesThatWait) {
  start();
  run({command::OpenRoom{.name = "Ana"}, command::SendChat{.text = "hola"}, command::HangUp{}});
  ASSERT_NE(shared->view()->call.phase, CallPhase::Idle) << "the hang-up did not wait";
  run({command::OpenRoom{.name = "Ana"}});
  const auto opened = shared->view();
  EXPECT_EQ(opened->call.phase, CallPhase::Connecting);
  EXPECT_TRUE(opened->call.chat.empty()) << "the old call's lines came along";
  const int events_then = handled_events.load();
  clock.advance(kHangUpLimit);
  ASSERT_TRUE(eventually([&] { return handled_events.load() > events_then; }));
  EXPECT_EQ(shared->view()->call.phase, CallPhase::Connecting) << "the old hang-up ended the new call";
}

// A handler that starts a task returns at once: what the task does before its first wait
// runs beside the loop, never inside its step. Here the media-room join is held at its very
// start (the media library's busy threads hold it so on a loaded machine): a hang-up sent
// behind it ends the call while the join is still held, so never waits for it.
TEST_F(CallLoop, AHangUpBehindAHeldJoinEndsTheCallInTime) {
  // Shared with the held join, which may outlive a failed test's frame.
  struct Hold {
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
  };
  const auto gate = std::make_shared<Hold>();
  build().media_room.join_setup = [gate](room::RoomOptions&, rtc_engine::SessionEnvironment&) {
    ++gate->held;
    for (auto end = std::chrono::steady_clock::now() + 120s;
         !gate->release.load() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
  };
  // Let go however the test ends.
  const std::unique_ptr<Hold, void (*)(Hold*)> let_go(gate.get(), [](Hold* g) { g->release = true; });
  start();
  run({command::OpenRoom{.name = "Ana"}});
  events.send(Server{.message = signal::MediaRoom{.url = "wss://127.0.0.1:1", .token = "t"}});
  ASSERT_TRUE(eventually([&] { return gate->held.load() == 1; })) << "the join never started";

  const auto asked = std::chrono::steady_clock::now();
  send(command::HangUp{});
  const bool ended = eventually([&] { return shared->view()->call.phase == CallPhase::Idle; });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(ended) << "the hang-up waited behind the join's start: " << took.count() << " ms and counting";
}

// The statistics pass of every 20th tick waits for the media library, whose threads a
// loaded machine keeps busy for longer than the pass's limit. Here its request is never
// answered and the clock stands still, so the pass would hold the loop for good: a
// hang-up sent meanwhile still ends the call at once, and the request under way ends with
// the pass rather than going on by itself.
TEST_F(CallLoop, AHangUpDuringAStatisticsPassThatWaitsForTheLibraryEndsTheCallAtOnce) {
  struct Held {
    std::atomic<int> made{0};
    std::atomic<int> ended{0};
  };
  const auto held = std::make_shared<Held>();
  class HeldRoom final : public RoomStatistics {
   public:
    explicit HeldRoom(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    std::vector<StatsRequest> local_video_requests() override {
      return {[held = held_]() -> boost::asio::awaitable<StatsReply> {
        ++held->made;
        const std::unique_ptr<Held, void (*)(Held*)> ends(held.get(), [](Held* h) { ++h->ended; });
        auto never = std::make_shared<rt::Notify>();
        co_await never->wait();
        co_return std::vector<stats::RtcStats>{};
      }};
    }
    std::vector<RemoteParticipantRequests> remote_requests() override { return {}; }
    void set_shared_sound_minimum_delay(const PersonKey&, double) override {}

   private:
    std::shared_ptr<Held> held_;
  };
  build().statistics.room = std::make_shared<HeldRoom>(held);
  start();
  run({command::OpenRoom{.name = "Ana"}});
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; }));
  clock.advance(99ms);
  for (int i = 2; i <= 19; ++i) {
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return ticks.load() == i; })) << i;
  }
  clock.advance(1ms);  // the 20th tick: its pass makes the request, which is never answered
  ASSERT_TRUE(eventually([&] { return held->made.load() == 1; })) << "the pass made no request";

  send(command::HangUp{});
  EXPECT_TRUE(eventually([&] { return shared->view()->call.phase == CallPhase::Idle; }, 10s))
      << "the hang-up waited behind the statistics pass; phase " << static_cast<int>(shared->view()->call.phase);
  EXPECT_TRUE(eventually([&] { return held->ended.load() == 1; }, 10s))
      << "the request outlived the pass it was made for";
  EXPECT_EQ(held->made.load(), 1);
}

}  // namespace
}  // namespace vokari::testkit
