#pragma once
// A session built by hand from peer transports over the binding's loopback, with the test
// standing in for the media server: requests are recorded instead of sent, responses and
// RtcEvents are handed to the session's handlers one at a time on the test's thread, and
// the server's own peer connection is a plain one of the same factory.

#include <gtest/gtest.h>

#include <api/jsep.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/peer/async.h"
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine::testkit {

namespace asio = rt::asio;
using namespace std::chrono_literals;

// A negotiation's offer that only counts itself (the test makes the real one, if any).
inline asio::awaitable<PublisherNegotiation::OfferResult> count_offer(std::shared_ptr<std::atomic<int>> offers) {
  ++*offers;
  co_return PublisherNegotiation::OfferResult{};
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    for (const media::PeerConnection* pc :
         {static_cast<const media::PeerConnection*>(&server_),
          session_ && session_->publisher ? &session_->publisher->peer_connection() : nullptr,
          session_ && session_->subscriber ? &session_->subscriber->peer_connection() : nullptr}) {
      if (pc == nullptr || pc->empty()) continue;
      pc->set_on_ice_candidate(nullptr);
      pc->set_on_track(nullptr);
      pc->set_on_data_channel(nullptr);
      pc->set_on_connection_state_change(nullptr);
    }
    if (session_) {
      if (session_->negotiation) session_->negotiation->close();
      session_->publisher->set_offer_handler(nullptr);
      session_->publisher->close();
      if (session_->subscriber) session_->subscriber->close();
    }
    if (!server_.empty()) server_.close();
    rtc_events_.reset();
    events_.reset();
    work_.reset();
    runner_.join();
  }

  media::PeerConnection new_peer_connection() {
    auto pc = factory_.create_peer_connection(media::testkit::host_only_config());
    EXPECT_TRUE(pc.has_value());
    return std::move(*pc);
  }

  // The session as connect would leave it; `wire` installs the peer-connection callbacks.
  void make_session(bool single_pc, bool wire = true) {
    session_ = std::make_shared<SessionShared>();
    session_->single_pc_mode = single_pc;
    session_->executor = io_.get_executor();
    session_->publisher = PeerTransport::create(new_peer_connection(), TransportTarget::Publisher, single_pc, clock_);
    if (!single_pc)
      session_->subscriber = PeerTransport::create(new_peer_connection(), TransportTarget::Subscriber, false, clock_);
    auto [tx, rx] = rt::make_queue<SessionEvent>();
    session_->session_events = std::move(tx);
    events_ = std::move(rx);
    // The incoming-data path, as connect makes it.
    session_->clock = clock_;
    session_->incoming = std::make_shared<IncomingDataPackets>(*clock_, session_->session_events);
    auto [rtx, rrx] = rt::make_queue<RtcEvent>();
    rtc_events_ = std::move(rrx);
    session_->request_recorder = [requests = requests_](pb::SignalRequest r) { requests->push(std::move(r)); };
    if (wire) {
      connect_peer_callbacks(*session_->publisher, rtx);
      if (session_->subscriber) connect_peer_callbacks(*session_->subscriber, rtx);
    }
    session_->rtc_event_sender = std::move(rtx);
    server_ = new_peer_connection();
    server_.set_on_ice_candidate([c = server_candidates_](media::IceCandidate ice) { c->push(std::move(ice)); });
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  HandlerResult signal(pb::SignalResponse response) { return run(handle_signal_event(session_, std::move(response))); }
  HandlerResult rtc(RtcEvent event) { return run(handle_rtc_event(session_, std::move(event))); }

  // Hands every RtcEvent waiting now to the handler; errors go to `errors_`.
  void pump() {
    while (auto item = rtc_events_.try_take()) {
      if (!*item) break;
      auto r = rtc(std::move(**item));
      if (!r) errors_.push_back(r.error());
    }
  }

  // Lets every chain of handlers already queued on the session's executor run to its end
  // (up to `rounds` hops): each empty task runs after what was queued before it.
  void drain(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) run([]() -> asio::awaitable<void> { co_return; }());
  }

  // Waits at most 20 s for `done`, leaving the session's queues alone.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
  }

  // Pumps RtcEvents until `done` holds; false after 30 s.
  bool pump_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The SessionEvents emitted so far.
  std::vector<SessionEvent> take_events() {
    std::vector<SessionEvent> out;
    while (auto item = events_.try_take()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }

  template <class E>
  static std::vector<E> only(std::vector<SessionEvent> events) {
    std::vector<E> out;
    for (auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(std::move(*x));
    return out;
  }

  std::vector<pb::SignalRequest> requests(pb::SignalRequest::MessageCase kind) const {
    std::vector<pb::SignalRequest> out;
    for (auto& r : requests_->items())
      if (r.message_case() == kind) out.push_back(r);
    return out;
  }

  // What names one description whatever candidates were added to it later: its origin
  // line and its ICE user fragment.
  static std::string identity_of(const std::string& sdp) {
    const auto origin = sdp.substr(0, sdp.find("\r\ns="));
    const auto at = sdp.find("a=ice-ufrag:");
    return origin + (at == std::string::npos ? "" : sdp.substr(at, sdp.find('\r', at) - at));
  }

  static pb::SignalResponse description_response(const std::string& type, const std::string& sdp, bool answer) {
    pb::SignalResponse r;
    auto* d = answer ? r.mutable_answer() : r.mutable_offer();
    d->set_type(type);
    d->set_sdp(sdp);
    return r;
  }

  // The server's candidates so far, as trickle responses for `target`.
  void trickle_server_candidates(int target, std::size_t& sent) {
    const auto all = server_candidates_->items();
    for (; sent < all.size(); ++sent) {
      pb::SignalResponse r;
      r.mutable_trickle()->set_target(static_cast<pb::SignalTarget>(target));
      r.mutable_trickle()->set_candidate_init(write_json(all[sent]));
      auto added = signal(std::move(r));
      ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    }
  }

  // The session's trickle requests so far, added to the server's connection.
  void trickle_session_candidates(std::size_t& sent) {
    const auto all = requests(pb::SignalRequest::kTrickle);
    for (; sent < all.size(); ++sent) {
      auto json = read_ice_candidate_json(all[sent].trickle().candidate_init());
      ASSERT_TRUE(json.has_value()) << json.error();
      auto c = media::ice_candidate_parse(json->sdp_mid, json->sdp_mline_index, json->candidate);
      ASSERT_TRUE(c.has_value());
      auto added = run(media::async_add_ice_candidate(server_, std::move(*c), asio::use_awaitable));
      ASSERT_TRUE(added.has_value()) << media::to_string(added.error());
    }
  }

  static std::string write_json(const media::IceCandidate& c) {
    return write_ice_candidate_json({c.sdp_mid(), c.sdp_mline_index(), c.to_string()});
  }

  media::SessionDescription server_offer() {
    auto offer = run(media::async_create_offer(server_, {}, asio::use_awaitable));
    EXPECT_TRUE(offer.has_value());
    auto text = offer->to_string();
    auto set = run(media::async_set_local_description(server_, std::move(*offer), asio::use_awaitable));
    EXPECT_TRUE(set.has_value());
    auto parsed = media::session_description_parse(text, media::SdpType::Offer);
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
  }

  void server_apply(const std::string& sdp, media::SdpType type) {
    auto parsed = media::session_description_parse(sdp, type);
    ASSERT_TRUE(parsed.has_value());
    auto set = run(media::async_set_remote_description(server_, std::move(*parsed), asio::use_awaitable));
    ASSERT_TRUE(set.has_value()) << media::to_string(set.error());
  }

  std::string server_answer() {
    auto answer = run(media::async_create_answer(server_, {}, asio::use_awaitable));
    EXPECT_TRUE(answer.has_value());
    auto text = answer->to_string();
    auto set = run(media::async_set_local_description(server_, std::move(*answer), asio::use_awaitable));
    EXPECT_TRUE(set.has_value());
    return text;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  media::PeerConnectionFactory factory_ =
      media::PeerConnectionFactory::create(media::testkit::loopback_factory_options());
  // The session's time: its timers fire only when a test advances it.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<SessionShared> session_;
  rt::QueueReceiver<SessionEvent> events_;
  rt::QueueReceiver<RtcEvent> rtc_events_;
  std::shared_ptr<media::testkit::EventLog<pb::SignalRequest>> requests_ =
      std::make_shared<media::testkit::EventLog<pb::SignalRequest>>();
  std::vector<EngineError> errors_;
  media::PeerConnection server_;
  std::shared_ptr<media::testkit::EventLog<media::IceCandidate>> server_candidates_ =
      std::make_shared<media::testkit::EventLog<media::IceCandidate>>();
};

}  // namespace vokari::rtc_engine::testkit
