#include "rtc_engine/publisher_negotiation.h"

#include <utility>

#include "utils/async/spawn.h"
#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace asio = rt::asio;

namespace {

spdlog::logger& lg() { return log::logger("rtc.session"); }

}  // namespace

std::shared_ptr<PublisherNegotiation> PublisherNegotiation::create(asio::any_io_executor executor, rt::Clock& clock,
                                                                   bool fast_publish, MakeOffer make_offer) {
  return std::make_shared<PublisherNegotiation>(std::move(executor), clock, fast_publish, std::move(make_offer));
}

PublisherNegotiation::PublisherNegotiation(asio::any_io_executor executor, rt::Clock& clock, bool fast_publish,
                                           MakeOffer make_offer)
    : executor_(std::move(executor)), clock_(clock), fast_publish_(fast_publish), make_offer_(std::move(make_offer)) {}

NegotiationState PublisherNegotiation::negotiation_state() const {
  std::lock_guard lock(state_mutex_);
  return negotiation_state_;
}

void PublisherNegotiation::publisher_negotiation_needed() {
  negotiation_requested_.store(true);
  lg().debug("publisher_negotiation_needed: fast_publish={}", fast_publish_);
  if (fast_publish_) {
    queue_negotiation();
  } else {
    debounced_request();
  }
}

bool PublisherNegotiation::publisher_answer_applied() {
  if (!waiting_for_answer_.exchange(false)) return false;
  answer_notify_.notify_all();
  return true;
}

void PublisherNegotiation::close() {
  {
    std::lock_guard lock(state_mutex_);
    closed_.store(true);
  }
  close_notify_.notify_all();
  std::optional<Debouncer> dropped;
  std::lock_guard lock(debouncer_mutex_);
  dropped.swap(publisher_debouncer_);
}

// The whole decision is taken under the state lock, the look at `waiting_for_answer`
// included: the task clears that flag before its last look at the state and clears its
// running mark under the same lock, so a request either reaches a task that will still
// see it or finds no task and starts one.
void PublisherNegotiation::queue_negotiation() {
  {
    std::lock_guard lock(state_mutex_);
    if (closed_.load()) return;
    if (waiting_for_answer_.load()) {
      lg().debug("already waiting for answer, marking for retry");
      negotiation_state_ = NegotiationState::RetryPending;
      return;
    }
    switch (negotiation_state_) {
      case NegotiationState::Idle:
        if (negotiation_task_running_.exchange(true)) {
          lg().debug("queue_negotiation: task already running, marking for retry");
          negotiation_state_ = NegotiationState::RetryPending;
          return;
        }
        lg().debug("queue_negotiation: starting new negotiation");
        negotiation_state_ = NegotiationState::Running;
        break;
      case NegotiationState::Running:
        lg().debug("queue_negotiation: marking for retry");
        negotiation_state_ = NegotiationState::RetryPending;
        return;
      case NegotiationState::RetryPending: lg().debug("queue_negotiation: already pending retry"); return;
    }
    // Kept under the lock, so an older handle never replaces a newer one; the task's first
    // step is posted, never run here.
    fast_task_ = rt::spawn(
        executor_, [self = shared_from_this()] { return self->fast_negotiation_task(); }, "fast_negotiation_task");
  }
}

asio::awaitable<void> PublisherNegotiation::join() {
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lock(state_mutex_);
    task = std::exchange(fast_task_, std::nullopt);
  }
  if (task) (void)co_await task->join();
}

asio::awaitable<void> PublisherNegotiation::fast_negotiation_task() {
  // Should the task end abnormally (its runtime going away), the next request still
  // finds no task marked running.
  struct EndMark {
    PublisherNegotiation* self;
    bool done = false;
    ~EndMark() {
      if (done) return;
      std::lock_guard lock(self->state_mutex_);
      self->waiting_for_answer_.store(false);
      self->negotiation_state_ = NegotiationState::Idle;
      self->negotiation_task_running_.store(false);
    }
  } end_mark{this};

  for (;;) {
    // Taken before the offer: an answer or a close that comes before the wait below
    // begins is still seen by it.
    rt::Notified answered = answer_notify_.notified();
    rt::Notified closing = close_notify_.notified();
    if (!closed_.load()) {
      lg().debug("negotiating the publisher (fast mode)");
      waiting_for_answer_.store(true);
      auto made = co_await make_offer_();
      if (!made) {
        lg().error("failed to negotiate the publisher: {}", made.error());
        waiting_for_answer_.store(false);
      } else {
        lg().debug("offer sent, waiting for answer...");
        rt::Sleep timeout(clock_, kAnswerTimeout);
        auto woke = co_await rt::select(answered, timeout, closing);
        if (woke.index() == 0) {
          lg().debug("answer received successfully");
        } else {
          if (woke.index() == 1) lg().debug("timeout waiting for answer");
          waiting_for_answer_.store(false);
        }
      }
    }

    std::lock_guard lock(state_mutex_);
    if (negotiation_state_ == NegotiationState::RetryPending && !closed_.load()) {
      lg().debug("retrying negotiation");
      negotiation_state_ = NegotiationState::Running;
      continue;
    }
    if (closed_.load()) {
      lg().debug("publisher negotiation ended by the close");
    } else {
      lg().debug("negotiation completed");
    }
    negotiation_state_ = NegotiationState::Idle;
    negotiation_task_running_.store(false);
    end_mark.done = true;
    break;
  }
}

void PublisherNegotiation::debounced_request() {
  std::optional<Debouncer> old;
  std::lock_guard lock(debouncer_mutex_);
  if (closed_.load()) return;
  // A debouncer whose wait is over refuses the call: its action covers only the requests
  // that came before it began, so this one needs a debouncer of its own.
  if (publisher_debouncer_ && publisher_debouncer_->call()) return;
  old.swap(publisher_debouncer_);
  publisher_debouncer_.emplace(executor_, clock_, kDebounceDelay, [weak = weak_from_this()]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->debounced_negotiation();
  });
}

asio::awaitable<void> PublisherNegotiation::debounced_negotiation() {
  lg().debug("negotiating the publisher (debounced)");
  auto made = co_await make_offer_();
  if (!made) lg().error("failed to negotiate the publisher: {}", made.error());
}

}  // namespace vokari::rtc_engine
