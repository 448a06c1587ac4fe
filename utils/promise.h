#pragma once
// A value that arrives once and that any number of tasks may wait for (the room's
// server-assigned sid, for example).
//
// `resolve` hands the value over the first time and reports "promise already used"
// afterwards; waiters see only the first value. A waiter keeps what it needs to finish
// even if the promise itself goes away first: it then ends without a value.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "utils/async/queue.h"

namespace vokari {

template <class T>
class Promise {
 public:
  Promise() {
    auto [tx, rx] = rt::make_watch<std::optional<T>>(std::nullopt);
    sender_.emplace(std::move(tx));
    receiver_ = std::move(rx);
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  std::expected<void, std::string> resolve(T value) {
    std::optional<rt::WatchSender<std::optional<T>>> sender;
    {
      std::lock_guard lock(mutex_);
      sender.swap(sender_);
    }
    if (!sender) return std::unexpected(std::string("promise already used"));
    sender->send(std::optional<T>(std::move(value)));
    return {};
  }

  // The value once it is there; empty if the promise went away unresolved.
  rt::asio::awaitable<std::optional<T>> wait() const {
    // Copied before the first suspension: the wait does not need the promise afterwards.
    auto receiver = receiver_;
    if (!co_await receiver.wait_for([](const std::optional<T>& v) { return v.has_value(); })) co_return std::nullopt;
    co_return receiver.get();
  }

  // The value if it is there now.
  std::optional<T> try_get() const { return receiver_.get(); }

 private:
  std::mutex mutex_;
  std::optional<rt::WatchSender<std::optional<T>>> sender_;
  rt::WatchReceiver<std::optional<T>> receiver_;
};

}  // namespace vokari
