#pragma once
// Waiting on a coroutine from a benchmark's own thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vokari::bench {

// Runs `a` on `pool` and returns its result; throws when there is none within `limit`.
template <class T>
T block(boost::asio::thread_pool& pool, boost::asio::awaitable<T> a,
        std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("no result within " + std::to_string(limit.count()) + " s");
  if constexpr (!std::is_void_v<T>) return f.get();
}

}  // namespace vokari::bench
