// Waiting until the session's transports are usable. Both waits only read: the states
// come from the media library, the counters and the wake-ups from the connection-state
// callbacks.
#include "rtc_engine/transport_wait.h"

#include "rtc_engine/peer_transport.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

// Shares the "rtc.session" log name; in this code only the publisher timeout is logged, while
// wait_pc_connection hands its errors to the caller unlogged.
spdlog::logger& transport_wait_lg() { return log::logger("rtc.session"); }

bool connected(const PeerTransport& t) {
  return t.peer_connection().connection_state() == media::PeerConnectionState::Connected;
}

// Connected, and with a snapshot: connected again since it, or never out of the connected
// state since it and the settle time passed.
bool ready(const PeerTransport& t, std::optional<std::pair<std::uint32_t, std::uint32_t>> counts, bool settled) {
  // Being connected now is required in each case; the counters below only decide whether that
  // connection is recent enough.
  if (!connected(t)) return false;
  if (!counts) return true;
  // With a snapshot of (2, 5): (3, 5) or (3, 6) passes at once, (2, 5) passes only after the
  // settle time, and (2, 6) waits until connected_count moves, because the transport left the
  // connected state and its return has not been counted yet.
  return t.connected_count.load() != counts->first || (t.other_state_count.load() == counts->second && settled);
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> wait_pc_connection(std::shared_ptr<SessionShared> session,
                                                                     rt::Duration settle,
                                                                     std::optional<TransportSnapshot> snapshot) {
  rt::Clock& clock = *session->clock;
  const rt::MonoTime start = clock.now();
  // One deadline, measured from the start, serves the whole loop; made inside it, each wake-up
  // would begin the 15 s again.
  rt::Sleep deadline(clock, start + kTransportWaitLimit);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pub_counts, sub_counts;
  if (snapshot) {
    pub_counts.emplace(snapshot->publisher_connected, snapshot->publisher_other);
    sub_counts.emplace(snapshot->subscriber_connected, snapshot->subscriber_other);
  }
  for (;;) {
    // Made before the reads, so a change between the reads and the wait is not lost.
    rt::Notified changed = session->connection_changed.notified();
    // Tested before readiness, so a closed session fails even while its transports still report
    // Connected.
    if (session->closed.load()) co_return std::unexpected(EngineError::connection("closed"));
    const bool settled = clock.now() - start >= settle;
    // Outside single_pc_mode, a publisher that nobody asked to negotiate is not waited for.
    const bool publisher_ready = ready(*session->publisher, pub_counts, settled) ||
                                 (!session->single_pc_mode && !session->negotiation_requested.load());
    bool subscriber_ready = true;
    // Having no subscriber is enough only in single_pc_mode. One that exists but is not primary
    // keeps the true set above and is not waited for.
    if (!session->subscriber)
      subscriber_ready = session->single_pc_mode;
    else if (session->subscriber_primary)
      subscriber_ready = ready(*session->subscriber, sub_counts, settled);
    if (publisher_ready && subscriber_ready) co_return std::expected<void, EngineError>{};
    // The settle time running out raises no connection_changed, so a periodic look is needed to
    // notice it.
    rt::Sleep pause(clock, kTransportPollPeriod);
    const auto woken = co_await rt::select(deadline, changed, pause);
    if (woken.index() == 0) co_return std::unexpected(EngineError::connection("wait_pc_connection timed out"));
  }
}

asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected(std::shared_ptr<SessionShared> session,
                                                                             media::DataChannel channel) {
  // Stands before the early return, so a negotiation is asked for even when the channel is already
  // open; one already requested is not repeated.
  if (!session->negotiation_requested.load()) publisher_negotiation_needed(session);
  if (channel.state() == media::DataChannelState::Open) co_return std::expected<void, EngineError>{};
  rt::Clock& clock = *session->clock;
  rt::Sleep deadline(clock, kTransportWaitLimit);
  for (;;) {
    if (connected(*session->publisher) && channel.state() == media::DataChannelState::Open)
      co_return std::expected<void, EngineError>{};
    if (session->closed.load()) co_return std::unexpected(EngineError::connection("closed"));
    rt::Sleep pause(clock, kTransportPollPeriod);
    const auto woken = co_await rt::select(deadline, pause);
    // Index 0 is the first argument of select, the deadline; index 1 only means another round of
    // reads.
    if (woken.index() == 0) {
      auto error = EngineError::connection("could not establish publisher connection: timeout");
      transport_wait_lg().error("{}", error.to_string());
      co_return std::unexpected(std::move(error));
    }
  }
}

}  // namespace vokari::rtc_engine
