#pragma once
// The peer connection's asynchronous operations as Asio operations: any completion token
// (asio::use_awaitable in a coroutine, a plain handler, asio::use_future). The result is
// delivered through the handler's associated executor, never on the media library's thread.
//
//   auto offer = co_await async_create_offer(pc, {}, asio::use_awaitable);   // SdpResult
//
// Every answer may outlive its waiter; one whose waiter has gone is dropped, never written:
// - the waiting task was cancelled (its cancellation slot fired): the operation completes
//   at once with `operation_aborted` (a coroutine sees boost::system::system_error, as with
//   the runtime's own waits), and the library's later answer is dropped;
// - the waiter's execution context shut down (an io_context destroyed while the task
//   waited): the context's shutdown destroys the waiting handler unrun, as it does for its
//   own operations, and the later answer is dropped instead of being posted into it.
// While an operation is pending it counts as work of its executor (run() does not return).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "media/peer/peer_connection.h"

namespace vokari::media {

namespace detail {

namespace asio = boost::asio;

class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // The waiter's context is shutting down: the waiting handler is destroyed unrun.
  virtual void abandon() = 0;
};

// The answers pending on one execution context. Shared by the context's service and the
// answers themselves, so an answer can leave it after the context is gone.
class PendingAnswers {
 public:
  void add(const std::shared_ptr<PendingAnswer>& a) {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      a->abandon();
      return;
    }
    pending_.emplace(a.get(), a);
  }
  void remove(const PendingAnswer* a) {
    std::lock_guard lock(mutex_);
    pending_.erase(a);
  }
  void shut_down() {
    std::map<const PendingAnswer*, std::weak_ptr<PendingAnswer>> all;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      all.swap(pending_);
    }
    for (auto& [raw, weak] : all)
      if (auto a = weak.lock()) a->abandon();
  }

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::map<const PendingAnswer*, std::weak_ptr<PendingAnswer>> pending_;
};

// The service through which an execution context tells its pending answers that it shuts
// down (one per context, made on first use).
class PendingAnswerService : public asio::execution_context::service {
 public:
  using key_type = PendingAnswerService;
  static inline asio::execution_context::id id;
  explicit PendingAnswerService(asio::execution_context& context)
      : asio::execution_context::service(context), answers_(std::make_shared<PendingAnswers>()) {}
  const std::shared_ptr<PendingAnswers>& answers() const { return answers_; }

 private:
  void shutdown() override { answers_->shut_down(); }
  std::shared_ptr<PendingAnswers> answers_;
};

// One operation waiting for the media library's answer.
template <class Result, class Handler>
class PendingOperation final : public PendingAnswer,
                               public std::enable_shared_from_this<PendingOperation<Result, Handler>> {
 public:
  using Executor = asio::associated_executor_t<Handler>;
  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

  PendingOperation(Handler handler, std::shared_ptr<PendingAnswers> answers) : answers_(std::move(answers)) {
    auto ex = asio::get_associated_executor(handler);
    work_.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
    handler_.emplace(std::move(handler));
  }

  // The library's answer, on its thread. The post is made under the lock: the context's
  // shutdown (abandon) waits for it, so nothing is posted into a context that is gone.
  void answer(Result result) { complete({}, std::move(result)); }

  // The waiter was cancelled.
  void cancel() {
    complete(asio::error::operation_aborted,
             Result(std::unexpected(RtcError{RtcErrorType::Internal, "operation cancelled"})));
  }

  void abandon() override {
    std::optional<Handler> gone;
    std::optional<WorkExecutor> work;
    {
      std::lock_guard lock(mutex_);
      if (handler_) gone.emplace(std::move(*handler_));
      handler_.reset();
      if (work_) work.emplace(std::move(*work_));
      work_.reset();
    }
  }  // destroyed outside the lock: a coroutine's frame may go with its handler

 private:
  void complete(boost::system::error_code ec, Result result) {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;  // abandoned, cancelled or answered already: dropped
      asio::post(*work_,
                 [h = std::move(*handler_), ec, r = std::move(result)]() mutable { std::move(h)(ec, std::move(r)); });
      handler_.reset();
      work_.reset();
    }
    answers_->remove(this);
  }

  std::mutex mutex_;
  std::optional<Handler> handler_;
  std::optional<WorkExecutor> work_;
  std::shared_ptr<PendingAnswers> answers_;
};

template <class Op>
struct CancelPending {
  std::weak_ptr<Op> op;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto o = op.lock()) o->cancel();
  }
};

// Starts an operation whose answer `start` hands to the callback it is given, and waits
// for it with `token`. The completion signature is (error_code, Result).
template <class Result, class Token, class Start>
auto async_answer(Token&& token, Start start) {
  return asio::async_initiate<Token, void(boost::system::error_code, Result)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        using Op = PendingOperation<Result, Handler>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        auto answers = asio::use_service<PendingAnswerService>(context).answers();
        auto op = std::make_shared<Op>(std::move(handler), answers);
        answers->add(op);
        // Left in place after completion: it holds the operation weakly and a second
        // completion does nothing.
        if (slot.is_connected()) slot.template emplace<CancelPending<Op>>(CancelPending<Op>{op});
        start([op](Result result) { op->answer(std::move(result)); });
      },
      token, std::move(start));
}

}  // namespace detail

template <class Token>
auto async_create_offer(const PeerConnection& pc, OfferOptions options, Token&& token) {
  return detail::async_answer<SdpResult>(
      std::forward<Token>(token), [pc, options](SdpCallback done) { pc.create_offer(options, std::move(done)); });
}

template <class Token>
auto async_create_answer(const PeerConnection& pc, AnswerOptions options, Token&& token) {
  return detail::async_answer<SdpResult>(
      std::forward<Token>(token), [pc, options](SdpCallback done) { pc.create_answer(options, std::move(done)); });
}

template <class Token>
auto async_set_local_description(const PeerConnection& pc, SessionDescription desc, Token&& token) {
  return detail::async_answer<VoidResult>(
      std::forward<Token>(token),
      [pc, desc = std::make_shared<SessionDescription>(std::move(desc))](VoidCallback done) {
        pc.set_local_description(std::move(*desc), std::move(done));
      });
}

template <class Token>
auto async_set_remote_description(const PeerConnection& pc, SessionDescription desc, Token&& token) {
  return detail::async_answer<VoidResult>(
      std::forward<Token>(token),
      [pc, desc = std::make_shared<SessionDescription>(std::move(desc))](VoidCallback done) {
        pc.set_remote_description(std::move(*desc), std::move(done));
      });
}

template <class Token>
auto async_add_ice_candidate(const PeerConnection& pc, IceCandidate candidate, Token&& token) {
  return detail::async_answer<VoidResult>(std::forward<Token>(token), [pc, candidate](VoidCallback done) {
    pc.add_ice_candidate(candidate, std::move(done));
  });
}

}  // namespace vokari::media
