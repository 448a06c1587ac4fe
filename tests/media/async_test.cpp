// The asynchronous operations awaited in a coroutine on an io_context, as the engine does.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "media/peer/async.h"
#include "tests/media/gone_runtime.h"
#include "tests/support/loopback.h"

namespace vokari::media {
namespace {

namespace asio = boost::asio;

TEST(AsyncOperations, OfferAnswerInACoroutineResumeOnTheRuntime) {
  testkit::LoopbackPair pair;
  pair.a.create_data_channel("x", {});
  asio::io_context io;
  std::thread::id runtime_thread;
  std::vector<std::thread::id> resumed_on;
  std::optional<RtcError> error;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        runtime_thread = std::this_thread::get_id();
        auto offer = co_await async_create_offer(pair.a, {}, asio::use_awaitable);
        resumed_on.push_back(std::this_thread::get_id());
        if (!offer) {
          error = offer.error();
          co_return;
        }
        auto text = offer->to_string();
        auto set = co_await async_set_local_description(pair.a, std::move(*offer), asio::use_awaitable);
        resumed_on.push_back(std::this_thread::get_id());
        if (!set) {
          error = set.error();
          co_return;
        }
        auto remote = session_description_parse(text, SdpType::Offer);
        if (!remote) co_return;
        auto set_remote = co_await async_set_remote_description(pair.b, std::move(*remote), asio::use_awaitable);
        if (!set_remote) {
          error = set_remote.error();
          co_return;
        }
        auto answer = co_await async_create_answer(pair.b, {}, asio::use_awaitable);
        resumed_on.push_back(std::this_thread::get_id());
        if (!answer) {
          error = answer.error();
          co_return;
        }
        EXPECT_EQ(answer->sdp_type(), SdpType::Answer);
        // A remote answer on a connection in stable: the error arrives as a value.
        auto wrong = co_await async_set_remote_description(pair.b, std::move(*answer), asio::use_awaitable);
        EXPECT_FALSE(wrong);
        if (!wrong) {
          EXPECT_EQ(wrong.error().error_type, RtcErrorType::InvalidState);
        }
        finished = true;
      },
      asio::detached);
  io.run_for(testkit::kWait);
  EXPECT_FALSE(error) << (error ? to_string(*error) : "");
  EXPECT_TRUE(finished);
  for (auto id : resumed_on) EXPECT_EQ(id, runtime_thread);
}

// The library's side of an operation, answered whenever the test says.
struct LateAnswer {
  VoidCallback done;
  auto start() {
    return [this](VoidCallback d) { done = std::move(d); };
  }
};

// The runtime goes while a task waits for the library: its shutdown destroys the waiting
// task, and the library's later answer is dropped (not posted into the gone context).
TEST(AsyncOperations, AnAnswerAfterTheRuntimeWentIsDropped) {
  LateAnswer library;
  bool written = false;
  EXPECT_TRUE(testkit::task_goes_with_its_runtime<VoidResult>(library.start(), written))
      << "the context's shutdown destroyed the waiting task";
  ASSERT_TRUE(library.done) << "the operation started";
  library.done(VoidResult{});
  library.done = nullptr;
  EXPECT_FALSE(written);
}

// A cancelled waiter ends at once with operation_aborted; the answer that comes later is
// dropped.
TEST(AsyncOperations, ACancelledWaitEndsAtOnceAndTheLaterAnswerIsDropped) {
  LateAnswer library;
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool aborted = false, written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await detail::async_answer<VoidResult>(asio::use_awaitable, library.start());
          written = true;
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_TRUE(library.done);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  library.done(VoidResult{});
  io.poll();
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace vokari::media
