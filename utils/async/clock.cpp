/*
 * Turns deadlines into wakeups through a shared TimerState: a Sleep creates one and hands it to
 * its clock's arm(), and the clock later calls fire(), which marks it and wakes its waiters.
 * SystemClock leaves the timing to an asio timer, while ManualClock keeps weak references and
 * fires from advance(). Interval builds periodic ticks by resetting one Sleep.
 */
#include "utils/async/clock.h"

namespace vokari::rt {

void detail::TimerState::fire() {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  Wakeups woken;
  std::lock_guard lock(mutex);
  fired = true;
  waiters.wake_all(woken);
}

std::uint64_t unix_micros(WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Clamped before the cast, since a negative count would wrap to a huge unsigned value.
  return us <= 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t unix_millis(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(WallTime t) { return unix_millis(t) / 1000; }

void SystemClock::arm(const std::shared_ptr<detail::TimerState>& timer) {
  std::lock_guard lock(timer->mutex);
  timer->timer.emplace(executor_, timer->deadline);
  // The handler holds only a weak reference, so a pending wait doesn't keep an abandoned timer
  // alive. A cancelled wait arrives with an error and fires nothing.
  timer->timer->async_wait([w = std::weak_ptr(timer)](error_code ec) {
    if (ec) return;
    if (auto t = w.lock()) t->fire();
  });
}

ManualClock::ManualClock(WallTime wall_start)
    : now_(MonoTime(std::chrono::hours(1))), wall_offset_(wall_start.time_since_epoch() - now_.time_since_epoch()) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch() + wall_offset_));
}

void ManualClock::arm(const std::shared_ptr<detail::TimerState>& timer) {
  {
    std::lock_guard lock(mutex_);
    if (timer->deadline > now_) {
      timers_.push_back(timer);
      return;
    }
  }
  // Fired outside mutex_, so that woken code may call back into this clock.
  timer->fire();
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<detail::TimerState>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    std::erase_if(timers_, [&](const std::weak_ptr<detail::TimerState>& w) {
      auto t = w.lock();
      if (!t) return true;
      if (t->deadline > now_) return false;
      due.push_back(std::move(t));
      return true;
    });
  }
  // Fires in deadline order, though now() already shows the final time for all of them.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& t : due) t->fire();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_offset_ = t.time_since_epoch() - now_.time_since_epoch();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [](const std::weak_ptr<detail::TimerState>& w) { return w.expired(); });
  return timers_.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<MonoTime> next;
  for (auto& w : timers_)
    if (auto t = w.lock(); t && (!next || t->deadline < *next)) next = t->deadline;
  return next;
}

Sleep::Sleep(Clock& clock, MonoTime deadline) : clock_(&clock) { reset(deadline); }

void Sleep::reset(MonoTime deadline) {
  // Waiters of the old state are woken, not left on a timer that will no longer fire for them.
  if (state_) {
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    if (state_->timer) state_->timer->cancel();
    state_->waiters.wake_all(woken);
  }
  state_ = std::make_shared<detail::TimerState>(deadline);
  clock_->arm(state_);
}

std::optional<Sleep::value_type> Sleep::try_take() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return std::monostate{};
  }
  // Ready once the clock reaches the deadline, even if the timer's handler hasn't run yet.
  if (clock_->now() >= state_->deadline) return std::monostate{};
  return std::nullopt;
}

void Sleep::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(state_->mutex);
  // Checked under the mutex fire() takes, so a waiter can't slip in between and miss the wakeup.
  if (state_->fired) return w->fire();
  state_->waiters.add(w);
}

void Sleep::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(state_->mutex);
  state_->waiters.remove(w);
}

asio::awaitable<void> Sleep::wait() { co_await rt::wait(*this); }

std::optional<Interval::value_type> Interval::try_take() {
  if (!sleep_.try_take()) return std::nullopt;
  const MonoTime due = sleep_.deadline();
  const MonoTime now = clock_->now();
  MonoTime next = due + period_;
  // With a 10 ms period and a tick due at 100, taking it at 105 makes the next due at 110; taking
  // it at 125 makes it 135.
  if (next <= now) next = now + period_;
  sleep_.reset(next);
  return due;
}

asio::awaitable<void> sleep_until(Clock& clock, MonoTime deadline) {
  Sleep s(clock, deadline);
  co_await rt::wait(s);
}

asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
  Sleep s(clock, d);
  co_await rt::wait(s);
}

}  // namespace vokari::rt
