#include "utils/async/wait.h"

#include <boost/asio/defer.hpp>

#include <shared_mutex>
#include <unordered_map>

namespace vokari::rt::detail {

// The waiters armed on one execution context, and whether it is still there. Kept by the
// context's service and by every waiter armed on it, so a waiter fired after the context
// has gone still finds out that it has.
class ArmedWaiters {
 public:
  static std::shared_ptr<ArmedWaiters> of(asio::execution_context& context);

  // Takes `w` in while it waits; false when the context is gone.
  bool add(std::shared_ptr<Waiter> w) {
    std::shared_lock life(life_);
    if (dead_) return false;
    std::lock_guard lock(mutex_);
    armed_.emplace(w.get(), std::move(w));
    return true;
  }

  // Posts `w`'s handler (`here`: as a continuation of the running handler), unless the
  // context is gone: then the handler is destroyed instead (outside the lock: that unwinds
  // its coroutine).
  void post(Waiter* w, asio::any_io_executor& work, Waiter::Handler& handler, error_code ec, bool here = false) {
    std::shared_ptr<Waiter> released;
    // Shared, so the context cannot shut down half-way through the post, while posts from
    // other threads go on at the same time: a post may wake a thread of the context, and
    // one lock held through that made every other post (timers, queues) sleep behind it.
    std::shared_lock life(life_);
    {
      std::lock_guard lock(mutex_);
      if (auto it = armed_.find(w); it != armed_.end()) {
        released = std::move(it->second);
        armed_.erase(it);
      }
    }
    if (dead_) return;
    auto resume = [h = std::move(handler), ec]() mutable { h(ec); };
    if (here) {
      asio::defer(work, std::move(resume));
    } else {
      asio::post(work, std::move(resume));
    }
  }

  // The context shuts down: every handler still armed on it is destroyed uncalled.
  void shut_down() {
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> armed;
    {
      std::unique_lock life(life_);
      dead_ = true;
      std::lock_guard lock(mutex_);
      armed.swap(armed_);
    }
    for (auto& [_, w] : armed) w->drop();
  }

 private:
  // Held shared by every post and arming, alone by the shut-down; `dead_` is under it.
  std::shared_mutex life_;
  bool dead_ = false;
  // The map alone, held briefly.
  std::mutex mutex_;
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> armed_;
};

namespace {

class WaiterService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaiterService(asio::execution_context& context)
      : asio::execution_context::service(context), waiters(std::make_shared<ArmedWaiters>()) {}
  void shutdown() override { waiters->shut_down(); }

  const std::shared_ptr<ArmedWaiters> waiters;
};

}  // namespace

std::shared_ptr<ArmedWaiters> ArmedWaiters::of(asio::execution_context& context) {
  return asio::use_service<WaiterService>(context).waiters;
}

void Waiter::arm(asio::execution_context& context, asio::any_io_executor work, Handler handler) {
  auto self = shared_from_this();  // a post may resume the wait, which lets go of this waiter
  auto home = ArmedWaiters::of(context);
  error_code ec;
  {
    std::lock_guard lock(mutex_);
    if (!fired_.load(std::memory_order_relaxed)) {
      if (!home->add(self)) return;  // the context is gone: the handler is destroyed uncalled
      home_ = std::move(home);
      work_ = std::move(work);
      handler_ = std::move(handler);
      return;
    }
    ec = ec_;  // fired while subscribing
  }
  home->post(this, work, handler, ec);
}

void Waiter::fire(error_code ec, bool here) {
  Handler handler;
  asio::any_io_executor work;
  std::shared_ptr<ArmedWaiters> home;
  {
    std::lock_guard lock(mutex_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    ec_ = ec;
    if (!handler_) return;  // not armed yet: `arm` posts
    handler = std::move(handler_);
    work = std::move(work_);
    home = std::move(home_);
  }
  home->post(this, work, handler, ec, here);
}

void Waiter::drop() {
  Handler handler;
  asio::any_io_executor work;
  {
    std::lock_guard lock(mutex_);
    fired_.store(true, std::memory_order_release);
    handler = std::move(handler_);
    work = std::move(work_);
    home_.reset();
  }
}

void Wakeups::fire() {
  auto all = std::move(list_);
  list_.clear();
  for (auto& w : all) w->fire({}, here_);
}

void WaitList::remove(const Waiter* w) {
  std::erase_if(waiters_, [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
}

void WaitList::wake_all(Wakeups& out) {
  for (auto& w : waiters_) out.add(std::move(w));
  waiters_.clear();
}

void WaitList::wake_one(Wakeups& out) {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (!w->fired()) {
      out.add(std::move(w));
      return;
    }
  }
}

std::uint_fast32_t random_seed() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen();
}

}  // namespace vokari::rt::detail
