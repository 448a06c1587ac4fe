#pragma once
// Publisher negotiation: turns bursts of "the publisher needs a new offer" into few offers,
// never two open at once.
//
// `publisher_negotiation_needed` never negotiates inline. In fast-publish mode it drives a
// small state machine with at most one negotiation task, which offers, waits for the answer
// (at most 10 s) and offers once more for all the requests that came meanwhile. Otherwise
// it hands the request to a debouncer that offers once 150 ms after the last request.
//
// The offer itself is made by the owner's `MakeOffer` (the publisher transport's offer with
// all options false; the transport's offer handler sends it to the server); the owner tells
// the negotiation through `publisher_answer_applied` when the publisher's answer has been
// set. Every entry point may be called from any task or thread; none of them waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/async/clock.h"
#include "utils/async/spawn.h"
#include "utils/async/sync.h"
#include "utils/debouncer.h"

namespace vokari::rtc_engine {

enum class NegotiationState : std::uint8_t { Idle = 0, Running = 1, RetryPending = 2 };

class PublisherNegotiation : public std::enable_shared_from_this<PublisherNegotiation> {
 public:
  // The display text of the failure when the offer could not be made.
  using OfferResult = std::expected<void, std::string>;
  // Aborted: as the publisher transport's create_offer.
  using MakeOffer = std::move_only_function<rt::asio::awaitable<OfferResult>()>;

  static constexpr std::chrono::milliseconds kDebounceDelay{150};
  static constexpr std::chrono::seconds kAnswerTimeout{10};

  // `fast_publish` is fixed for the life of the session. Tasks run on `executor`; the
  // clock must outlive them.
  static std::shared_ptr<PublisherNegotiation> create(rt::asio::any_io_executor executor, rt::Clock& clock,
                                                      bool fast_publish, MakeOffer make_offer);

  // Asks for a new publisher offer. Never waits for the negotiation.
  void publisher_negotiation_needed();

  // The answer handler's part: the publisher's answer has been applied. Wakes the fast
  // negotiation task when it waits for that answer. True when it did.
  bool publisher_answer_applied();

  // Session end: the fast task ends at its next step without another round, the debouncer
  // is cancelled, and later requests do nothing. An offer already being made goes on.
  void close();
  // Waits until the fast task, if one was started, has ended (after `close`: at its next
  // step, once an offer being made is done).
  // Aborted: the task runs on to its end alone; a later call no longer waits for it.
  rt::asio::awaitable<void> join();

  bool fast_publish() const { return fast_publish_; }
  // Set by every request.
  bool negotiation_requested() const { return negotiation_requested_.load(); }
  NegotiationState negotiation_state() const;
  bool negotiation_task_running() const { return negotiation_task_running_.load(); }
  bool waiting_for_answer() const { return waiting_for_answer_.load(); }

  PublisherNegotiation(rt::asio::any_io_executor executor, rt::Clock& clock, bool fast_publish, MakeOffer make_offer);

 private:
  void queue_negotiation();
  void debounced_request();
  // Aborted (the runtime going away): the running mark and the answer wait are cleared, so
  // the next request starts a task again.
  rt::asio::awaitable<void> fast_negotiation_task();
  // Aborted: as the offer's own abort.
  rt::asio::awaitable<void> debounced_negotiation();

  const rt::asio::any_io_executor executor_;
  rt::Clock& clock_;
  const bool fast_publish_;
  MakeOffer make_offer_;

  std::atomic<bool> negotiation_requested_{false};
  std::atomic<bool> closed_{false};
  rt::Notify close_notify_;

  // Fast mode. The running mark is set and cleared under the state lock only.
  mutable std::mutex state_mutex_;
  NegotiationState negotiation_state_ = NegotiationState::Idle;
  std::atomic<bool> negotiation_task_running_{false};
  std::atomic<bool> waiting_for_answer_{false};
  rt::Notify answer_notify_;
  // The fast task last started (under the state lock); a new one is started only after the
  // last one cleared its running mark, its final step.
  std::optional<rt::JoinHandle<void>> fast_task_;

  // Other mode.
  std::mutex debouncer_mutex_;
  std::optional<Debouncer> publisher_debouncer_;
};

// The offers of `publisher`, a peer transport whose `create_offer(options)` gives an
// expected value with an error that has `to_string()`.
// Aborted: as the transport's create_offer.
template <class Transport>
rt::asio::awaitable<PublisherNegotiation::OfferResult> offer_on(std::shared_ptr<Transport> publisher) {
  auto made = co_await publisher->create_offer({});
  if (!made) co_return std::unexpected(made.error().to_string());
  co_return PublisherNegotiation::OfferResult{};
}

template <class Transport>
PublisherNegotiation::MakeOffer offers_on(std::shared_ptr<Transport> publisher) {
  return [publisher = std::move(publisher)] { return offer_on(publisher); };
}

}  // namespace vokari::rtc_engine
