#pragma once
// A task that awaits one of the binding's operations on an io_context, and the context
// destroyed while the task waits: the library's answer then comes too late.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "media/peer/async.h"

namespace vokari::media::testkit {

// Starts the operation (`start` hands the library's callback on) in a task, destroys the
// task's context while it waits, and says whether the task went with it. `written` is set
// if the task ever goes on after its wait.
template <class Result, class Start>
bool task_goes_with_its_runtime(Start start, bool& written) {
  namespace asio = boost::asio;
  std::weak_ptr<int> task_alive;
  {
    asio::io_context io;
    auto probe = std::make_shared<int>(0);
    task_alive = probe;
    asio::co_spawn(
        io,
        [&written, start = std::move(start), probe = std::move(probe)]() mutable -> asio::awaitable<void> {
          co_await detail::async_answer<Result>(asio::use_awaitable, std::move(start));
          written = true;
        },
        asio::detached);
    io.poll();
  }
  return task_alive.expired();
}

}  // namespace vokari::media::testkit
