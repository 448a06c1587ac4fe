#pragma once
// The desktop shell's events (hot keys, tray clicks), gathered by a thread of their own
// until the shell stops.

#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/desktop_shell.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_window.h"

namespace vokari::testkit {

class ShellEventLog {
 public:
  explicit ShellEventLog(platform::DesktopShell& shell) : shell_(shell) {
    thread_ = std::thread([this] {
      while (auto e = shell_.next_event()) {
        std::lock_guard lock(mutex_);
        events_.push_back(*e);
      }
    });
  }
  ~ShellEventLog() {
    shell_.stop();
    const WaitLimit limit("the desktop shell's event thread ending after its stop", std::chrono::seconds(60));
    thread_.join();
  }
  std::vector<platform::ShellEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until at least `n` events arrived.
  bool has(std::size_t n) {
    return eventually([&] { return events().size() >= n; });
  }

 private:
  platform::DesktopShell& shell_;
  std::mutex mutex_;
  std::vector<platform::ShellEvent> events_;
  std::thread thread_;
};

}  // namespace vokari::testkit
