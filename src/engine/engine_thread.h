#pragma once
// The engine thread "motor": it owns the engine's task runtime (four worker threads) and
// blocks on one task, the engine task, which builds the `CallEngine` and runs the main
// loop until it ends. Every other task of the call runs on the same runtime.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "src/engine/call_engine.h"
#include "src/engine/engine_loop.h"

namespace vokari::engine {

inline constexpr int kEngineWorkers = 4;
inline constexpr std::string_view kEngineThreadName = "motor";

struct EngineThreadOptions {
  // The clock of the engine's timers; the system clock when absent. Must outlive the thread.
  rt::Clock* clock = nullptr;
  LoopOptions loop;
  // Adjusts every media-room join of the engine (development builds: the media server's
  // trust anchors); none: the defaults.
  std::function<void(room::RoomOptions&, rtc_engine::SessionEnvironment&)> media_join_setup;
};

// The engine task: builds the engine, runs the loop, and releases the engine when the
// loop returns.
boost::asio::awaitable<void> engine_main(
    EngineInputs inputs, rt::QueueReceiver<CallCommand> commands, rt::Clock& clock, LoopOptions options,
    std::function<void(room::RoomOptions&, rtc_engine::SessionEnvironment&)> media_join_setup = {});

// Body of "motor": returns once the engine task has finished and the runtime is shut
// down (its remaining tasks are dropped). A runtime that cannot be built stops the
// program with "runtime".
void engine_thread(EngineInputs inputs, rt::QueueReceiver<CallCommand> commands, EngineThreadOptions options = {});

// Starts "motor". The engine ends when every sender of `commands` is gone; the returned
// handle joins the thread when dropped. The error is the system's reason the thread
// could not start.
std::expected<std::jthread, std::string> start_engine_thread(EngineInputs inputs,
                                                             rt::QueueReceiver<CallCommand> commands,
                                                             EngineThreadOptions options = {});

}  // namespace vokari::engine
