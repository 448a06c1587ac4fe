#pragma once
// Waiting for a session's transports: until those that matter are connected (after a
// join, or a resume measured against a snapshot of the connection-state counters), and
// until the publisher and one of its data channels are usable.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "media/peer/data_channel.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session_shared.h"
#include "utils/async/clock.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {

// Connection-state counters taken at some earlier moment (a resume's start).
struct TransportSnapshot {
  std::uint32_t publisher_connected = 0;
  std::uint32_t publisher_other = 0;
  std::uint32_t subscriber_connected = 0;
  std::uint32_t subscriber_other = 0;
};
TransportSnapshot transport_snapshot(const SessionShared& session);

inline constexpr rt::Duration kTransportWaitLimit = std::chrono::seconds(15);
inline constexpr rt::Duration kTransportPollPeriod = std::chrono::milliseconds(50);

// Until the transports that matter for this session are Connected: at most 15 s.
// Aborted: nothing changes; the wait only polls.
rt::asio::awaitable<std::expected<void, EngineError>> wait_pc_connection(std::shared_ptr<SessionShared> session,
                                                                         rt::Duration settle,
                                                                         std::optional<TransportSnapshot> snapshot);
// Until the publisher is Connected and `channel` is open: at most 15 s.
// Aborted: a negotiation it asked for goes on; nothing is withdrawn.
rt::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected(std::shared_ptr<SessionShared> session,
                                                                                 media::DataChannel channel);

}  // namespace vokari::rtc_engine
