// The asynchronous operations awaited in a coroutine on an io_context, as the engine does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "media/async.h"
#include "tests/media/loopback.h"

namespace vokari::media {
namespace {

namespace asio = boost::asio;

TEST(AsyncOperations, OfferAnswerInACoroutineResumeOnTheRuntime) {
  testing::LoopbackPair pair;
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
        if (!offer) { error = offer.error(); co_return; }
        auto text = offer->to_string();
        auto set = co_await async_set_local_description(pair.a, std::move(*offer), asio::use_awaitable);
        resumed_on.push_back(std::this_thread::get_id());
        if (!set) { error = set.error(); co_return; }
        auto remote = session_description_parse(text, SdpType::Offer);
        if (!remote) co_return;
        auto set_remote = co_await async_set_remote_description(pair.b, std::move(*remote), asio::use_awaitable);
        if (!set_remote) { error = set_remote.error(); co_return; }
        auto answer = co_await async_create_answer(pair.b, {}, asio::use_awaitable);
        resumed_on.push_back(std::this_thread::get_id());
        if (!answer) { error = answer.error(); co_return; }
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
  io.run_for(testing::kWait);
  EXPECT_FALSE(error) << (error ? to_string(*error) : "");
  EXPECT_TRUE(finished);
  for (auto id : resumed_on) EXPECT_EQ(id, runtime_thread);
}

}  // namespace
}  // namespace vokari::media
