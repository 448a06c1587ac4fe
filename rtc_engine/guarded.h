#pragma once
// A value behind its own short lock, reached only through a function that must not wait.

#include <mutex>
#include <utility>

namespace vokari::rtc_engine {

// A value behind its own short lock; never held across a wait.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vokari::rtc_engine
