#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "rtc_engine/publisher_negotiation.h"
#include "tests/support/log_capture.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

struct FakeError {
  std::string text;
  std::string to_string() const { return text; }
};

// A publisher transport as the negotiation sees it: records when each offer was made.
// While gated, each offer waits for the test to say how it ends.
struct FakePublisher {
  struct Options {
    bool ice_restart = false;
  };
  using Result = std::expected<void, FakeError>;

  rt::Clock& clock;
  std::vector<rt::MonoTime> offers;
  std::optional<rt::QueueReceiver<Result>> gate;

  explicit FakePublisher(rt::Clock& c) : clock(c) {}

  asio::awaitable<Result> create_offer(Options options) {
    EXPECT_FALSE(options.ice_restart);
    offers.push_back(clock.now());
    if (!gate) co_return Result{};
    auto r = co_await gate->recv();
    co_return r ? *r : Result{};
  }
};

class Negotiation : public ::testing::Test {
 protected:
  std::shared_ptr<PublisherNegotiation> make(bool fast_publish) {
    return PublisherNegotiation::create(io.get_executor(), clock, fast_publish, offers_on(publisher));
  }
  // Each offer waits for a result sent on the returned queue.
  rt::QueueSender<FakePublisher::Result> gate_offers() {
    auto [tx, rx] = rt::make_queue<FakePublisher::Result>();
    publisher->gate.emplace(std::move(rx));
    return std::move(tx);
  }
  void settle() {
    io.restart();
    io.poll();
  }
  std::size_t offers() const { return publisher->offers.size(); }

  rt::ManualClock clock;
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>(clock);
  asio::io_context io;  // first to go, with the tasks left on it
};

// --- Fast publish ---------------------------------------------------------------------------

TEST_F(Negotiation, FastRequestWhileIdleOffersAtOnceAndTheAnswerEndsTheTask) {
  auto n = make(true);
  EXPECT_FALSE(n->negotiation_requested());
  n->publisher_negotiation_needed();
  EXPECT_TRUE(n->negotiation_requested());
  settle();
  EXPECT_EQ(publisher->offers, std::vector<rt::MonoTime>{clock.now()});
  EXPECT_TRUE(n->waiting_for_answer());
  EXPECT_TRUE(n->negotiation_task_running());
  EXPECT_EQ(n->negotiation_state(), NegotiationState::Running);

  EXPECT_TRUE(n->publisher_answer_applied());
  settle();
  EXPECT_FALSE(n->negotiation_task_running());
  EXPECT_EQ(n->negotiation_state(), NegotiationState::Idle);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(n.use_count(), 1);  // the ended task let go of it
  // A stray answer finds nobody waiting and wakes nothing.
  EXPECT_FALSE(n->publisher_answer_applied());
  EXPECT_EQ(offers(), 1u);
}

// Ten requests while the offer waits for its answer make exactly one more offer, once the
// answer came or the wait for it ran out.
TEST_F(Negotiation, FastBurstDuringAnOpenOfferGivesOneMoreOffer) {
  struct Case {
    const char* name;
    bool answer;
  };
  for (const Case& c : {Case{"answer", true}, Case{"time-out", false}}) {
    SCOPED_TRACE(c.name);
    publisher->offers.clear();
    const auto t0 = clock.now();
    auto n = make(true);
    n->publisher_negotiation_needed();
    settle();
    ASSERT_EQ(offers(), 1u);

    testkit::LogCapture logs("rtc.session");
    for (int i = 0; i < 10; ++i) n->publisher_negotiation_needed();
    settle();
    EXPECT_EQ(offers(), 1u);
    EXPECT_EQ(n->negotiation_state(), NegotiationState::RetryPending);
    EXPECT_EQ(logs.count("already waiting for answer, marking for retry"), 10);

    if (c.answer) {
      clock.advance(3s);
      settle();
      EXPECT_EQ(offers(), 1u);
      n->publisher_answer_applied();
    } else {
      clock.advance(PublisherNegotiation::kAnswerTimeout - 1ms);
      settle();
      EXPECT_EQ(offers(), 1u);
      clock.advance(1ms);
    }
    settle();
    const auto second = c.answer ? t0 + 3s : t0 + PublisherNegotiation::kAnswerTimeout;
    EXPECT_EQ(publisher->offers, (std::vector<rt::MonoTime>{t0, second}));
    EXPECT_EQ(logs.count(c.answer ? "answer received successfully" : "timeout waiting for answer"), 1);
    EXPECT_EQ(logs.count("retrying negotiation"), 1);
    EXPECT_EQ(n->negotiation_state(), NegotiationState::Running);

    // No request during the second round: it ends after its answer.
    n->publisher_answer_applied();
    settle();
    EXPECT_EQ(offers(), 2u);
    EXPECT_FALSE(n->negotiation_task_running());
    EXPECT_EQ(logs.count("negotiation completed"), 1);
  }
}

// A failed offer clears the wait for an answer at once: the pending retry runs without
// any answer, and a failure with nothing pending leaves the negotiation ready for the next
// request.
TEST_F(Negotiation, FastFailedOfferWaitsForNoAnswer) {
  auto results = gate_offers();
  auto n = make(true);
  testkit::LogCapture logs("rtc.session");
  n->publisher_negotiation_needed();
  settle();
  ASSERT_EQ(offers(), 1u);
  n->publisher_negotiation_needed();  // marks the retry
  results.send(std::unexpected(FakeError{"internal error: boom"}));
  settle();
  EXPECT_EQ(logs.count("failed to negotiate the publisher: internal error: boom"), 1);
  EXPECT_EQ(offers(), 2u);  // the retry, at once
  EXPECT_EQ(clock.pending_timers(), 0u);

  results.send(std::unexpected(FakeError{"internal error: again"}));
  settle();
  EXPECT_FALSE(n->waiting_for_answer());
  EXPECT_FALSE(n->negotiation_task_running());
  EXPECT_FALSE(n->publisher_answer_applied());

  n->publisher_negotiation_needed();
  settle();
  EXPECT_EQ(offers(), 3u);
  results.send(FakePublisher::Result{});
  settle();
  EXPECT_TRUE(n->waiting_for_answer());
}

// An answer that comes while the offer is still being made (before the task begins its
// wait) still ends the wait.
TEST_F(Negotiation, FastAnswerBeforeTheWaitBegins) {
  auto results = gate_offers();
  auto n = make(true);
  n->publisher_negotiation_needed();
  settle();
  EXPECT_TRUE(n->publisher_answer_applied());
  results.send(FakePublisher::Result{});
  settle();
  EXPECT_FALSE(n->negotiation_task_running());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(Negotiation, CloseEndsTheFastTaskWithoutAnotherRound) {
  auto n = make(true);
  n->publisher_negotiation_needed();
  settle();
  n->publisher_negotiation_needed();  // a retry is pending
  n->close();
  settle();
  EXPECT_FALSE(n->negotiation_task_running());
  EXPECT_FALSE(n->waiting_for_answer());
  EXPECT_EQ(n.use_count(), 1);
  n->publisher_negotiation_needed();
  clock.advance(PublisherNegotiation::kAnswerTimeout);
  settle();
  EXPECT_EQ(offers(), 1u);
}

// The session's close waits for the fast task through `join`: while an offer is still being
// made after the close, the join waits for it; then the task is over.
TEST_F(Negotiation, JoinAfterTheCloseWaitsForTheOfferBeingMade) {
  auto results = gate_offers();
  auto n = make(true);
  n->publisher_negotiation_needed();
  settle();
  ASSERT_EQ(offers(), 1u);
  n->close();
  auto joined = rt::spawn(io.get_executor(), n->join(), "join");
  settle();
  EXPECT_FALSE(joined.finished()) << "the join did not wait for the task";
  results.send(FakePublisher::Result{});
  settle();
  EXPECT_TRUE(joined.finished());
  EXPECT_FALSE(n->negotiation_task_running());
  EXPECT_EQ(n.use_count(), 1);
}

// Requests from several threads while the server answers every offer from yet another:
// every request is followed by an offer that began after it, and no offer is made while
// the previous one waits for its answer.
TEST(NegotiationLoad, EveryRequestIsFollowedByAnOffer) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    rt::ManualClock clock;  // never moves: only answers end the waits
    std::atomic<int> requests{0};
    std::atomic<bool> open{false};
    std::atomic<int> overlapping{0};
    std::mutex mutex;
    std::vector<int> seen;  // requests made before each offer began
    asio::thread_pool pool(4);
    std::weak_ptr<PublisherNegotiation> weak;

    auto n = PublisherNegotiation::create(pool.get_executor(), clock, true,
                                          [&]() -> asio::awaitable<PublisherNegotiation::OfferResult> {
                                            if (open.exchange(true)) overlapping.fetch_add(1);
                                            int offer;
                                            {
                                              std::lock_guard lock(mutex);
                                              seen.push_back(requests.load());
                                              offer = static_cast<int>(seen.size());
                                            }
                                            if (offer % 20 == 0) {  // now and then an offer fails
                                              open = false;
                                              co_return std::unexpected(std::string("internal error: refused"));
                                            }
                                            asio::post(pool, [&, weak] {
                                              open = false;
                                              if (auto s = weak.lock()) s->publisher_answer_applied();
                                            });
                                            co_return PublisherNegotiation::OfferResult{};
                                          });
    weak = n;

    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&, t] {
        std::minstd_rand rng(static_cast<unsigned>(round * 7 + t));
        for (int i = 0; i < 300; ++i) {
          requests.fetch_add(1);
          n->publisher_negotiation_needed();
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
        }
      });
    }
    for (auto& c : callers) c.join();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (n->negotiation_task_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(n->negotiation_task_running()) << "an answer was lost";
    pool.join();
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), requests.load());
    EXPECT_EQ(overlapping.load(), 0);
    EXPECT_EQ(n->negotiation_state(), NegotiationState::Idle);
  }
}

// --- Debounced ------------------------------------------------------------------------------

TEST_F(Negotiation, DebouncedOfferComesADelayAfterTheLastRequest) {
  auto n = make(false);
  const auto t0 = clock.now();
  n->publisher_negotiation_needed();
  settle();
  for (int i = 0; i < 3; ++i) {  // 100 ms apart: each postpones the offer
    clock.advance(100ms);
    settle();
    n->publisher_negotiation_needed();
    settle();
  }
  EXPECT_EQ(offers(), 0u);
  clock.advance(149ms);
  settle();
  EXPECT_EQ(offers(), 0u);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(publisher->offers, std::vector<rt::MonoTime>{t0 + 450ms});

  // A request after the offer starts a new debouncer and one more offer.
  clock.advance(1s);
  n->publisher_negotiation_needed();
  settle();
  clock.advance(150ms);
  settle();
  EXPECT_EQ(publisher->offers, (std::vector<rt::MonoTime>{t0 + 450ms, t0 + 1600ms}));
  clock.advance(1s);
  settle();
  EXPECT_EQ(offers(), 2u);
  EXPECT_FALSE(n->negotiation_task_running());
}

// A request that comes while the debounced offer is being made may not be in that offer:
// it leads to one more offer a delay later.
TEST_F(Negotiation, DebouncedRequestDuringTheOfferLeadsToAnotherOffer) {
  auto results = gate_offers();
  auto n = make(false);
  const auto t0 = clock.now();
  n->publisher_negotiation_needed();
  clock.advance(150ms);
  settle();
  ASSERT_EQ(offers(), 1u);
  n->publisher_negotiation_needed();
  n->publisher_negotiation_needed();
  results.send(FakePublisher::Result{});
  settle();
  clock.advance(149ms);
  settle();
  EXPECT_EQ(offers(), 1u);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(publisher->offers, (std::vector<rt::MonoTime>{t0 + 150ms, t0 + 300ms}));
  results.send(FakePublisher::Result{});
  clock.advance(1s);
  settle();
  EXPECT_EQ(offers(), 2u);
}

TEST_F(Negotiation, CloseCancelsTheDebouncedOffer) {
  testkit::LogCapture logs("rtc.session");
  auto n = make(false);
  n->publisher_negotiation_needed();
  settle();
  n->close();
  n->publisher_negotiation_needed();
  clock.advance(1s);
  settle();
  EXPECT_EQ(offers(), 0u);
  EXPECT_EQ(logs.count("negotiating the publisher (debounced)"), 0);
  EXPECT_EQ(n.use_count(), 1);
}

}  // namespace
}  // namespace vokari::rtc_engine
