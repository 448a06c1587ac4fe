/*
 * Checks a promise that is resolved at most once, with waiters that start before or after that
 * moment. Waiters are spawned on an io_context which the test drives by hand: poll() brings them
 * to their suspension point, and run() carries them to the end. A waiter gets the first value, or
 * an empty optional when the promise is destroyed unresolved.
 */
#include "utils/promise.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>

#include "utils/async/runtime.h"

namespace vokari {
namespace {

using namespace std::chrono_literals;

// Runs `a` to its end on the context and returns its value.
template <class T>
T run(rt::asio::io_context& io, rt::asio::awaitable<T> a) {
  auto f = rt::asio::co_spawn(io, std::move(a), rt::asio::use_future);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without this.
    io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  return f.get();
}

TEST(Promise, ResolvedOnceWaitersSeeOnlyTheFirstValue) {
  rt::asio::io_context io;
  Promise<std::string> sid;
  auto early = rt::spawn(io.get_executor(), sid.wait());
  // Lets the waiter start and suspend, so that the resolve below has to wake it.
  io.poll();
  EXPECT_FALSE(early.finished());
  EXPECT_EQ(sid.try_get(), std::nullopt);

  ASSERT_TRUE(sid.resolve("RM_1").has_value());
  const auto again = sid.resolve("RM_2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "promise already used");

  EXPECT_EQ(run(io, early.join()).value(), "RM_1");
  EXPECT_EQ(run(io, sid.wait()), "RM_1");
  EXPECT_EQ(sid.try_get(), "RM_1");
}

TEST(Promise, AWaiterOutlivingAnUnresolvedPromiseEndsWithoutAValue) {
  rt::asio::io_context io;
  auto promise = std::make_unique<Promise<int>>();
  auto waiter = rt::spawn(io.get_executor(), promise->wait());
  io.poll();
  EXPECT_FALSE(waiter.finished());
  // The waiter is still suspended here, so its wait must not depend on the promise object staying
  // alive.
  promise.reset();
  EXPECT_EQ(run(io, waiter.join()).value(), std::nullopt);
}

}  // namespace
}  // namespace vokari
