#pragma once
// The engine's main loop: the body of the engine task. It owns the `CallEngine`, waits
// on exactly two queues (events and commands) and handles one item at a time to the end
// before it waits again. Handlers change the engine, write the shared record under its
// lock, start tasks or threads and return; none waits for the network or the media
// library. The one exception is the statistics pass of every 20th tick, which the loop
// awaits itself; a command that comes meanwhile ends the pass, so none waits behind it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/microphone.h"
#include "src/engine/retry_timers.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::engine {

inline constexpr std::chrono::milliseconds kTickPeriod{100};
// How long a hang-up waits at most for the receipts of the user's last chat lines.
inline constexpr std::chrono::milliseconds kHangUpReceiptWait{1000};
// Lines whose receipts did not all come by then show as not sent on the call screen for
// this long before the call ends.
inline constexpr std::chrono::milliseconds kNotSentShownAtHangUp{500};
// A hang-up's waiting in all, from its command: a wake-up that comes late under load
// shortens the showing of the marks, never lengthens the hang-up.
inline constexpr std::chrono::milliseconds kHangUpLimit = kHangUpReceiptWait + kNotSentShownAtHangUp;
// Every this many ticks the loop runs a statistics pass.
inline constexpr std::uint64_t kTicksPerStatistics = 20;
// Shared sound at or below this level (of full scale) counts as quiet...
inline constexpr float kSilenceLevel = 0.0005f;
// ...and quiet for strictly longer than this is silent.
inline constexpr std::chrono::seconds kSilenceAfter{6};
// How long an ending engine waits for its media room to close.
inline constexpr std::chrono::seconds kLeaveRoomLimit{3};

// What the loop reports to tests: every item, after it was handled.
struct LoopOptions {
  // Seeds the choice of which queue is tried first; a random seed when absent.
  std::optional<std::uint32_t> seed;
  std::function<void(const CallCommand&)> on_command;
  std::function<void(const CallEvent&)> on_event;
};

// Runs until either queue is closed, then leaves the media room (waiting for its close,
// at most `kLeaveRoomLimit`), raises the audio stop flag and releases the event receiver,
// the playout threads and the command receiver. `engine` is released by
// the caller once this returns.
boost::asio::awaitable<void> engine_loop(CallEngine& engine, rt::QueueReceiver<CallCommand> commands,
                                         LoopOptions options = {});

// Updates the quiet-since instant from one tick's shared-sound peak (thousandths of full
// scale) and returns whether the shared sound is silent.
bool shared_sound_silent(std::optional<rt::MonoTime>& quiet_since, bool capture_running, std::uint32_t peak,
                         rt::MonoTime now);

// Posts `Tick` every 100 ms, the first at once, until the queue is closed. While a tick it
// posted is not yet handled (`unhandled` is set; the loop clears it on taking a tick), the
// next is not posted: a loop held up finds one tick waiting, not one for every 100 ms it
// was away, so the work of every 20th tick keeps to its pace and never piles up.
boost::asio::awaitable<void> ticker_task(rt::QueueSender<CallEvent> events, rt::Clock& clock,
                                         std::shared_ptr<std::atomic<bool>> unhandled);

}  // namespace vokari::engine
