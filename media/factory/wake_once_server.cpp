/*
 * Implements a socket server without sockets: Wait sleeps on a condition variable until WakeUp
 * raises a flag or the time runs out, and then clears the flag. Because the flag stays up until a
 * Wait takes it, a wake that comes before the sleep is not lost, and several wakes before one Wait
 * count as one.
 */
#include "media/factory/wake_once_server.h"

#include <rtc_base/socket_server.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vokari::media {

namespace {

class WakeOnceServer final : public ::rtc::SocketServer {
 public:
  bool Wait(webrtc::TimeDelta max_wait_duration, bool /*process_io*/) override {
    std::unique_lock lock(mutex_);
    if (max_wait_duration.IsPlusInfinity()) {
      woken_.wait(lock, [&] { return wake_; });
    } else if (max_wait_duration > webrtc::TimeDelta::Zero()) {
      woken_.wait_for(lock, std::chrono::microseconds(max_wait_duration.us()), [&] { return wake_; });
    }
    wake_ = false;
    return true;
  }

  void WakeUp() override {
    {
      std::lock_guard lock(mutex_);
      wake_ = true;
    }
    woken_.notify_one();
  }

  // No sockets on these threads.
  ::rtc::Socket* CreateSocket(int /*family*/, int /*type*/) override { return nullptr; }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
};

}  // namespace

std::unique_ptr<::rtc::SocketServer> make_wake_once_server() { return std::make_unique<WakeOnceServer>(); }

}  // namespace vokari::media
