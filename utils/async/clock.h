#pragma once
// The injectable clock: monotonic time for deadlines and periods, wall time for Unix
// seconds. Code that keeps time takes a `Clock&`; the program passes a SystemClock, tests
// a ManualClock whose timers fire only when the test advances it, so timing rules are
// tested without sleeping.

#include "utils/async/wait.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace vokari::rt {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {

struct TimerState {
  explicit TimerState(MonoTime d) : deadline(d) {}
  void fire();

  std::mutex mutex;
  const MonoTime deadline;
  bool fired = false;
  WaitList waiters;
  std::optional<asio::steady_timer> timer;  // the system clock's
};

}  // namespace detail

// Unix time of `t` in whole microseconds, milliseconds and seconds; 0 for times not later
// than 1970-01-01.
std::uint64_t unix_micros(WallTime t);
std::uint64_t unix_millis(WallTime t);
std::uint64_t unix_seconds(WallTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Whole seconds and milliseconds since 1970 on the wall clock (0 before it).
  std::int64_t unix_seconds() const { return static_cast<std::int64_t>(rt::unix_seconds(wall_now())); }
  std::uint64_t unix_millis() const { return rt::unix_millis(wall_now()); }

  // Makes `timer` fire at its deadline (at once when that has passed).
  virtual void arm(const std::shared_ptr<detail::TimerState>& timer) = 0;
};

// The real clocks; timers run on `executor`.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void arm(const std::shared_ptr<detail::TimerState>& timer) override;

 private:
  asio::any_io_executor executor_;
};

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  MonoTime now() const override;
  WallTime wall_now() const override;
  void arm(const std::shared_ptr<detail::TimerState>& timer) override;

  // Moves both clocks forward and fires every timer that is due.
  void advance(Duration d);
  // Sets the wall clock alone (a jump of the system time).
  void set_wall(WallTime t);
  // Timers armed, not fired, and still wanted by someone.
  std::size_t pending_timers() const;
  std::optional<MonoTime> next_deadline() const;

 private:
  mutable std::mutex mutex_;
  MonoTime now_;
  Duration wall_offset_;
  mutable std::vector<std::weak_ptr<detail::TimerState>> timers_;
};

// A deadline as a source: ready from its deadline on (and stays ready).
class Sleep {
 public:
  using value_type = std::monostate;
  Sleep(Clock& clock, MonoTime deadline);
  Sleep(Clock& clock, Duration d) : Sleep(clock, clock.now() + d) {}

  void reset(MonoTime deadline);
  MonoTime deadline() const { return state_->deadline; }
  asio::awaitable<void> wait();

  std::optional<value_type> try_take();
  void subscribe(const std::shared_ptr<detail::Waiter>& w);
  void unsubscribe(const detail::Waiter* w);

 private:
  Clock* clock_;
  std::shared_ptr<detail::TimerState> state_;
};

// Ticks every `period`, the first tick due at once. A tick missed by more than a period
// is not made up: the next one is due one period after it was taken.
class Interval {
 public:
  using value_type = MonoTime;  // when the tick was due
  Interval(Clock& clock, Duration period) : clock_(&clock), period_(period), sleep_(clock, clock.now()) {}

  asio::awaitable<MonoTime> tick() { return rt::wait(*this); }

  std::optional<value_type> try_take();
  void subscribe(const std::shared_ptr<detail::Waiter>& w) { sleep_.subscribe(w); }
  void unsubscribe(const detail::Waiter* w) { sleep_.unsubscribe(w); }

 private:
  Clock* clock_;
  Duration period_;
  Sleep sleep_;
};

asio::awaitable<void> sleep_until(Clock& clock, MonoTime deadline);
asio::awaitable<void> sleep_for(Clock& clock, Duration d);

}  // namespace vokari::rt
