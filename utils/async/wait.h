#pragma once
// The waiting core of the asynchronous primitives.
//
// Every primitive (queue, one-shot, watch, notification, locks, join handle, timers) is a
// "source": something that can be checked and taken from without waiting (`try_take`), and
// that wakes a subscribed waiter when it may have become ready. Waiting never takes
// anything: a waiter is only woken, and then takes from its sources itself. So a wait that
// is cancelled at any point leaves every item where it was, and `select` can look at its
// sources in a random order on every pass.
//
// A source S provides:
//   using value_type = ...;
//   std::optional<value_type> try_take();
//   void subscribe(const std::shared_ptr<detail::Waiter>&);  // fires at once when ready
//   void unsubscribe(const detail::Waiter*);
//
// Cancellation: a wait completes with `operation_aborted` when the coroutine's cancellation
// slot is emitted (the terminal cancellation of `JoinHandle::abort`); as everywhere in
// Asio's coroutines, that unwinds the coroutine with a boost::system::system_error, which
// the task's join handle reports as `JoinError::Kind::Cancelled`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <tuple>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

namespace vokari::rt {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class ArmedWaiters;

// One pending wait. It completes once: the first `fire` posts the coroutine's handler to
// its executor; later calls do nothing. Thread-safe.
//
// A wait subscribes to its sources first and arms its waiter last. A fire that comes
// before the waiter is armed (a source ready at subscription, from this thread or
// another) is only recorded, and `arm` posts it. So nothing touches the waiting coroutine
// after the post that may resume it, on another thread, at once.
//
// An armed waiter is known to its execution context (`ArmedWaiters`): when the context
// shuts down, the handlers still armed on it are destroyed with their coroutines, and
// later fires do nothing.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = std::move_only_function<void(error_code)>;

  template <class H>
  void arm(H&& handler) {
    auto ex = asio::get_associated_executor(handler);
    auto& context = asio::query(ex, asio::execution::context);
    auto work = asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    arm(context, std::move(work), Handler([h = std::forward<H>(handler)](error_code ec) mutable { std::move(h)(ec); }));
  }

  // With `here`, the wait is handed on as a continuation of the running handler: fired on
  // a thread of the waiter's own context, the coroutine resumes on that same thread once
  // the handler returns, instead of on a sleeping thread woken for it (each such hand-over
  // costs a thread switch). Meant for a task that passes an item on and then waits itself;
  // from any other thread it is an ordinary post.
  void fire(error_code ec = {}, bool here = false);
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class ArmedWaiters;
  void arm(asio::execution_context& context, asio::any_io_executor work, Handler handler);
  // The context is shutting down: forgets the handler without calling it.
  void drop();

  std::mutex mutex_;
  std::atomic<bool> fired_{false};  // written under mutex_
  error_code ec_;
  std::shared_ptr<ArmedWaiters> home_;
  asio::any_io_executor work_;
  Handler handler_;
};

// Waiters taken off a list under their source's lock and fired when this goes out of scope.
// Declare it before the lock guard, so the waiters fire after the lock is released: firing
// posts a coroutine's handler, and on a context that is shutting down the post destroys the
// coroutine at once, whose clean-up may take the same lock.
class Wakeups {
 public:
  // `here`: the waiters are handed on to this thread (see `Waiter::fire`).
  explicit Wakeups(bool here = false) : here_(here) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { fire(); }
  void add(std::shared_ptr<Waiter> w) { list_.push_back(std::move(w)); }
  void fire();

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
  bool here_ = false;
};

// The waiters subscribed to one source. Used under that source's own lock.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
  void remove(const Waiter* w);
  // Takes every subscribed waiter off the list into `out`, to be woken.
  void wake_all(Wakeups& out);
  // Takes the first waiter that is not awake yet into `out` (and forgets those that are).
  void wake_one(Wakeups& out);
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->fire(asio::error::operation_aborted);
  }
};

// Seeds the generator of one `select` when the caller gives none.
std::uint_fast32_t random_seed();

// A source whose state lives apart from the object the caller waits on (a media stream
// whose queue its sink shares) hands that state out with `share()`, a shared pointer to a
// source of the same value type. A wait holds it for as long as it runs, so a stream that
// is closed and released while a task waits on it wakes that task, which then finds the
// end of the stream in the state it holds instead of touching the released object.
template <class S>
concept SharedSource = requires(S& s) {
  { s.share() } -> std::convertible_to<std::shared_ptr<typename decltype(s.share())::element_type>>;
  requires std::same_as<typename decltype(s.share())::element_type::value_type, typename S::value_type>;
};

template <class S>
auto hold(S& source) {
  if constexpr (SharedSource<S>)
    return source.share();
  else
    return &source;
}

}  // namespace detail

// Waits until one of the sources may be ready; takes nothing. Throws
// boost::system::system_error(operation_aborted) when the wait is cancelled.
template <class... S>
asio::awaitable<void> wait_ready(S&... sources) {
  auto waiter = std::make_shared<detail::Waiter>();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        // The slot handler is left in place after completion: it holds the waiter
        // weakly and firing twice does nothing, so a late cancellation is harmless.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::CancelWaiter>(detail::CancelWaiter{waiter});
        (sources.subscribe(waiter), ...);
        // Last: once armed, the coroutine may resume on another thread and take the
        // waiter and the sources with it.
        waiter->arm(std::move(handler));
      },
      token);
  (sources.unsubscribe(waiter.get()), ...);
  if (ec) throw boost::system::system_error(ec);
}

// Waits for one source and takes its value.
template <class S>
asio::awaitable<typename S::value_type> wait(S& source) {
  auto held = detail::hold(source);
  for (;;) {
    if (auto v = held->try_take()) co_return std::move(*v);
    co_await wait_ready(*held);
  }
}

// Waits for the first of several sources and takes one value from it. Whenever more than
// one is ready, the one looked at first is drawn from `rng` on every pass, so no source
// can starve the others. The result's index tells which source it came from. A cancelled
// select takes nothing from any source.
template <class Rng, class... S>
requires(sizeof...(S) >= 2) asio::awaitable<std::variant<typename S::value_type...>> select_with(Rng& rng,
                                                                                                 S&... sources) {
  using Result = std::variant<typename S::value_type...>;
  constexpr std::size_t n = sizeof...(S);
  auto held = std::make_tuple(detail::hold(sources)...);
  for (;;) {
    std::array<std::size_t, n> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    std::optional<Result> out;
    auto try_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      if (auto v = std::get<I>(held)->try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
    };
    for (std::size_t which : order) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((which == I ? try_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
      }
      (std::index_sequence_for<S...>{});
      if (out) co_return std::move(*out);
    }
    auto ready = std::apply([](auto&... h) { return wait_ready(*h...); }, held);
    co_await std::move(ready);
  }
}

template <class... S>
requires(sizeof...(S) >= 2) asio::awaitable<std::variant<typename S::value_type...>> select(S&... sources) {
  // A generator of this wait's own: the coroutine may move between threads.
  std::minstd_rand rng(detail::random_seed());
  co_return co_await select_with(rng, sources...);
}

}  // namespace vokari::rt
