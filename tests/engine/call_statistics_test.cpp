// The statistics pass over a stand-in media room, the jitter-buffer rule, and the
// diagnostics log.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "src/engine/admission.h"
#include "src/engine/feature_entries.h"
#include "src/engine/call_statistics.h"
#include "src/engine/diagnostic_log.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/file_pair.h"

namespace vokari::testkit {
namespace {

namespace fs = std::filesystem;

// Builds a request that hands back the same records each time it is made. The records are held by
// the lambda, and the coroutine reads them through it, so the request object has to outlive the
// awaiting of its result.
StatsRequest answer(std::vector<stats::RtcStats> records) {
  return [records]() -> asio::awaitable<StatsReply> { co_return records; };
}

StatsRequest failing() {
  return []() -> asio::awaitable<StatsReply> { co_return std::unexpected(std::string("sin respuesta")); };
}

// A request that is never answered; `calls` counts the times it was made.
StatsRequest stuck(std::shared_ptr<std::atomic<int>> calls) {
  return [calls]() -> asio::awaitable<StatsReply> {
    // Counted before the wait, so a test that sees the count rise knows that the request has been
    // made and that its caller is now held.
    calls->fetch_add(1);
    // The only handle to this notifier is local to the coroutine, so nothing can signal it: the
    // wait can end only from outside, as when the pass gives up on it.
    auto never = std::make_shared<rt::Notify>();
    co_await never->wait();
    co_return std::vector<stats::RtcStats>{};
  };
}

// Both request lists are copied out on every call, so a test can swap them between passes. There
// is no lock: tests change or read the members only before a pass starts, after it has ended, or
// while it is stuck. Every delay the pass asks for is kept in order, which lets a test check how
// often it was set as well as its value.
class FakeRoom final : public RoomStatistics {
 public:
  std::vector<StatsRequest> local_video_requests() override { return local; }
  std::vector<RemoteParticipantRequests> remote_requests() override { return remote; }
  void set_shared_sound_minimum_delay(const PersonKey& person, double seconds) override {
    delays.emplace_back(person, seconds);
  }

  std::vector<StatsRequest> local;
  std::vector<RemoteParticipantRequests> remote;
  std::vector<std::pair<PersonKey, double>> delays;
};

// Bytes and frames are running totals, as a real report gives them; the pass has to subtract the
// previous ones to get a rate.
stats::RtcStats outbound(std::uint64_t bytes, std::uint32_t frames, std::string encoder,
                         stats::QualityLimitationReason reason) {
  stats::OutboundRtpStats r;
  r.sent.bytes_sent = bytes;
  r.outbound.frames_encoded = frames;
  r.outbound.encoder_implementation = std::move(encoder);
  r.outbound.quality_limitation_reason = reason;
  return r;
}

stats::RtcStats inbound_video(std::uint64_t bytes, std::int64_t lost, std::uint32_t w, std::uint32_t h,
                              std::uint32_t frames) {
  stats::InboundRtpStats r;
  r.inbound.bytes_received = bytes;
  r.received.packets_lost = lost;
  r.inbound.frame_width = w;
  r.inbound.frame_height = h;
  r.inbound.frames_decoded = frames;
  return r;
}

stats::RtcStats inbound_sound(SharedSoundCounters c) {
  stats::InboundRtpStats r;
  r.inbound.total_samples_received = c.total_samples;
  r.inbound.concealed_samples = c.concealed_samples;
  r.inbound.jitter_buffer_delay = c.jitter_buffer_delay;
  r.inbound.jitter_buffer_emitted_count = c.emitted_count;
  return r;
}

stats::RtcStats codec(std::string mime) {
  stats::CodecStats r;
  r.codec.mime_type = std::move(mime);
  return r;
}

stats::RtcStats candidate_pair(bool nominated, double rtt) {
  stats::CandidatePairStats r;
  r.pair.nominated = nominated;
  r.pair.current_round_trip_time = rtt;
  return r;
}

// Splits the log at line feeds. A last piece without one is kept and marked, so that a
// half-written line shows up in a comparison: "a\nb" gives "a" and "b<no line feed>". A missing or
// empty file gives no lines.
std::vector<std::string> log_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(all.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class StatisticsPassTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Set before build(), so that the engine made there writes its log into this test's own
    // folder.
    data_folder = logs.path();
    build();
    person = pair_identity(7).public_key();
    // The person needs both a record in the engine, which holds the baselines and the delay, and a
    // row in the shared state, where the figures are shown. The two are joined by the key.
    ensure_person(*engine, person);
    engine->people.at(person).name = "Ana María";
    auto state = shared->lock();
    ParticipantRow row;
    row.key = person;
    state->participants.push_back(std::move(row));
  }

  // Runs one pass to its end.
  void pass() {
    auto task = rt::spawn(pool.get_executor(), statistics_pass(*engine), "pase");
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
  }

  // Returns a copy made under the lock, so a test can look at it without holding up the pass.
  ParticipantRow row() {
    auto state = shared->lock();
    return state->participants.at(0);
  }

  TempFolder logs;
  PersonKey person{};
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
};

TEST_F(StatisticsPassTest, FiguresFromTheReportsOverTheTimeSinceThePreviousPass) {
  // Without a media room nothing changes.
  shared->lock()->send_mbps = 7;
  pass();
  EXPECT_EQ(shared->lock()->send_mbps, 7);

  engine->statistics.room = room;
  clock.advance(std::chrono::seconds(2));  // since the engine and the person's record were made
  // Over 2 s, 1,000,000 bytes are 8,000,000 bits, so 4 Mbps, and 60 frames are 30 per second.
  room->local = {answer({outbound(1'000'000, 60, "libvpx", stats::QualityLimitationReason::Bandwidth)})};
  // The first identity is not a key and the second has no row; their odd figures would show if
  // they leaked into Ana's. Her video tracks add up to 250,000 bytes, 1000 kbps over 2 s, and to 3
  // + 2 lost packets, while size, frames and codec come from the last one. The repeated "video/"
  // is stripped down to "VP8" and the audio codec is passed over. For the sound, 4.8 s over 48
  // emitted is 100 ms, and 960 of 96,000 samples is 1 %.
  room->remote = {
      {"no-es-una-clave", {{false, answer({inbound_video(999'999, 9, 1, 1, 9)})}}},
      {identity_of(pair_identity(8).public_key()), {{false, answer({inbound_video(5, 0, 2, 2, 2)})}}},
      {identity_of(person),
       {{false, answer({inbound_video(100'000, 3, 640, 360, 20), codec("video/VP9"), candidate_pair(true, 0.05)})},
        {false, answer({inbound_video(150'000, 2, 1280, 720, 50), codec("video/video/VP8"), codec("audio/opus"),
                        candidate_pair(false, 0.9)})},
        {true,
         answer({inbound_sound(
             {.total_samples = 96'000, .concealed_samples = 960, .jitter_buffer_delay = 4.8, .emitted_count = 48})})}}},
  };
  pass();
  {
    auto state = shared->lock();
    EXPECT_FLOAT_EQ(state->send_mbps, 4.0f);
    EXPECT_FLOAT_EQ(state->send_fps, 30.0f);
    EXPECT_EQ(state->encoder_name, "libvpx");
    EXPECT_EQ(state->limitation, "Bandwidth");
  }
  ParticipantRow r = row();
  EXPECT_FLOAT_EQ(r.download_kbps, 1000.0f) << "bytes of all tracks, over 2 s";
  EXPECT_FLOAT_EQ(r.received_fps, 25.0f) << "frames of the last video track";
  EXPECT_EQ(r.video_width, 1280u);
  EXPECT_EQ(r.video_height, 720u);
  EXPECT_EQ(r.packets_lost, 5);
  EXPECT_EQ(r.codec, "VP8");
  EXPECT_FLOAT_EQ(r.delay_ms, 50.0f) << "the nominated pair's round trip";
  ASSERT_TRUE(r.shared_audio_figures.has_value());
  EXPECT_FLOAT_EQ(r.shared_audio_figures->jitter_delay_ms, 100.0f);
  EXPECT_FLOAT_EQ(r.shared_audio_figures->concealed_percent, 1.0f);
  EXPECT_TRUE(room->delays.empty()) << "one pass above 0.5 % changes nothing yet";

  // The second pass 2 s later: counters that went backwards give 0, hardware encoding keeps
  // its own encoder name, and the second pass above 0.5 % raises the delay.
  clock.advance(std::chrono::seconds(2));
  engine->hardware_in_use->store(true);
  shared->lock()->encoder_name = "H.264 por hardware";
  // Bytes fall from 1,000,000 to 500,000, which must give 0 and not a huge unsigned difference.
  // Frames go from 60 to 90: 30 over 2 s is 15 per second.
  room->local = {answer({outbound(500'000, 90, "libvpx", stats::QualityLimitationReason::None)})};
  // The baseline is the sum over the person's tracks, 250,000 bytes, so 350,000 now means 100,000
  // more, or 400 kbps. The sound adds 960 concealed in 96,000 samples, again 1 %. With no codec or
  // candidate pair reported, those two fields go back to empty and 0 instead of keeping the last
  // pass's values.
  room->remote = {{identity_of(person),
                   {{false, answer({inbound_video(350'000, 5, 1280, 720, 100)})},
                    {true, answer({inbound_sound({.total_samples = 192'000,
                                                  .concealed_samples = 1920,
                                                  .jitter_buffer_delay = 9.6,
                                                  .emitted_count = 96})})}}}};
  pass();
  {
    auto state = shared->lock();
    EXPECT_FLOAT_EQ(state->send_mbps, 0.0f);
    EXPECT_FLOAT_EQ(state->send_fps, 15.0f);
    EXPECT_EQ(state->encoder_name, "H.264 por hardware");
    EXPECT_EQ(state->limitation, "None");
  }
  r = row();
  EXPECT_FLOAT_EQ(r.download_kbps, 400.0f);
  EXPECT_EQ(r.codec, "");
  EXPECT_FLOAT_EQ(r.delay_ms, 0.0f);
  // The room takes seconds while the record keeps milliseconds, and it is told only when the delay
  // changes: one call for the two passes.
  EXPECT_EQ(room->delays, (std::vector<std::pair<PersonKey, double>>{{person, 0.3}}));
  EXPECT_EQ(engine->people.at(person).minimum_delay_ms, 300u);

  // One log line per pass with shared sound, the delay after the pass's adaptation.
  const auto lines = log_lines(logs.path() / "diagnostico.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" Ana_María compartido: bufer=100ms minimo=200ms inventado=1.00% "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" minimo=300ms "), std::string::npos) << lines[1];

  // A pass without the shared-sound track clears its figures.
  room->remote = {{identity_of(person), {{false, answer({inbound_video(350'000, 5, 1280, 720, 100)})}}}};
  pass();
  EXPECT_FALSE(row().shared_audio_figures.has_value());
}

// The pass on its record and plain links, without an engine: a stand-in room, the manual
// clock, the window's record and one person.
class StatisticsOnItsRecord : public ::testing::Test {
 protected:
  // The person's previous pass is set to the clock's start, so that the first pass measures from
  // there and not from a default time.
  void SetUp() override {
    people[person].name = "Ana";
    people[person].previous_pass = clock.now();
    ParticipantRow row;
    row.key = person;
    shared->lock()->participants.push_back(std::move(row));
    record.room = room;
  }

  StatisticsLinks links() {
    return {.clock = clock,
            .started_at = started_at,
            .shared = *shared,
            .people = people,
            .mixer = mixer,
            .data_folder = logs.path(),
            .hardware_in_use = hardware};
  }

  ParticipantRow row() { return shared->lock()->participants.at(0); }

  rt::ManualClock clock;  // outlives the runtime and every task on it
  // Members are initialised in the order they are declared, so the clock has to stay above this
  // line.
  rt::MonoTime started_at = clock.now();
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  PersonKey person = pair_identity(7).public_key();
  std::map<PersonKey, PersonRecord> people;
  mixer::Mixer mixer;
  TempFolder logs;
  std::atomic<bool> hardware{false};
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
  StatisticsRecord record;
  // Declared last and so destroyed first: the pool stops and joins its threads before the record,
  // the room and the clock that their tasks use are gone.
  asio::thread_pool pool{2};
};

// The requests of a pass share one limit: a failed request is skipped and the pass goes
// on; a stuck one holds it until the limit, and whatever comes after is not asked at all.
TEST_F(StatisticsOnItsRecord, StuckRequestsShareThePassLimitAndTheRestAreSkipped) {
  auto stuck_calls = std::make_shared<std::atomic<int>>(0);
  room->local = {failing(), answer({outbound(800'000, 10, "x", stats::QualityLimitationReason::Cpu)}),
                 stuck(stuck_calls)};
  room->remote = {
      {identity_of(person), {{false, stuck(stuck_calls)}, {false, answer({inbound_video(1000, 1, 2, 2, 2)})}}}};
  clock.advance(std::chrono::seconds(1));
  auto task = rt::spawn(pool.get_executor(), statistics_pass(record, links()), "pase");

  // Waiting for the stuck request: the only timer is the pass's limit.
  ASSERT_TRUE(eventually([&] { return stuck_calls->load() == 1 && clock.pending_timers() == 1; }));
  // Checked while the pass is still held: the outgoing figures are published before the stuck
  // request is waited for, so they do not depend on the pass reaching its end. 800,000 bytes over
  // 1 s are 6.4 Mbps.
  EXPECT_EQ(shared->lock()->limitation, "Cpu") << "the answered request after the failed one counts";
  EXPECT_FLOAT_EQ(shared->lock()->send_mbps, 6.4f) << "over the 1 s since the start: the first baseline";
  // The clock fires what is due inside advance(): the limit still pending has not passed.
  clock.advance(kStatsPassLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_FALSE(task.finished());
  // The two advances add up to exactly the limit, so reaching it is enough to end the pass.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return task.finished(); })) << "held past the pass's limit";
  EXPECT_EQ(stuck_calls->load(), 1) << "a request was made after the limit had run out";
  EXPECT_EQ(row().packets_lost, 0) << "a request after the limit was counted";
  // A pass cut short still moves its baseline; otherwise the next one would count these bytes
  // again.
  EXPECT_EQ(record.send_baseline.bytes_sent, 800'000u) << "the next pass counts from this one";
}

// Two stuck requests hold the loop, and a hang-up behind it, for the pass's limit in all.
TEST_F(StatisticsPassTest, TheLoopRunsAPassEveryTwentiethTickAndStuckOnesHoldAHangUpOnlyThePassLimit) {
  auto stuck_calls = std::make_shared<std::atomic<int>>(0);
  room->local = {stuck(stuck_calls), stuck(stuck_calls)};
  engine->statistics.room = room;
  start();
  // The first tick comes without any advance, so 19 advances bring the 20th. Each waits until the
  // tick before has been handled, so that ticks cannot pile up and upset the count.
  for (int tick = 1; tick < 20; ++tick) {
    ASSERT_TRUE(eventually([&] { return ticks.load() == tick; }));
    clock.advance(std::chrono::milliseconds(100));
  }
  // Armed then: the ticker's next tick and the pass's limit.
  ASSERT_TRUE(eventually([&] { return stuck_calls->load() == 1 && clock.pending_timers() == 2; }))
      << "the 20th tick runs the pass, which waits for the request";
  EXPECT_EQ(ticks.load(), 19) << "the 20th tick is handled once its pass has ended";
  // Sent while the loop is inside the pass, so it has to queue behind it.
  send(command::HangUp{});
  clock.advance(kStatsPassLimit);
  ASSERT_TRUE(eventually([&] { return handled_commands.load() == 1; })) << "handled once the pass's time was up";
  // The second stuck request was not made: the limit covers the whole pass, not each request.
  EXPECT_EQ(stuck_calls->load(), 1);
  EXPECT_EQ(engine->statistics.passes, 1u);
}

// A sequence of passes: `n` passes at concealment `percent`.
struct Passes {
  int n;
  double percent;
};

TEST(JitterBufferRule, PassSequences) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<Passes> runs;
    std::uint32_t delay;
  };
  // The delay starts at 200 ms and moves in steps of 100 between 200 and 500. A raise uses up its
  // two passes, so four high ones give 400, not 500; 60 quiet passes then give 300, and the 59
  // left over are one short of another step. Only a pass at exactly 0 counts as quiet. One in
  // between, such as 0.2, breaks a high pair but leaves the quiet count standing, so 30 + 30
  // around it still lower the delay.
  const Case cases[] = {
      {"one pass above 0.5 % waits", {{1, 0.6}}, 200},
      {"two in a row raise it", {{2, 0.6}}, 300},
      {"three pairs more reach the ceiling", {{8, 0.6}}, 500},
      {"and it stays there", {{12, 0.6}}, 500},
      {"a pass between breaks the pair", {{1, 0.6}, {1, 0.3}, {1, 0.6}}, 200},
      {"not a number breaks it too", {{1, 0.6}, {1, nan}, {1, 0.6}}, 200},
      {"a zero pass breaks it", {{1, 0.6}, {1, 0}, {1, 0.6}}, 200},
      {"exactly 0.5 % is not high", {{4, 0.5}}, 200},
      {"59 quiet passes keep it", {{2, 0.6}, {59, 0}}, 300},
      {"the 60th lowers it", {{2, 0.6}, {60, 0}}, 200},
      {"never below the floor", {{2, 0.6}, {180, 0}}, 200},
      {"the quiet count starts again after lowering", {{4, 0.6}, {119, 0}}, 300},
      {"a pass between keeps the quiet count", {{2, 0.6}, {30, 0}, {1, 0.2}, {30, 0}}, 200},
      {"a pass above 0.5 % restarts it", {{2, 0.6}, {30, 0}, {1, 0.6}, {30, 0}}, 300},
  };
  for (const Case& c : cases) {
    // A new record for each case, so no counts carry over from the one before.
    PersonRecord person;
    std::uint32_t before = person.minimum_delay_ms;
    for (const Passes& run : c.runs) {
      for (int i = 0; i < run.n; ++i) {
        const bool changed = adapt_minimum_delay(person, run.percent);
        // The return value must match a real change: a high pair at the ceiling, or 60 quiet
        // passes at the floor, has to report false.
        EXPECT_EQ(changed, person.minimum_delay_ms != before) << c.what;
        before = person.minimum_delay_ms;
      }
    }
    EXPECT_EQ(person.minimum_delay_ms, c.delay) << c.what;
  }
}

TEST(SharedSoundDelta, CountersThatStartAgainCountFromZero) {
  PersonRecord person;
  struct Step {
    SharedSoundCounters counters;
    float buffer_ms;
    float percent;
  };
  // The steps share one record, so each is measured against the one above and their order matters.
  // In the second, 12 s more over 100 more emitted is 120 ms. In the third the totals have
  // dropped, so they are taken whole: 3.0 s over 50 is 60 ms, and 240 of 24,000 is 1 %. In the
  // fourth, 3 s more with nothing emitted is divided by 1 and gives 3000 ms.
  const Step steps[] = {
      {{48'000, 480, 12.0, 100}, 120.0f, 1.0f},  // against the zero baselines
      {{96'000, 480, 24.0, 200}, 120.0f, 0.0f},  // nothing concealed since
      {{24'000, 240, 3.0, 50}, 60.0f, 1.0f},     // the track's counters started again
      {{48'000, 100, 6.0, 50}, 3000.0f, 0.0f},   // concealed went back: 0; nothing emitted: delay / 1
      {{48'000, 100, 6.0, 50}, 0.0f, 0.0f},      // nothing received: 0 / 1
  };
  for (const Step& s : steps) {
    const SharedSoundDelta d = shared_sound_delta(person, s.counters);
    EXPECT_FLOAT_EQ(d.buffer_ms, s.buffer_ms) << s.counters.total_samples;
    EXPECT_FLOAT_EQ(d.concealed_percent, s.percent) << s.counters.total_samples;
  }
}

// The fractions are picked so that rounding shows in the log line: 87.4 becomes 87, 41.6 becomes
// 42 and 0.456 becomes 0.46.
SharedAudioFigures figures(float rate) {
  return SharedAudioFigures{
      .source = {.underruns = 3, .resyncs = 1, .dropped_frames = 7, .buffered_ms = 41.6f, .rate_permille = rate},
      .jitter_delay_ms = 87.4f,
      .concealed_percent = 0.456f};
}

TEST(DiagnosticLog, TheLineAsWritten) {
  // Each blank is replaced by itself, so the two before "López" give two underscores, and the name
  // stays one field in a line separated by blanks.
  EXPECT_EQ(diagnostic_line(1'700'000'000, "Ana María  López", figures(-1.234f), 300),
            "1700000000 Ana_María__López compartido: bufer=87ms minimo=300ms inventado=0.46% tirados=7 cortes=3 "
            "recortes=1 mezcla=42ms velocidad=-1.23permil\n");
  // Only the blank becomes "_": a tab or a no-break space stays as it is.
  EXPECT_NE(diagnostic_line(0, "a\tb\u00a0c", figures(0), 200).find("0 a\tb\u00a0c compartido"), std::string::npos);
  // The sign is written even for zero and positive rates. As a float, 12.345 lies slightly above
  // the decimal value, which is why it rounds up to 12.35.
  const std::pair<float, const char*> rates[] = {{0.0f, "velocidad=+0.00permil"},
                                                 {2.5f, "velocidad=+2.50permil"},
                                                 {-0.5f, "velocidad=-0.50permil"},
                                                 {12.345f, "velocidad=+12.35permil"}};
  for (const auto& [rate, text] : rates) {
    EXPECT_NE(diagnostic_line(1, "x", figures(rate), 200).find(text), std::string::npos) << rate;
  }
}

TEST(DiagnosticLog, DeletedOnlyWhenPastTwoMillionBytes) {
  TempFolder folder;
  const fs::path log = folder.path() / "diagnostico.log";
  const std::string line = diagnostic_line(5, "x", figures(1), 200);
  for (const std::uint64_t size : {std::uint64_t{2'000'000}, std::uint64_t{2'000'001}}) {
    // The file is written afresh for each size, so the second round does not depend on what the
    // first one left.
    write_bytes(log, std::string(size, 'a'));
    write_diagnostic_log(folder.path(), 5, "x", figures(1), 200);
    if (size == 2'000'000) {
      EXPECT_EQ(fs::file_size(log), size + line.size()) << "kept, the line appended";
    } else {
      EXPECT_EQ(read_bytes(log), line) << "deleted, a new file with the one line";
    }
  }
  // Failures are ignored: a folder that does not exist gets nothing.
  write_diagnostic_log(folder.path() / "falta", 5, "x", figures(1), 200);
  EXPECT_FALSE(fs::exists(folder.path() / "falta"));
}

}  // namespace
}  // namespace vokari::testkit
