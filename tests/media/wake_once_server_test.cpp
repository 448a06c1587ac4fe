// The waiting of the media library's signalling and worker threads: posted tasks wake the
// thread, delayed ones run when due, and the thread stops.
#include <gtest/gtest.h>

#include <api/units/time_delta.h>
#include <rtc_base/socket_server.h>
#include <rtc_base/thread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "media/factory/wake_once_server.h"

namespace vokari::media {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::unique_ptr<::rtc::Thread> started_wake_once_thread() {
  auto thread = std::make_unique<::rtc::Thread>(make_wake_once_server());
  thread->SetName("wake-once-test", nullptr);
  EXPECT_TRUE(thread->Start());
  return thread;
}

// A thread asleep with nothing to do wakes for a task posted from another thread, each
// time (a server that missed a wake-up, or kept it for only the first, leaves a task
// waiting forever).
TEST(WakeOnceServerTest, EveryPostedTaskWakesTheSleepingThread) {
  auto thread = started_wake_once_thread();
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    // The task owns its promise: this loop may end the iteration while set_value returns.
    thread->PostTask([ran = std::move(ran)]() mutable { ran.set_value(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "task " << i;
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);  // fully asleep again
  }
  EXPECT_EQ(thread->BlockingCall([] { return 7; }), 7);
  thread->Stop();
}

// A delayed task runs once due, not before, with nothing else to wake the thread (a
// server that ignored its time limit would sleep through it).
TEST(WakeOnceServerTest, DelayedTaskRunsWhenDueWithoutOtherWakeUps) {
  auto thread = started_wake_once_thread();
  std::promise<SteadyClock::time_point> ran;
  auto done = ran.get_future();
  const auto posted = SteadyClock::now();
  thread->PostDelayedTask([ran = std::move(ran)]() mutable { ran.set_value(SteadyClock::now()); },
                          webrtc::TimeDelta::Millis(60));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The library dates delayed tasks on its own clock in whole milliseconds, so "due" may
  // come up to one millisecond before 60 ms have passed on ours.
  EXPECT_GE(done.get() - posted, 59ms);
  thread->Stop();
}

// Many posters at once: every task runs, in the order each poster posted them.
TEST(WakeOnceServerTest, TasksFromManyThreadsAllRunInEachPostersOrder) {
  auto thread = started_wake_once_thread();
  constexpr int kPosters = 4;
  constexpr int kTasks = 2000;
  std::array<int, kPosters> last{};  // touched on the thread only
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 1; i <= kTasks; ++i) {
        thread->PostTask([&, p, i] {
          if (last[p] + 1 != i) out_of_order.fetch_add(1);
          last[p] = i;
          ran.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  // Queued behind all of them.
  thread->BlockingCall([] {});
  EXPECT_EQ(ran.load(), kPosters * kTasks);
  EXPECT_EQ(out_of_order.load(), 0);
  thread->Stop();
}

}  // namespace
}  // namespace vokari::media
