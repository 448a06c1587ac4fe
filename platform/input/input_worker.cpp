/*
 * Callers append jobs under one mutex, and a single thread takes them from the front and runs each
 * with the mutex released, so slow injector calls do not hold up a caller. Two running counts,
 * queued and done, let a flush wait for its place in the queue. One condition variable signals
 * both new and finished work, hence notify_all.
 */
#include "platform/input/input_worker.h"

#include <pthread.h>

namespace vokari::platform {

InputWorker::InputWorker(std::shared_ptr<InputInjector> injector) : injector_(std::move(injector)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "control");
    run();
  });
}

InputWorker::~InputWorker() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void InputWorker::inject(const InputEvent& input, const ScreenRect& area, const InputScope& scope) {
  {
    std::lock_guard lock(mutex_);
    // A full queue still accepts releases, so a key whose press is already queued does not stay
    // down.
    if (jobs_.size() >= kMaxQueued && !is_release(input)) return;
    jobs_.push_back({input, area, scope});
    ++queued_;
  }
  changed_.notify_all();
}

void InputWorker::release_all() {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::nullopt, {}, {}});
    ++queued_;
  }
  changed_.notify_all();
}

void InputWorker::flush() {
  std::unique_lock lock(mutex_);
  // Later jobs do not prolong the wait: with queued_ at 7, it ends once done_ reaches 7.
  const std::uint64_t target = queued_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void InputWorker::run() {
  std::unique_lock lock(mutex_);
  // The scope of the last input while the keys it left held are watched.
  std::optional<InputScope> watched;
  const auto ready = [&] { return ending_ || !jobs_.empty(); };
  for (;;) {
    if (watched) {
      if (!changed_.wait_for(lock, kHeldKeysCheck, ready)) {
        lock.unlock();
        if (!injector_->release_stray_keys(*watched)) watched.reset();
        lock.lock();
        continue;
      }
    } else {
      changed_.wait(lock, ready);
    }
    if (jobs_.empty()) return;  // ending, with everything replayed
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (job.input) {
      (void)injector_->inject_input(*job.input, job.area, job.scope);
      if (injector_->holds_keys()) {
        watched = job.scope;
      } else {
        watched.reset();
      }
    } else {
      injector_->release_all();
      watched.reset();
    }
    lock.lock();
    // Counted only after the injector has returned, so flush never ends early.
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace vokari::platform
