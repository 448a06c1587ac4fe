#pragma once
// Runs a coroutine on a thread pool and waits for its result from the test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>

namespace vokari::rtc_engine::testkit {

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("no result within 60 s");
  if constexpr (std::is_void_v<T>) {
    f.get();
  } else {
    return f.get();
  }
}

}  // namespace vokari::rtc_engine::testkit
