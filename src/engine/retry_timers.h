#pragma once
// The retry timers of the signalling connection and the media room: each sleeps on the
// engine's clock, then posts `ReconnectSignal`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "src/engine/call_event.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::engine {

// Retry timers wait 2 s per failure, at most 20 s.
inline constexpr std::uint32_t kMaxRetrySteps = 10;

// 2 × min(count, 10) seconds.
rt::Duration retry_delay(std::uint32_t count);

// Sleeps for `delay`, then posts `ReconnectSignal`.
boost::asio::awaitable<void> signal_retry_timer(rt::Duration delay, rt::QueueSender<CallEvent> events,
                                                rt::Clock& clock);
// Sleeps for retry_delay(failures), then posts `ReconnectSignal`.
boost::asio::awaitable<void> media_retry_timer(std::uint32_t failures, rt::QueueSender<CallEvent> events,
                                               rt::Clock& clock);

}  // namespace vokari::engine
