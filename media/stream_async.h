#pragma once
// The native streams' next-item operation as an Asio operation: any completion token
// (asio::use_awaitable in a coroutine, a plain handler, asio::use_future). The result is
// the next frame, or none at the end of the stream; it is delivered through the
// handler's associated executor, never on the media library's thread.
//
//   std::optional<VideoFrame> frame = co_await async_next(stream, asio::use_awaitable);
//
// One operation at a time per stream; the stream must outlive it (close the stream to
// end a waiting operation with none).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "media/frame_queue.h"

namespace vokari::media {

namespace detail {

template <class Stream, class Item, class Handler>
struct NextOperation : std::enable_shared_from_this<NextOperation<Stream, Item, Handler>> {
  NextOperation(Stream& s, Handler h)
      : stream(s), handler(std::move(h)), executor(boost::asio::get_associated_executor(handler)) {}

  // Polls once; when nothing is there the waker polls again on the executor.
  void attempt() {
    auto self = this->shared_from_this();
    Poll<Item> p = stream.poll_next([self] {
      boost::asio::post(self->executor, [self] { self->attempt(); });
    });
    if (auto* item = std::get_if<Item>(&p)) {
      finish(std::optional<Item>(std::move(*item)));
    } else if (std::holds_alternative<EndOfStream>(p)) {
      finish(std::nullopt);
    }
  }

  void finish(std::optional<Item> result) {
    if (done.exchange(true)) return;
    boost::asio::post(executor, [self = this->shared_from_this(), result = std::move(result)]() mutable {
      std::move(self->handler)(std::move(result));
    });
  }

  Stream& stream;
  Handler handler;
  boost::asio::associated_executor_t<Handler> executor;
  std::atomic<bool> done{false};
};

}  // namespace detail

template <class Stream, class Token>
auto async_next(Stream& stream, Token&& token) {
  using Item = std::remove_cvref_t<decltype(*stream.wait_next({}))>;
  return boost::asio::async_initiate<Token, void(std::optional<Item>)>(
      [&stream](auto handler) {
        using Handler = decltype(handler);
        auto op = std::make_shared<detail::NextOperation<Stream, Item, Handler>>(stream, std::move(handler));
        op->attempt();
      },
      token);
}

}  // namespace vokari::media
