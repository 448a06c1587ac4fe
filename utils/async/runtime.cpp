/*
 * Wakes waiting coroutines and builds notification, async locks, clocks and sleeps on top of that.
 * The things a task can wait on offer try_take, subscribe and unsubscribe, and guard their shared
 * state with a mutex. Each subscribe tests the condition again before it registers a waiter, so an
 * event that lands just after a failed try_take is not lost. A wake-up carries no result: it only
 * posts the waiter's handler, while the outcome stays in the source for a try_take to claim.
 * Sleeps and intervals share a TimerState, which a clock arms and fires.
 */
#include "utils/async/clock.h"
#include "utils/async/spawn.h"
#include "utils/async/sync.h"
#include "utils/async/wait.h"
#include "utils/log.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace vokari::rt {
namespace detail {

void Waiter::fire(error_code ec) {
  // Several sources may race to fire one waiter; the exchange lets only the first caller through.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  std::move_only_function<void(error_code)> handler;
  asio::any_io_executor work;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(handler_);
    work = std::move(work_);
  }
  if (!handler) return;  // fired before it was armed: cannot happen, armed first
  // Posted rather than called, because callers such as Notify::notify_one still hold their own
  // mutex, and a handler run inline that came back to the same source would deadlock.
  asio::post(work, [h = std::move(handler), ec]() mutable { h(ec); });
}

// WaitList has no lock of its own; the owner calls it with its mutex held.
void WaitList::remove(const Waiter* w) {
  std::erase_if(waiters_, [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
}

void WaitList::wake_all() {
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) w->fire();
}

void WaitList::wake_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    // A waiter that has already fired is skipped, so the single wake-up goes to one still waiting.
    if (!w->fired()) {
      w->fire();
      return;
    }
  }
}

std::uint_fast32_t random_seed() {
  // One generator per thread, seeded on that thread's first call, so no locking is needed.
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen();
}

// Rethrows to sort the exception by type, so `e` must not be null. An operation_aborted that
// escapes the task counts as cancellation and is not logged; system_error is caught before
// std::exception because it derives from it.
JoinError task_ended_by(std::exception_ptr e, const std::string& name) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, "cancelled"};
    log::logger("runtime").error("task {} ended abnormally: {}", name, err.what());
    return {JoinError::Kind::Failed, err.what()};
  } catch (const std::exception& err) {
    log::logger("runtime").error("task {} ended abnormally: {}", name, err.what());
    return {JoinError::Kind::Failed, err.what()};
  } catch (...) {
    log::logger("runtime").error("task {} ended abnormally: unknown exception", name);
    return {JoinError::Kind::Failed, "unknown exception"};
  }
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  // The inner executor may itself be a strand, hence the recursion; an io_context strand wraps a
  // concrete executor, so one step is enough there.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

void TimerState::fire() {
  std::lock_guard lock(mutex);
  // Stays set, so a waiter that subscribes after the deadline fires at once.
  fired = true;
  waiters.wake_all();
}

}  // namespace detail

// --- Notify ------------------------------------------------------------------------------

Notified::Notified(Notify& n) : notify_(&n) {
  std::lock_guard lock(n.mutex_);
  // Remembering the generation now means a notify_all between construction and the first wait is
  // still seen.
  generation_ = n.generation_;
}

std::optional<Notified::value_type> Notified::try_take() {
  std::lock_guard lock(notify_->mutex_);
  // The broadcast is checked first, so a waiter released by notify_all leaves a stored permit for
  // someone else.
  if (notify_->generation_ != generation_) {
    generation_ = notify_->generation_;
    return std::monostate{};
  }
  if (notify_->permit_) {
    notify_->permit_ = false;
    return std::monostate{};
  }
  return std::nullopt;
}

void Notified::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(notify_->mutex_);
  if (notify_->generation_ != generation_ || notify_->permit_) return w->fire();
  notify_->waiters_.add(w);
}

void Notified::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(notify_->mutex_);
  notify_->waiters_.remove(w);
  // A waiter woken for the permit may have taken something else instead: hand the
  // wake-up on, so the permit does not sit unseen while others wait.
  if (notify_->permit_) notify_->waiters_.wake_one();
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  // Permits do not add up: two calls with no taker in between release one wait.
  permit_ = true;
  waiters_.wake_one();
}

void Notify::notify_all() {
  std::lock_guard lock(mutex_);
  // Leaves no permit behind, so a Notified created after this call does not see it.
  ++generation_;
  waiters_.wake_all();
}

bool Notify::has_permit() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

asio::awaitable<void> Notify::wait() {
  // Created when the coroutine starts running, so a notify_all before the returned awaitable is
  // awaited goes unseen.
  Notified n(*this);
  co_await rt::wait(n);
}

// --- AsyncMutex ----------------------------------------------------------------------------

void AsyncMutexGuard::unlock() {
  // Clearing the pointer first makes a second unlock do nothing.
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

std::optional<AsyncMutexGuard> AsyncMutex::try_take() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

void AsyncMutex::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(mutex_);
  if (!locked_) return w->fire();
  waiters_.add(w);
}

void AsyncMutex::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(mutex_);
  waiters_.remove(w);
  // The waiter leaving may have used up the wake-up from release, so it is passed on while the
  // mutex is free.
  if (!locked_) waiters_.wake_one();
}

void AsyncMutex::release() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  // The lock is not handed over: the woken waiter must win try_take, and a newcomer may get there
  // first.
  waiters_.wake_one();
}

// --- RwLock --------------------------------------------------------------------------------

void RwLockGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(write_);
}

// One try at the lock, for reading or writing, in the form rt::wait takes. It only points at the
// RwLock, which must outlive it.
struct RwLock::Attempt {
  using value_type = RwLockGuard;
  RwLock* lock;
  bool write;

  std::optional<RwLockGuard> try_take() {
    std::lock_guard g(lock->mutex_);
    if (!ready()) return std::nullopt;
    if (write)
      lock->writer_ = true;
    else
      ++lock->readers_;
    return RwLockGuard(lock, write);
  }
  // Under the lock's mutex. A waiting writer keeps new readers out.
  bool ready() const {
    if (write) return !lock->writer_ && lock->readers_ == 0;
    // With one reader inside and one writer waiting, a new reader is refused although readers
    // could share; once the first reader leaves, readers_ is 0 and the writer may enter.
    return !lock->writer_ && lock->writers_waiting_ == 0;
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard g(lock->mutex_);
    if (ready()) return w->fire();
    lock->waiters_.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    std::lock_guard g(lock->mutex_);
    lock->waiters_.remove(w);
  }
};

asio::awaitable<RwLockGuard> RwLock::read() {
  Attempt a{this, false};
  co_return co_await rt::wait(a);
}

asio::awaitable<RwLockGuard> RwLock::write() {
  Attempt a{this, true};
  // A free lock is taken here without ever counting as a waiting writer.
  if (auto g = a.try_take()) co_return std::move(*g);
  {
    std::lock_guard g(mutex_);
    ++writers_waiting_;
  }
  // Runs however the wait ends, by success or by exception. Without it a cancelled writer would
  // stay counted and shut readers out for good. After success the readers it wakes still find
  // writer_ set and keep waiting.
  struct Leave {
    RwLock* l;
    ~Leave() {
      std::lock_guard g(l->mutex_);
      --l->writers_waiting_;
      l->waiters_.wake_all();  // readers held back by this writer may go
    }
  } leave{this};
  co_return co_await rt::wait(a);
}

std::optional<RwLockGuard> RwLock::try_read() { return Attempt{this, false}.try_take(); }
std::optional<RwLockGuard> RwLock::try_write() { return Attempt{this, true}.try_take(); }

void RwLock::release(bool write) {
  std::lock_guard g(mutex_);
  if (write)
    writer_ = false;
  else
    --readers_;
  // Everyone is woken because several readers may be able to enter together; those not ready must
  // wait again.
  waiters_.wake_all();
}

// --- Clocks --------------------------------------------------------------------------------

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

void SystemClock::arm(const std::shared_ptr<detail::TimerState>& timer) {
  std::lock_guard lock(timer->mutex);
  timer->timer.emplace(executor_, timer->deadline);
  // The handler holds a weak pointer because the state owns the timer; a strong one would keep an
  // abandoned sleep alive until its deadline.
  timer->timer->async_wait([w = std::weak_ptr(timer)](error_code ec) {
    if (ec) return;
    if (auto t = w.lock()) t->fire();
  });
}

// The offset makes wall_now start at wall_start. With a start 10 h after the epoch and now_ at 1 h
// it is 9 h, and advancing by 30 min gives 10 h 30 min.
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
  // Already due, so it fires here, after mutex_ is released; the clock's lock and a timer's lock
  // are never held together.
  timer->fire();
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<detail::TimerState>> due;
  {
    std::lock_guard lock(mutex_);
    // Time jumps in one step: a task woken for an early deadline already reads the final time.
    now_ += d;
    std::erase_if(timers_, [&](const std::weak_ptr<detail::TimerState>& w) {
      auto t = w.lock();
      if (!t) return true;
      if (t->deadline > now_) return false;
      due.push_back(std::move(t));
      return true;
    });
  }
  // Fires in deadline order, whatever order the timers were armed in; equal deadlines have no
  // fixed order.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& t : due) t->fire();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  // Moves only the wall time. now_ and the deadlines stay put, so no timer fires.
  wall_offset_ = t.time_since_epoch() - now_.time_since_epoch();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  // Sleeps that were dropped leave expired entries, which must go before counting.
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
  if (state_) {
    std::lock_guard lock(state_->mutex);
    if (state_->timer) state_->timer->cancel();
    // Waiters on the old state would otherwise be stranded, since its timer is cancelled and the
    // state is about to be replaced.
    state_->waiters.wake_all();
  }
  state_ = std::make_shared<detail::TimerState>(deadline);
  clock_->arm(state_);
}

std::optional<Sleep::value_type> Sleep::try_take() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return std::monostate{};
  }
  // The deadline may have passed before the timer's handler has run, so the clock is asked as
  // well.
  if (clock_->now() >= state_->deadline) return std::monostate{};
  return std::nullopt;
}

void Sleep::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(state_->mutex);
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
  // Missed ticks are skipped, not replayed. With period 10 and due 100, a take at 104 sets the
  // next tick to 110, while one at 125 sets it to 135, which shifts the rhythm.
  if (next <= now) next = now + period_;
  sleep_.reset(next);
  // Returns the time the tick was due, which may be earlier than now.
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
