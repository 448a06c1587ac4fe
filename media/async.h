#pragma once
// The peer connection's asynchronous operations as Asio operations: any completion token
// (asio::use_awaitable in a coroutine, a plain handler, asio::use_future). The result is
// delivered through the handler's associated executor, never on the media library's thread
// (unless the handler has none, as a plain lambda).
//
//   auto offer = co_await async_create_offer(pc, {}, asio::use_awaitable);   // SdpResult

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "media/peer_connection.h"

namespace vokari::media {

namespace detail {

// Wraps an Asio completion handler into the binding's one-shot callback.
template <class Result, class Handler>
std::move_only_function<void(Result)> to_callback(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  return [handler = std::move(handler), executor](Result result) mutable {
    boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
}

}  // namespace detail

template <class Token>
auto async_create_offer(const PeerConnection& pc, OfferOptions options, Token&& token) {
  return boost::asio::async_initiate<Token, void(SdpResult)>(
      [](auto handler, PeerConnection pc, OfferOptions options) {
        pc.create_offer(options, detail::to_callback<SdpResult>(std::move(handler)));
      },
      token, pc, options);
}

template <class Token>
auto async_create_answer(const PeerConnection& pc, AnswerOptions options, Token&& token) {
  return boost::asio::async_initiate<Token, void(SdpResult)>(
      [](auto handler, PeerConnection pc, AnswerOptions options) {
        pc.create_answer(options, detail::to_callback<SdpResult>(std::move(handler)));
      },
      token, pc, options);
}

template <class Token>
auto async_set_local_description(const PeerConnection& pc, SessionDescription desc, Token&& token) {
  return boost::asio::async_initiate<Token, void(VoidResult)>(
      [](auto handler, PeerConnection pc, SessionDescription desc) {
        pc.set_local_description(std::move(desc), detail::to_callback<VoidResult>(std::move(handler)));
      },
      token, pc, std::move(desc));
}

template <class Token>
auto async_set_remote_description(const PeerConnection& pc, SessionDescription desc, Token&& token) {
  return boost::asio::async_initiate<Token, void(VoidResult)>(
      [](auto handler, PeerConnection pc, SessionDescription desc) {
        pc.set_remote_description(std::move(desc), detail::to_callback<VoidResult>(std::move(handler)));
      },
      token, pc, std::move(desc));
}

template <class Token>
auto async_add_ice_candidate(const PeerConnection& pc, IceCandidate candidate, Token&& token) {
  return boost::asio::async_initiate<Token, void(VoidResult)>(
      [](auto handler, PeerConnection pc, IceCandidate candidate) {
        pc.add_ice_candidate(std::move(candidate), detail::to_callback<VoidResult>(std::move(handler)));
      },
      token, pc, std::move(candidate));
}

}  // namespace vokari::media
