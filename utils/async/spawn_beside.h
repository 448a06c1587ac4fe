#pragma once
// `spawn_beside`: `spawn` for a caller that must not be held, such as the engine's loop.
//
// A task spawned from a thread that runs its executor would otherwise begin at once, inside
// the caller's step, and run there up to its first wait: all its opening work (building a
// connection, a call into the media library that waits for one of its threads) holds the
// caller. Here the task's first step is posted: `spawn_beside` returns before any of it has
// run, and the task begins on a step of its own. A task spawned so may start after work
// queued later; what it measures from its start (a deadline) is best taken by the caller.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async/spawn.h"

namespace vokari::rt {

template <class Task>
auto spawn_beside(const asio::any_io_executor& executor, Task task, std::string name = "task") {
  if constexpr (detail::is_awaitable<Task>::value) {
    return spawn_beside(
        executor, [t = std::move(task)]() mutable { return std::move(t); }, std::move(name));
  } else {
    using Awaitable = std::invoke_result_t<Task&>;
    return spawn(
        executor,
        [f = std::move(task)]() mutable -> Awaitable {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_return co_await f();
        },
        std::move(name));
  }
}

}  // namespace vokari::rt
