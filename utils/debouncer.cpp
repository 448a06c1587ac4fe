#include "utils/debouncer.h"

#include <utility>

#include "utils/async/wait.h"

namespace vokari {

namespace {

// `first` is the deadline set when the debouncer was made; each call carries the time it
// was made, so a task that runs late still counts the delay from the call.
rt::asio::awaitable<void> debounce(rt::Clock& clock, rt::MonoTime first, rt::Duration delay,
                                   rt::OneshotReceiver<std::monostate> cancel, rt::QueueReceiver<rt::MonoTime> calls,
                                   Debouncer::Action action) {
  rt::Sleep deadline(clock, first);
  for (;;) {
    auto woke = co_await rt::select(cancel, calls, deadline);
    if (woke.index() == 0) co_return;  // cancelled, or the owner went away
    if (woke.index() == 1) {
      const auto& called = std::get<1>(woke);
      if (!called) co_return;  // every call sender gone: the owner went away
      if (*called + delay > deadline.deadline()) deadline.reset(*called + delay);
      continue;
    }
    break;
  }
  // A cancel that came before the task saw the deadline still wins.
  if (cancel.try_take()) co_return;
  // From here on calls are refused: the action below covers every call accepted so far.
  calls.reset();
  cancel.reset();
  co_await action();
}

}  // namespace

Debouncer::Debouncer(const rt::asio::any_io_executor& executor, rt::Clock& clock, rt::Duration delay, Action action)
    : clock_(&clock) {
  auto [cancel_tx, cancel_rx] = rt::make_oneshot<std::monostate>();
  auto [calls_tx, calls_rx] = rt::make_queue<rt::MonoTime>();
  cancel_ = std::move(cancel_tx);
  calls_ = std::move(calls_tx);
  task_ = rt::spawn(
      executor,
      debounce(clock, clock.now() + delay, delay, std::move(cancel_rx), std::move(calls_rx), std::move(action)),
      "debouncer");
}

bool Debouncer::call() const { return calls_.send(clock_->now()); }

bool Debouncer::ended() const { return !calls_.receiver_alive(); }

void Debouncer::cancel() {
  cancel_.send(std::monostate{});
  // The wait ends with the cancel; calls from now on are refused at once.
  calls_.reset();
}

}  // namespace vokari
