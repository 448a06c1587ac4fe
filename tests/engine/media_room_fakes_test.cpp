// Joining the media room on its record, a recording joiner and the manual clock, without an
// engine or a media server: how failed joins are counted, joined again and timed. The joins
// through a real server are in call_media_test.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/media_room.h"
#include "src/engine/media_tasks.h"
#include "tests/support/eventually.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::testkit {
namespace {

using namespace engine;
using namespace std::chrono_literals;

// Keeps the attempts it is asked to join; each join task ends at once without answering,
// as the test answers for it.
class RecordingJoiner final : public MediaJoiner {
 public:
  bool can_join() override { return ready; }
  boost::asio::awaitable<void> join(std::uint64_t attempt, MediaJoinSetup setup) override {
    attempts.push_back(attempt);
    set_up.push_back(static_cast<bool>(setup));
    return nothing();
  }

  bool ready = true;
  std::vector<std::uint64_t> attempts;
  std::vector<bool> set_up;

 private:
  static boost::asio::awaitable<void> nothing() { co_return; }
};

class MediaJoinOnItsRecord : public ::testing::Test {
 protected:
  MediaJoinLinks links() {
    return {.clock = clock, .shared = *shared, .events = events, .executor = executor, .joiner = joiner};
  }
  void fail(std::uint64_t attempt, MediaJoinFailure kind = MediaJoinFailure::Unreachable) {
    media_join_failed(
        record, links(),
        MediaRoomFailed{.error = {.kind = kind, .detail = "connect: Connection refused"}, .attempt = attempt});
  }
  // The reconnect signals the retry timers have posted so far.
  int signals() {
    while (auto item = received.try_take()) {
      if (!*item) break;
      if (std::holds_alternative<ReconnectSignal>(**item)) ++signals_seen;
    }
    return signals_seen;
  }
  std::string notice() { return shared->lock()->notice; }

  rt::ManualClock clock;  // outlives the runtime and every timer on it
  // The runtime outlives the record and the joiner: their tasks keep its strands.
  boost::asio::thread_pool pool{1};
  std::optional<boost::asio::any_io_executor> executor = pool.get_executor();
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  rt::QueueSender<CallEvent> events;
  rt::QueueReceiver<CallEvent> received;
  int signals_seen = 0;
  RecordingJoiner joiner;
  MediaRoomRecord record;

  void SetUp() override { std::tie(events, received) = rt::make_queue<CallEvent>(); }
  void TearDown() override {
    // The timers still armed go as a call's do (reset_room_state); the runtime then runs dry.
    if (record.session) {
      for (auto& timer : record.session->retry_timers) timer.abort();
    }
    pool.join();
  }
};

// The first five failures in a row are joined again at once and quietly, the sixth tells
// the user and leaves it to the timers; each failure arms a timer of 2 s per failure so far,
// to the millisecond on the clock; a failure of an older attempt counts for nothing; and a
// retry joins only when no join is under way.
TEST_F(MediaJoinOnItsRecord, FailuresAreRetriedQuietlyFiveTimesThenBackOffTwoSecondsPerFailure) {
  record.join_setup = [](room::RoomOptions&, rtc_engine::SessionEnvironment&) {};
  start_media_join(record, links());
  ASSERT_EQ(joiner.attempts, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(joiner.set_up, (std::vector<bool>{true})) << "every join is made with the record's setup";

  for (std::uint64_t attempt = 1; attempt <= 5; ++attempt) {
    fail(attempt);
    EXPECT_EQ(record.failures, attempt);
    ASSERT_EQ(joiner.attempts.size(), attempt + 1) << "failure " << attempt << " is joined again at once";
    EXPECT_EQ(joiner.attempts.back(), attempt + 1);
    EXPECT_EQ(notice(), "") << "failure " << attempt << " is quiet";
  }
  fail(3);
  EXPECT_EQ(record.failures, 5u) << "a failure of an older attempt is not counted";
  fail(6);
  EXPECT_EQ(record.failures, 6u);
  EXPECT_EQ(joiner.attempts.size(), 6u) << "the sixth failure waits for its timer";
  EXPECT_EQ(notice(), "No se pudo entrar a la sala de medios: sin conexión con el servidor");

  // One timer per failure: 2, 4, ... 12 s, all armed at the same moment.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 6; }));
  for (int failures = 1; failures <= 6; ++failures) {
    // The clock fires what is due inside advance(): a timer still pending has not fired.
    clock.advance(2s - 1ms);
    EXPECT_EQ(clock.pending_timers(), static_cast<std::size_t>(7 - failures))
        << "the timer of failure " << failures << " fires at " << 2 * failures << " s";
    EXPECT_EQ(signals(), failures - 1);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return signals() == failures; })) << "failure " << failures;
  }

  retry_media_join(record, links());
  ASSERT_EQ(joiner.attempts.size(), 7u) << "the signal joins again once nothing is under way";
  EXPECT_EQ(joiner.attempts.back(), 7u);
  retry_media_join(record, links());
  EXPECT_EQ(joiner.attempts.size(), 7u) << "a join is under way";

  joiner.ready = false;
  fail(7);
  EXPECT_EQ(record.failures, 7u);
  retry_media_join(record, links());
  EXPECT_EQ(joiner.attempts.size(), 7u) << "no credentials or keys: no join";
}

// By kind: a lost connection or a failing server is joined again at once five times and
// told on the sixth; a refused token or room, or a fault of this program, would fail the
// same way again, so it is told at once and left to the timer, which still arms at 2 s
// on the clock and joins again. The notice is Spanish, and the room's own text stays out.
TEST_F(MediaJoinOnItsRecord, TheKindOfFailureDecidesTheRetryAndTheNotice) {
  struct Case {
    MediaJoinFailure kind;
    std::uint32_t quiet;
    std::string_view notice;
  };
  const Case table[] = {
      {MediaJoinFailure::Unreachable, 5, "No se pudo entrar a la sala de medios: sin conexión con el servidor"},
      {MediaJoinFailure::ServerFault, 5, "No se pudo entrar a la sala de medios: el servidor falló"},
      {MediaJoinFailure::TokenRefused, 0, "No se pudo entrar a la sala de medios: el servidor rechazó el acceso"},
      {MediaJoinFailure::RoomRefused, 0, "No se pudo entrar a la sala de medios: el servidor rechazó la sala"},
      {MediaJoinFailure::Internal, 0, "No se pudo entrar a la sala de medios: falló el audio y vídeo del equipo"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(media_join_failure_name(c.kind)));
    if (record.session) {
      for (auto& timer : record.session->retry_timers) timer.abort();
    }
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
    record = MediaRoomRecord{};
    joiner.attempts.clear();
    shared->lock()->notice.clear();
    start_media_join(record, links());
    for (std::uint32_t n = 1; n <= c.quiet; ++n) {
      fail(record.attempt, c.kind);
      EXPECT_EQ(joiner.attempts.size(), n + 1) << "failure " << n << " is joined again at once";
      EXPECT_EQ(notice(), "") << "failure " << n << " is quiet";
    }
    fail(record.attempt, c.kind);
    EXPECT_EQ(joiner.attempts.size(), c.quiet + 1) << "the told failure waits for its timer";
    EXPECT_EQ(notice(), c.notice);
    EXPECT_EQ(notice().find("Connection"), std::string::npos);

    // The last failure's timer fires at 2 s per failure in a row and joins again.
    const int before = signals();
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == c.quiet + 1; }));
    clock.advance(std::chrono::seconds(2 * (c.quiet + 1)) - 1ms);
    // The clock fires what is due within `advance`: the last failure's timer, still armed
    // for a millisecond later, has not fired.
    EXPECT_EQ(clock.next_deadline(), clock.now() + 1ms) << "the last failure's timer fired before its time";
    EXPECT_TRUE(eventually([&] { return signals() == before + static_cast<int>(c.quiet); })) << signals();
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return signals() == before + static_cast<int>(c.quiet) + 1; }));
    retry_media_join(record, links());
    EXPECT_EQ(joiner.attempts.size(), c.quiet + 2) << "the timer's signal joins again";
  }
}

// Once a room connects the failed-join notice goes; a notice that replaced it stays.
TEST_F(MediaJoinOnItsRecord, TheFailureNoticeGoesWhenARoomConnectsUnlessReplaced) {
  start_media_join(record, links());
  fail(record.attempt, MediaJoinFailure::TokenRefused);
  ASSERT_NE(notice(), "");
  clear_media_join_notice(record, *shared);
  EXPECT_EQ(notice(), "");

  start_media_join(record, links());
  fail(record.attempt, MediaJoinFailure::TokenRefused);
  shared->lock()->notice = "Otro aviso";
  clear_media_join_notice(record, *shared);
  EXPECT_EQ(notice(), "Otro aviso");
}

// The room's error as the engine reads it: a refused token (401, 403) is not a refused room
// (another 4xx), a server's failure or nonsense is not a lost connection, and a server that
// asks to be joined again is going away for a moment. The text keeps no token.
TEST(MediaJoinError, TheRoomsErrorByKind) {
  using rtc_engine::EngineError;
  using rtc_engine::SignalError;
  const auto signal = [](SignalError::Kind kind, int status = 0, std::optional<SignalError::Leave> leave = {}) {
    return room::RoomError{room::RoomError::Engine{
        EngineError(SignalError{.kind = kind, .http_status = status, .leave = leave, .detail = "x"})}};
  };
  struct Row {
    const char* what;
    room::RoomError error;
    MediaJoinFailure kind;
  };
  const Row rows[] = {
      {"no connection", signal(SignalError::Kind::Connect), MediaJoinFailure::Unreachable},
      {"no answer in time", signal(SignalError::Kind::Timeout), MediaJoinFailure::Unreachable},
      {"401", signal(SignalError::Kind::Refused, 401), MediaJoinFailure::TokenRefused},
      {"403", signal(SignalError::Kind::Refused, 403), MediaJoinFailure::TokenRefused},
      {"404", signal(SignalError::Kind::Refused, 404), MediaJoinFailure::RoomRefused},
      {"503", signal(SignalError::Kind::Refused, 503), MediaJoinFailure::ServerFault},
      {"undecodable answer", signal(SignalError::Kind::Protocol), MediaJoinFailure::ServerFault},
      {"leave, come back", signal(SignalError::Kind::Leave, 0, SignalError::Leave{.can_reconnect = true}),
       MediaJoinFailure::Unreachable},
      {"leave for good", signal(SignalError::Kind::Leave, 0, SignalError::Leave{.can_reconnect = false}),
       MediaJoinFailure::RoomRefused},
      {"peer connection lost", room::RoomError{room::RoomError::Engine{EngineError::connection("ice failed")}},
       MediaJoinFailure::Unreachable},
      {"the engine's own fault", room::RoomError{room::RoomError::Engine{EngineError::internal("x")}},
       MediaJoinFailure::Internal},
      {"the room's own fault", room::RoomError::internal("x"), MediaJoinFailure::Internal},
      {"a refused request", room::RoomError{room::RoomError::Request{.reason = 3, .message = "x"}},
       MediaJoinFailure::RoomRefused},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(media_join_error(row.error, "tok.en").kind, row.kind) << row.what;
  }
  const auto scrubbed = media_join_error(room::RoomError::internal("wss://m/rtc?access_token=tok.en tok.en"), "tok.en");
  EXPECT_EQ(scrubbed.detail.find("tok.en"), std::string::npos) << scrubbed.detail;
}

}  // namespace
}  // namespace vokari::testkit
