// The media server's responses as the session handles them: the input is a serialized
// `SignalResponse`, dispatched by the session's response handler against a session built
// for the fuzzer from the binding's own peer connections (a factory that sees no network
// interface, so nothing leaves the process); requests the handler sends are recorded, not
// sent. The first input byte picks one or two peer connections.
// Invariants: the handler always ends (with success or an error) and emits at most a few
// events; the negotiated message size never exceeds 64000; a leave becomes a Close with a
// known reason and action; a subscriber offer that succeeds is answered with one `Answer`
// request of type "answer" and id 0; tables that nobody filled stay empty.

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media/factory/factory.h"
#include "rtc_engine/session.h"

using namespace vokari;
using namespace vokari::rtc_engine;
namespace asio = boost::asio;

namespace {

struct World {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  // No network interface is used: without the loopback switch the factory ignores lo.
  media::PeerConnectionFactory factory = media::PeerConnectionFactory::create();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

World& world() {
  static World* w = new World;  // lives for the process: the fuzzer never returns from main
  return *w;
}

std::shared_ptr<PeerTransport> transport(TransportTarget target, bool single_pc) {
  auto pc = world().factory.create_peer_connection(media::RtcConfiguration{});
  if (!pc) std::abort();
  return PeerTransport::create(std::move(*pc), target, single_pc, world().clock);
}

asio::awaitable<PublisherNegotiation::OfferResult> no_offer() { co_return PublisherNegotiation::OfferResult{}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  pb::SignalResponse response;
  if (!response.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const bool single_pc = data[0] & 1;
  World& w = world();

  auto session = std::make_shared<SessionShared>();
  session->single_pc_mode = single_pc;
  session->fast_publish = data[0] & 2;
  session->executor = w.io.get_executor();
  session->clock = w.clock;
  session->local_identity = "me";
  session->publisher = transport(TransportTarget::Publisher, single_pc);
  if (!single_pc) session->subscriber = transport(TransportTarget::Subscriber, false);
  auto [tx, rx] = rt::make_queue<SessionEvent>();
  session->session_events = std::move(tx);
  session->incoming = std::make_shared<IncomingDataPackets>(*w.clock, session->session_events);
  auto requests = std::make_shared<std::vector<pb::SignalRequest>>();
  auto requests_mutex = std::make_shared<std::mutex>();
  session->request_recorder = [requests, requests_mutex](pb::SignalRequest r) {
    std::lock_guard l(*requests_mutex);
    requests->push_back(std::move(r));
  };
  // A negotiation whose offers do nothing (the fast path's answer wait is still woken).
  session->negotiation = PublisherNegotiation::create(w.io.get_executor(), *w.clock, session->fast_publish, no_offer);

  auto done = asio::co_spawn(w.io, handle_signal_event(session, response), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  const HandlerResult result = done.get();

  if (session->max_message_size.load() > kDefaultMaxMessageSize) std::abort();
  std::size_t events = 0;
  while (auto item = rx.try_take()) {
    if (!*item) break;
    ++events;
    if (auto* close = std::get_if<event::Close>(&**item)) {
      if (static_cast<int>(close->reason) > static_cast<int>(DisconnectReason::AgentError) ||
          static_cast<int>(close->action) > static_cast<int>(LeaveAction::Reconnect) || !close->retry_now)
        std::abort();
    }
  }
  if (events > 3) std::abort();
  {
    std::lock_guard l(*requests_mutex);
    if (response.message_case() == pb::SignalResponse::kOffer && result && !single_pc) {
      if (requests->size() != 1 || !requests->front().has_answer() || requests->front().answer().type() != "answer" ||
          requests->front().answer().id() != 0)
        std::abort();
    }
  }
  if (session->pending_publications.with([](auto& m) { return !m.empty(); }) ||
      session->pending_requests.with([](auto& m) { return !m.empty(); }))
    std::abort();

  session->negotiation->close();
  session->publisher->set_offer_handler(nullptr);
  session->publisher->close();
  if (session->subscriber) session->subscriber->close();
  return 0;
}
