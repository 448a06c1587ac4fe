#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "utils/async/runtime.h"
#include "utils/debouncer.h"

namespace vokari {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

// Runs every handler that is ready, those they make ready included.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Counts the runs of the action and when they happened.
struct Runs {
  explicit Runs(rt::Clock& c) : clock(c) {}
  rt::Clock& clock;
  std::vector<rt::MonoTime> at;
  Debouncer::Action action() {
    return [this]() -> asio::awaitable<void> {
      at.push_back(clock.now());
      co_return;
    };
  }
};

TEST(Debouncer, EachCallPostponesTheRunWhichComesOnceADelayAfterTheLast) {
  asio::io_context io;
  rt::ManualClock clock;
  const auto start = clock.now();
  Runs runs(clock);
  Debouncer d(io.get_executor(), clock, 150ms, runs.action());
  settle(io);
  for (int i = 0; i < 3; ++i) {  // calls 100 ms apart keep the action waiting
    clock.advance(100ms);
    ASSERT_TRUE(d.call());
    settle(io);
  }
  EXPECT_TRUE(runs.at.empty());
  EXPECT_EQ(clock.next_deadline(), start + 450ms);
  clock.advance(149ms);
  settle(io);
  EXPECT_TRUE(runs.at.empty());
  clock.advance(1ms);
  settle(io);
  ASSERT_TRUE(d.task().finished());
  EXPECT_EQ(runs.at, std::vector<rt::MonoTime>{start + 450ms});

  // Over: later calls are refused and nothing runs again.
  EXPECT_TRUE(d.ended());
  EXPECT_FALSE(d.call());
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(runs.at.size(), 1u);
}

TEST(Debouncer, ACancelOrTheOwnerGoingAwayEndsTheWaitWithoutARun) {
  asio::io_context io;
  rt::ManualClock clock;
  Runs runs(clock);

  // Cancelled or dropped, and the deadline passes before the tasks look: the cancel wins
  // every time (the three are looked at in a random order, so many are tried).
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<Debouncer> debouncers;
  for (int i = 0; i < 16; ++i) {
    debouncers.emplace_back(io.get_executor(), clock, 150ms, runs.action());
    tasks.push_back(debouncers.back().task());
  }
  settle(io);
  for (std::size_t i = 0; i < debouncers.size(); i += 2) {
    debouncers[i].cancel();
    EXPECT_TRUE(debouncers[i].ended());
    EXPECT_FALSE(debouncers[i].call());
  }
  debouncers.clear();  // the others go away with their owner
  clock.advance(1s);
  settle(io);
  ASSERT_TRUE(std::ranges::all_of(tasks, [](auto& t) { return t.finished(); }));
  EXPECT_TRUE(runs.at.empty());

  // Assigned over: the old one is cancelled, the new one runs.
  Debouncer replaced(io.get_executor(), clock, 150ms, runs.action());
  auto old_task = replaced.task();
  replaced = Debouncer(io.get_executor(), clock, 150ms, runs.action());
  settle(io);
  ASSERT_TRUE(old_task.finished());
  clock.advance(150ms);
  settle(io);
  ASSERT_TRUE(replaced.task().finished());
  EXPECT_EQ(runs.at.size(), 1u);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// A call that comes once the action has begun cannot be covered by it: it is refused, so
// its caller knows to ask again rather than have its request swallowed.
TEST(Debouncer, ACallWhileTheActionRunsIsRefused) {
  asio::io_context io;
  rt::ManualClock clock;
  rt::Notify gate;
  std::atomic<bool> began{false};
  Debouncer d(io.get_executor(), clock, 150ms, [&]() -> asio::awaitable<void> {
    began = true;
    co_await gate.wait();
  });
  settle(io);
  clock.advance(150ms);
  settle(io);
  ASSERT_TRUE(began.load());
  EXPECT_TRUE(d.ended());
  EXPECT_FALSE(d.call());
  d.cancel();  // too late to stop the running action, which goes on to its end
  gate.notify_one();
  settle(io);
  ASSERT_TRUE(d.task().finished());
  EXPECT_TRUE(d.task().try_take()->has_value());
}

// Calls from several threads while the clock moves: the action runs exactly once, and once
// a call has been refused every later call is refused too.
TEST(Debouncer, CallsFromManyThreadsGiveOneRun) {
  for (int round = 0; round < 20; ++round) {
    rt::ManualClock clock;
    std::atomic<int> runs{0};
    asio::thread_pool pool(4);
    Debouncer d(pool.get_executor(), clock, 150ms, [&]() -> asio::awaitable<void> {
      runs.fetch_add(1);
      co_return;
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    std::atomic<int> refused_then_accepted{0};
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        bool refused = false;
        while (!stop.load()) {
          const bool ok = d.call();
          if (ok && refused) refused_then_accepted.fetch_add(1);
          refused = refused || !ok;
          std::this_thread::yield();
        }
      });
    }
    for (int i = 0; i < 40 && !d.ended(); ++i) {
      clock.advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    // Without calls the wait runs out.
    stop = true;
    for (auto& c : callers) c.join();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!d.task().finished() && std::chrono::steady_clock::now() < end) {
      clock.advance(150ms);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(d.task().finished());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(refused_then_accepted.load(), 0);
    pool.join();
  }
}

}  // namespace
}  // namespace vokari
