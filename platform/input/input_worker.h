#pragma once
// A thread of its own for replaying remote input: the injector's round trips to the
// display (the window under the point, the focus, the keyboard's state) stay off the
// caller's thread, which only queues. Inputs are replayed one by one in the order given.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/input/remote_input.h"

namespace vokari::platform {

class InputWorker {
 public:
  explicit InputWorker(std::shared_ptr<InputInjector> injector);
  // Replays what is queued, then ends the thread.
  ~InputWorker();
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  const std::shared_ptr<InputInjector>& injector() const { return injector_; }
  // Queues one input. Beyond `kMaxQueued` waiting inputs a new press or movement is
  // dropped; a release never is.
  void inject(const InputEvent& input, const ScreenRect& area, const InputScope& scope);
  // Queues letting go of everything the injector holds.
  void release_all();
  // Waits until everything queued before the call has been replayed.
  void flush();

  static constexpr std::size_t kMaxQueued = 1024;
  // While injected keys are held, how often the thread checks that they can still reach
  // the shared window (and lets go of them otherwise) without waiting for the next input.
  static constexpr std::chrono::milliseconds kHeldKeysCheck{50};

 private:
  struct Job {
    std::optional<InputEvent> input;  // none: release everything
    ScreenRect area;
    InputScope scope;
  };
  void run();

  std::shared_ptr<InputInjector> injector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace vokari::platform
