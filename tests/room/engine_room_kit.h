#pragma once
// The fixture of rooms on the real engine against the Go test media server: the server,
// a pool to run the rooms' coroutines on, and waiting for one room event.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "room/room.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::room {

class EngineRoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    pool_.stop();
    pool_.join();
  }

  // Runs `a` on the pool and returns its result (wrapped: results need not be
  // default-constructible).
  template <class T>
  T block(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = boost::asio::co_spawn(
        pool_,
        [a = std::move(a)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
        boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no result in time");
    return *f.get();
  }

  // The first event of type E that `pred` accepts, within `limit`; the others are skipped.
  template <class E, class Pred>
  std::optional<E> wait_for(RoomEventReceiver& events, Pred pred,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto next = events.try_take();
      if (!next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!*next) return std::nullopt;  // the room's queue ended
      if (auto* e = std::get_if<E>(&**next); e && pred(*e)) return *e;
    }
    return std::nullopt;
  }
  template <class E>
  std::optional<E> wait_for(RoomEventReceiver& events, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for<E>(events, [](const E&) { return true; }, limit);
  }

  ::vokari::testkit::MediaServerProcess server;
  boost::asio::thread_pool pool_{2};
};

}  // namespace vokari::room
