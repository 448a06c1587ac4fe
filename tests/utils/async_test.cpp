#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "utils/async/runtime.h"
#include "utils/async/spawn_beside.h"

namespace vokari::rt {
namespace {

using namespace std::chrono_literals;

// Runs the context on this thread until `done` holds (or a generous limit passes).
template <class Pred>
bool drive(asio::io_context& io, Pred done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_one_for(10ms);
  }
  io.restart();
  io.poll();
  return true;
}

// Runs `a` to its end on the context and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  EXPECT_TRUE(drive(io, [&] { return f.wait_for(0s) == std::future_status::ready; }));
  return f.get();
}

// Waits on a thread-pool future with a generous limit.
template <class T>
T get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
  return f.get();
}

// --- Unbounded queue ------------------------------------------------------------------------

TEST(Queue, ItemsQueuedBeforeTheLastSenderLeavesStayReadable) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());  // one sender still there
  EXPECT_TRUE(tx2.send(3));
  tx2.reset();
  EXPECT_TRUE(rx.senders_gone());

  auto got = run(io, [](QueueReceiver<int>& r) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 5; ++i) out.push_back(co_await r.recv());
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(Queue, AWaitingReceiverSeesTheEndWhenTheLastSenderLeaves) {
  asio::io_context io;
  auto [tx, rx] = make_queue<std::string>();
  auto h =
      spawn(io.get_executor(), [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await rx.recv(); });
  io.poll();
  EXPECT_FALSE(h.finished());
  tx.reset();
  auto r = run(io, h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
}

TEST(Queue, SendToAGoneReceiverIsDroppedAndReported) {
  auto [tx, rx] = make_queue<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(item));
  EXPECT_TRUE(tx.receiver_alive());
  rx.reset();
  EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
  QueueSender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

// A cancelled wait takes nothing. The item and the cancellation reach a waiting receiver
// together, in either order, before it runs again: the task either returns the item or
// ends cancelled with the item still queued, never cancelled with the item gone. Then a
// select whose timer wins while items wait in the other queues leaves them there.
TEST(Queue, ACancelledWaitNeverTakesAnItem) {
  asio::io_context io;
  for (bool abort_first : {false, true}) {
    SCOPED_TRACE(abort_first ? "cancellation first" : "item first");
    auto [tx, rx] = make_queue<int>();
    auto h = spawn(io.get_executor(), [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    io.poll();
    ASSERT_FALSE(h.finished());
    if (abort_first) h.abort();
    EXPECT_TRUE(tx.send(5));
    if (!abort_first) h.abort();
    auto r = run(io, h.join());
    if (r.has_value()) {
      EXPECT_EQ(*r, std::optional<int>(5));
      EXPECT_EQ(rx.size(), 0u);
    } else {
      EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
      EXPECT_EQ(rx.size(), 1u);
    }
  }

  ManualClock clock;
  auto [tx1, rx1] = make_queue<int>();
  auto [tx2, rx2] = make_queue<int>();
  Sleep s(clock, 10s);
  auto h = spawn(io.get_executor(),
                 [&]() -> asio::awaitable<std::size_t> { co_return (co_await select(rx1, rx2, s)).index(); });
  io.poll();
  ASSERT_FALSE(h.finished());
  EXPECT_TRUE(tx1.send(1));
  EXPECT_TRUE(tx2.send(2));
  h.abort();
  clock.advance(10s);
  auto r = run(io, h.join());
  // Woken by the first item, the select may have taken one item (or the timer) before
  // the cancellation came, and returned it. Otherwise both items stay queued.
  const std::size_t taken = r.has_value() && *r < 2 ? 1 : 0;
  if (!r) {
    EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  }
  EXPECT_EQ(rx1.size() + rx2.size(), 2u - taken);
}

// Under load on several threads: consumers are started and aborted over and over while
// items keep arriving; every item is either received (counted right after the select
// returns) or still queued.
TEST(Queue, NoItemIsLostWhenWaitsAreCancelledUnderLoad) {
  asio::thread_pool pool(4);
  auto [tx1, rx1] = make_queue<int>();
  auto [tx2, rx2] = make_queue<int>();
  std::atomic<long> received{0};
  std::atomic<bool> producing{true};
  constexpr int kItems = 20000;

  std::thread producer([&, tx1 = tx1, tx2 = tx2] {
    for (int i = 0; i < kItems; ++i) {
      (i % 2 ? tx1 : tx2).send(i);
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    producing = false;
  });
  int rounds = 0;
  int cancelled = 0;
  std::minstd_rand rng(7);
  while (producing || rounds < 20) {
    ++rounds;
    auto h = spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await select(rx1, rx2);
        if (!std::visit([](auto& o) { return o.has_value(); }, v)) co_return;
        received.fetch_add(1);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    h.abort();
    auto f = asio::co_spawn(pool, h.join(), asio::use_future);
    auto r = get(f);
    ASSERT_FALSE(r.has_value());  // the queues never close here
    cancelled += r.error().kind == JoinError::Kind::Cancelled;
  }
  producer.join();
  EXPECT_EQ(cancelled, rounds);
  EXPECT_EQ(received.load() + static_cast<long>(rx1.size() + rx2.size()), kItems);
  pool.join();
}

// --- Select ---------------------------------------------------------------------------------

TEST(Select, PicksAtRandomAmongReadySources) {
  asio::io_context io;
  auto [tx1, rx1] = make_queue<int>();
  auto [tx2, rx2] = make_queue<std::string>();
  for (int i = 0; i < 1000; ++i) {
    tx1.send(i);
    tx2.send("b");
  }
  auto counts = run(io, [&]() -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> c{};
    for (int i = 0; i < 1000; ++i) ++c[(co_await select(rx1, rx2)).index()];
    co_return c;
  }());
  EXPECT_GT(counts[0], 300);
  EXPECT_GT(counts[1], 300);
  // Nothing lost: what was not picked is still queued, in order.
  EXPECT_EQ(rx1.size(), 1000u - counts[0]);
  EXPECT_EQ(rx1.try_take().value(), counts[0]);
}

TEST(Select, WaitsForTheFirstSourceToBecomeReady) {
  asio::io_context io;
  auto [tx1, rx1] = make_queue<int>();
  auto [tx2, rx2] = make_queue<int>();
  auto [wtx, wrx] = make_watch(false);
  auto h = spawn(io.get_executor(), [&]() -> asio::awaitable<std::pair<std::size_t, int>> {
    auto v = co_await select(rx1, rx2, wrx);
    co_return std::pair{v.index(), v.index() == 1 ? std::get<1>(v).value() : -1};
  });
  io.poll();
  EXPECT_FALSE(h.finished());
  tx2.send(42);
  auto r = run(io, h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<std::size_t, int>{1, 42}));
}

// A source that becomes ready while a waiter subscribes to it (as an item arriving between
// the check and the subscription) and then takes a while to return: a wait on it and a
// second source must not resume, on another thread, before it has finished subscribing.
struct ReadyOnSubscribe {
  using value_type = int;
  struct Probe {
    std::atomic<bool> owner_alive{true};
    std::atomic<int> resumed_while_subscribing{0};
  };
  explicit ReadyOnSubscribe(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  std::shared_ptr<Probe> probe;
  std::atomic<bool> ready{false};

  ~ReadyOnSubscribe() { probe->owner_alive = false; }
  std::optional<int> try_take() { return ready ? std::optional<int>(1) : std::nullopt; }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    auto p = probe;  // *this may be gone once the waiter has fired
    ready = true;
    w->fire();
    std::this_thread::sleep_for(2ms);
    if (!p->owner_alive) ++p->resumed_while_subscribing;
  }
  void unsubscribe(const detail::Waiter*) {}
};

TEST(Select, ResumesOnlyAfterSubscribingToEverySourceOnAnyExecutor) {
  asio::thread_pool pool(4);  // no strand: the wake-up may run on any of its threads
  std::vector<std::shared_ptr<ReadyOnSubscribe::Probe>> probes;
  for (int i = 0; i < 20; ++i) {
    auto probe = probes.emplace_back(std::make_shared<ReadyOnSubscribe::Probe>());
    auto f = asio::co_spawn(
        pool,
        [probe]() -> asio::awaitable<std::size_t> {
          ReadyOnSubscribe first(probe);
          auto [never_tx, never] = make_queue<int>();
          co_return (co_await select(first, never)).index();
        },
        asio::use_future);
    EXPECT_EQ(get(f), 0u);
  }
  pool.join();
  for (auto& p : probes) EXPECT_EQ(p->resumed_while_subscribing, 0);
}

// A task still waiting when its context goes is unwound with the context, and firing its
// sources afterwards (a queue and a timer that outlive the context) does nothing.
TEST(Select, AWaitThatOutlivesItsContextIsUnwoundAndLaterFiresDoNothing) {
  ManualClock clock;
  auto [tx, rx] = make_queue<int>();
  auto frame = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = frame;
  {
    asio::io_context io;
    auto h = spawn(io.get_executor(), [&rx, &clock, f = std::move(frame)]() -> asio::awaitable<void> {
      Sleep later(clock, 1s);
      co_await select(rx, later);
    });
    io.poll();
    ASSERT_FALSE(h.finished());
    ASSERT_FALSE(frame_alive.expired());
  }
  EXPECT_TRUE(frame_alive.expired());
  EXPECT_TRUE(tx.send(1));
  clock.advance(1s);
  EXPECT_EQ(rx.size(), 1u);
}

// --- One-shot and watch ---------------------------------------------------------------------

TEST(Oneshot, DeliversOnceOrReportsAGoneSender) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(run(io, rx.recv()), 3);
    EXPECT_EQ(run(io, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto h = spawn(io.get_executor(), rx.recv());
    io.poll();
    tx.reset();
    EXPECT_EQ(run(io, h.join()).value(), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    rx.reset();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, CloseSignalReachesEveryReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  auto rx2 = tx.subscribe();
  auto wait_closed = [](WatchReceiver<bool> r) -> asio::awaitable<bool> {
    co_return co_await r.wait_for([](bool closed) { return closed; });
  };
  auto a = spawn(io.get_executor(), wait_closed(rx));
  auto b = spawn(io.get_executor(), wait_closed(rx2));
  io.poll();
  EXPECT_FALSE(a.finished());
  tx.send(true);
  EXPECT_EQ(run(io, a.join()).value(), true);
  EXPECT_EQ(run(io, b.join()).value(), true);
  EXPECT_TRUE(rx.get());

  // A receiver whose sender goes away without the value it waits for gets false.
  auto [tx3, rx3] = make_watch(0);
  auto c = spawn(io.get_executor(), [r = rx3]() mutable -> asio::awaitable<bool> {
    co_return co_await r.wait_for([](int v) { return v == 2; });
  });
  io.poll();
  tx3.send(1);
  io.poll();
  EXPECT_FALSE(c.finished());
  tx3.reset();
  EXPECT_EQ(run(io, c.join()).value(), false);
}

// --- Notify ---------------------------------------------------------------------------------

TEST(Notify, NotifyOneStoresOnePermitWhenNobodyWaits) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(n.has_permit());
  run(io, n.wait());  // takes it at once
  EXPECT_FALSE(n.has_permit());
  auto h = spawn(io.get_executor(), n.wait());
  io.poll();
  EXPECT_FALSE(h.finished());  // the second notify stored nothing more
  n.notify_one();
  EXPECT_TRUE(run(io, h.join()).has_value());
  EXPECT_FALSE(n.has_permit());  // handed to the waiter, not stored
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyAllWakesEveryWaiterStoringNothing) {
  asio::io_context io;
  Notify n;
  auto a = spawn(io.get_executor(), n.wait());
  auto b = spawn(io.get_executor(), n.wait());
  io.poll();
  n.notify_one();
  io.poll();
  EXPECT_NE(a.finished(), b.finished());  // exactly one woke
  auto& rest = a.finished() ? b : a;
  n.notify_all();
  EXPECT_TRUE(run(io, rest.join()).has_value());
  EXPECT_FALSE(n.has_permit());

  n.notify_all();  // nobody waits: nothing is stored
  auto c = spawn(io.get_executor(), n.wait());
  io.poll();
  EXPECT_FALSE(c.finished());
  c.abort();
  run(io, c.join());

  // A wait created before notify_all sees it even if it starts waiting afterwards.
  auto token = n.notified();
  n.notify_all();
  run(io, wait(token));
}

TEST(Notify, APermitHandedToACancelledWaiterGoesToTheNextOne) {
  asio::io_context io;
  Notify n;
  auto a = spawn(io.get_executor(), n.wait());
  auto b = spawn(io.get_executor(), n.wait());
  io.poll();
  // Cancel both in one go with the permit: at most one of them takes it, and the
  // permit is never lost: either a waiter got it or it is stored.
  n.notify_one();
  a.abort();
  b.abort();
  auto ra = run(io, a.join());
  auto rb = run(io, b.join());
  EXPECT_EQ(int(ra.has_value()) + int(rb.has_value()) + int(n.has_permit()), 1);

  // A waiter woken for the permit that takes another source instead leaves the permit.
  auto [tx, rx] = make_queue<int>();
  auto c = spawn(io.get_executor(), n.wait());
  io.poll();
  std::minstd_rand rng(1);
  tx.send(1);
  auto token = n.notified();
  n.notify_one();
  // Take the queue item with the permit also ready: whichever is taken, the other stays.
  auto v = run(io, select_with(rng, rx, token));
  io.poll();
  if (v.index() == 0)
    EXPECT_TRUE(c.finished());  // the permit went to the other waiter
  else
    EXPECT_EQ(rx.size(), 1u);
  c.abort();
  run(io, c.join());
}

// --- Locks ----------------------------------------------------------------------------------

TEST(AsyncMutex, ExcludesAcrossThreadsAndWaits) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  long counter = 0;  // guarded by m only
  std::vector<JoinHandle<void>> tasks;
  ManualClock clock;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        long v = counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // a wait while held
        counter = v + 1;
      }
    }));
  for (auto& h : tasks) {
    auto f = asio::co_spawn(pool, h.join(), asio::use_future);
    EXPECT_TRUE(get(f).has_value());
  }
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_TRUE(m.try_lock().has_value());
  pool.join();
}

TEST(RwLock, ReadersShareWritersExcludeAndAWaitingWriterGoesFirst) {
  asio::io_context io;
  RwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write());
  auto w = spawn(io.get_executor(), l.write());
  io.poll();
  EXPECT_FALSE(w.finished());
  EXPECT_FALSE(l.try_read());  // the waiting writer holds new readers back
  r1->unlock();
  r2->unlock();
  auto wg = run(io, w.join());
  ASSERT_TRUE(wg);
  EXPECT_FALSE(l.try_read());
  auto r = spawn(io.get_executor(), l.read());
  io.poll();
  EXPECT_FALSE(r.finished());
  wg->unlock();
  EXPECT_TRUE(run(io, r.join()).has_value());

  // A writer that gives up lets the readers it held back in.
  auto held = l.try_read();
  auto w2 = spawn(io.get_executor(), l.write());
  io.poll();
  auto r3 = spawn(io.get_executor(), l.read());
  io.poll();
  EXPECT_FALSE(r3.finished());
  w2.abort();
  EXPECT_TRUE(run(io, r3.join()).has_value());
}

// --- Spawn ----------------------------------------------------------------------------------

TEST(Spawn, TheJoinHandleReportsValueFailureAndCancellation) {
  asio::io_context io;
  auto ok = spawn(io.get_executor(), []() -> asio::awaitable<int> { co_return 7; });
  auto bad = spawn(
      io.get_executor(),
      []() -> asio::awaitable<int> {
        throw std::runtime_error("se rompió");
        co_return 0;
      },
      "roto");
  Notify never;
  auto stuck = spawn(io.get_executor(), never.wait());
  io.poll();
  stuck.abort();
  EXPECT_EQ(run(io, ok.join()).value(), 7);
  auto b = run(io, bad.join());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(b.error().what, "se rompió");
  auto s = run(io, stuck.join());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, JoinError::Kind::Cancelled);
  // Joined once only.
  EXPECT_EQ(run(io, ok.join()).error().what, "already joined");
}

// A task spawned beside a step of another task on the same runtime starts on a step of its
// own: whatever it does before its first wait (work that may block) never runs inside the
// spawner's step, which goes on at once.
TEST(Spawn, ATaskSpawnedBesideNeverRunsInsideTheSpawnersStep) {
  asio::io_context io;
  std::atomic<bool> started{false};
  std::optional<bool> started_before_spawn_returned;
  JoinHandle<void> inner;
  auto outer = spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    inner = spawn_beside(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      started = true;
      co_return;
    });
    started_before_spawn_returned = started.load();
  });
  ASSERT_TRUE(drive(io, [&] { return outer.finished() && inner.finished(); }));
  ASSERT_TRUE(started_before_spawn_returned.has_value());
  EXPECT_FALSE(*started_before_spawn_returned) << "the spawned task ran inside the spawner's step";
  EXPECT_TRUE(started.load());
}

// --- Clock ----------------------------------------------------------------------------------

TEST(Clock, ManualTimersFireWhenTheTestAdvancesTime) {
  asio::io_context io;
  ManualClock clock(WallTime(std::chrono::seconds(1'000'000)));
  const auto start = clock.now();
  EXPECT_EQ(clock.unix_seconds(), 1'000'000);

  auto h = spawn(io.get_executor(), [&]() -> asio::awaitable<MonoTime> {
    co_await sleep_for(clock, 10s);
    co_return clock.now();
  });
  ASSERT_TRUE(drive(io, [&] { return clock.pending_timers() == 1; }));
  EXPECT_EQ(clock.next_deadline(), start + 10s);
  clock.advance(9s);
  io.poll();
  EXPECT_FALSE(h.finished());
  clock.advance(1s);
  EXPECT_EQ(run(io, h.join()).value(), start + 10s);
  EXPECT_EQ(clock.unix_seconds(), 1'000'010);
  EXPECT_EQ(clock.pending_timers(), 0u);

  clock.set_wall(WallTime(std::chrono::seconds(5)));  // the wall clock jumps; monotonic time does not
  EXPECT_EQ(clock.unix_seconds(), 5);
  EXPECT_EQ(clock.now(), start + 10s);
}

TEST(Clock, IntervalTicksAtOnceThenEveryPeriod) {
  asio::io_context io;
  ManualClock clock;
  const auto start = clock.now();
  std::vector<MonoTime> ticks;
  auto [stop_tx, stop_rx] = make_queue<int>();
  auto h = spawn(io.get_executor(), [&, rx = std::move(stop_rx)]() mutable -> asio::awaitable<void> {
    Interval keep_alive(clock, 20s);
    for (;;) {
      auto v = co_await select(keep_alive, rx);
      if (v.index() == 1) co_return;
      ticks.push_back(std::get<0>(v));
    }
  });
  ASSERT_TRUE(drive(io, [&] { return ticks.size() == 1 && clock.pending_timers() == 1; }));
  clock.advance(19s);
  io.poll();
  EXPECT_EQ(ticks.size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(drive(io, [&] { return ticks.size() == 2; }));
  clock.advance(65s);  // missed ticks are not made up
  ASSERT_TRUE(drive(io, [&] { return ticks.size() == 3; }));
  io.poll();
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks, (std::vector<MonoTime>{start, start + 20s, start + 40s}));
  EXPECT_EQ(clock.next_deadline(), start + 105s);
  stop_tx.reset();
  EXPECT_TRUE(run(io, h.join()).has_value());
}

TEST(Clock, SystemClockSleepsInRealTime) {
  asio::io_context io;
  SystemClock clock(io.get_executor());
  const auto before = std::chrono::steady_clock::now();
  run(io, sleep_for(clock, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  EXPECT_NEAR(static_cast<double>(clock.unix_seconds()),
              static_cast<double>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
              2.0);
}

}  // namespace
}  // namespace vokari::rt
