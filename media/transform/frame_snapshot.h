#pragma once
// A value that a media-library thread reads for every frame and that others change rarely
// (a chain's stages and callbacks, a handler's timing callbacks, the server's trailer).
//
// Reading takes no lock and allocates nothing: a reader counts itself in and loads the
// current copy. A change copies the current value, edits the copy and publishes it. An
// older copy stays until no reader is inside: it goes at once when none is, else when the
// last reader of that moment leaves (which is then the only time a reader takes the lock).

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vokari::media {

template <class T>
class FrameSnapshot {
 public:
  explicit FrameSnapshot(T initial = T{}) {
    versions_.push_back(std::make_unique<T>(std::move(initial)));
    current_.store(versions_.back().get());
  }
  FrameSnapshot(const FrameSnapshot&) = delete;
  FrameSnapshot& operator=(const FrameSnapshot&) = delete;

  // The current value, held for as long as this lives.
  class Read {
   public:
    explicit Read(const FrameSnapshot& s) : s_(s) {
      s_.readers_.fetch_add(1, std::memory_order_seq_cst);
      value_ = s_.current_.load(std::memory_order_seq_cst);
    }
    ~Read() {
      if (s_.readers_.fetch_sub(1, std::memory_order_acq_rel) == 1 && s_.retired_.load(std::memory_order_acquire))
        s_.reclaim();
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    const FrameSnapshot& s_;
    const T* value_;
  };

  // Publishes a copy of the current value changed by `change(T&)`.
  template <class Change>
  void update(Change&& change) {
    std::vector<std::unique_ptr<T>> gone;  // released after the lock
    {
      std::lock_guard lock(mutex_);
      auto next = std::make_unique<T>(*versions_.back());
      std::forward<Change>(change)(*next);
      versions_.push_back(std::move(next));
      current_.store(versions_.back().get(), std::memory_order_seq_cst);
      retired_.store(true, std::memory_order_release);
      if (readers_.load(std::memory_order_seq_cst) == 0) gone = drop_old();
    }
  }

  // A copy of the current value.
  T get() const {
    Read r(*this);
    return *r;
  }

 private:
  // Under the lock: every version but the current one.
  std::vector<std::unique_ptr<T>> drop_old() const {
    std::vector<std::unique_ptr<T>> gone;
    for (std::size_t i = 0; i + 1 < versions_.size(); ++i) gone.push_back(std::move(versions_[i]));
    versions_.erase(versions_.begin(), versions_.end() - 1);
    retired_.store(false, std::memory_order_release);
    return gone;
  }

  void reclaim() const {
    std::vector<std::unique_ptr<T>> gone;
    std::lock_guard lock(mutex_);
    if (readers_.load(std::memory_order_seq_cst) == 0) gone = drop_old();
  }

  mutable std::atomic<int> readers_{0};
  mutable std::atomic<bool> retired_{false};
  std::atomic<const T*> current_{nullptr};
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<T>> versions_;  // the current one last
};

}  // namespace vokari::media
