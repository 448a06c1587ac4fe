// The retry timers of the signalling connection and the media room.
#include "src/engine/retry_timers.h"

#include <algorithm>

#include "utils/async/wait.h"

namespace vokari::engine {

namespace asio = boost::asio;

// Capping the count before doubling keeps the product small: 3 gives 6 s, 25 gives 20 s, and 0
// gives no wait.
rt::Duration retry_delay(std::uint32_t count) { return std::chrono::seconds(2 * std::min(count, kMaxRetrySteps)); }

// The clock is taken by reference and must outlive the suspended coroutine.
asio::awaitable<void> signal_retry_timer(rt::Duration delay, rt::QueueSender<CallEvent> events, rt::Clock& clock) {
  co_await rt::sleep_for(clock, delay);
  events.send(ReconnectSignal{});
}

asio::awaitable<void> media_retry_timer(std::uint32_t failures, rt::QueueSender<CallEvent> events, rt::Clock& clock) {
  co_await rt::sleep_for(clock, retry_delay(failures));
  events.send(ReconnectSignal{});
}

}  // namespace vokari::engine
