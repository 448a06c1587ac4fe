/*
 * Runs the engine's task to its end on a thread of its own. The started thread makes a worker
 * pool, spawns the task there and blocks on a promise that the task fulfils as its last step; only
 * then is the pool stopped and joined. Inputs, command receiver and options are moved down from
 * call to call.
 */
#include "src/engine/engine_thread.h"

// The frame of the engine's task has matching new and delete (see README: GCC 12 and coroutines).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <system_error>

#include "platform/audio/thread.h"
#include "utils/async/spawn.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::engine {

namespace asio = boost::asio;

asio::awaitable<void> engine_main(
    EngineInputs inputs, rt::QueueReceiver<CallCommand> commands, rt::Clock& clock, LoopOptions options,
    std::function<void(room::RoomOptions&, rtc_engine::SessionEnvironment&)> media_join_setup) {
  auto engine = std::make_unique<CallEngine>(std::move(inputs), clock);
  if (media_join_setup) engine->media_room.join_setup = std::move(media_join_setup);
  co_await engine_loop(*engine, std::move(commands), std::move(options));
  // Releases the engine while the pool still runs and the clock still lives, since the caller
  // signals the end only after this coroutine returns.
  engine.reset();
}

void engine_thread(EngineInputs inputs, rt::QueueReceiver<CallCommand> commands, EngineThreadOptions options) {
  platform::audio::set_thread_name(kEngineThreadName);
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace(kEngineWorkers);
  } catch (const std::exception&) {
    fault_stop("runtime");
  }
  // Declared after the pool whose executor it is built on, so it is destroyed first.
  std::optional<rt::SystemClock> system_clock;
  rt::Clock& clock = options.clock ? *options.clock : system_clock.emplace(runtime->get_executor());

  std::promise<void> finished;
  // The task uses this function's locals by reference, so the function must not return before the
  // wait below.
  auto task = rt::spawn(
      runtime->get_executor(),
      [&]() -> asio::awaitable<void> {
        try {
          co_await engine_main(std::move(inputs), std::move(commands), clock, std::move(options.loop),
                               std::move(options.media_join_setup));
        } catch (const std::exception& e) {
          log::logger("motor").error("la tarea del motor terminó: {}", e.what());
        }
        // Set after the catch, so that a task ended by a standard exception also wakes the waiting
        // thread.
        finished.set_value();
      },
      "motor");
  finished.get_future().wait();
  runtime->stop();
  runtime->join();
}

std::expected<std::jthread, std::string> start_engine_thread(EngineInputs inputs,
                                                             rt::QueueReceiver<CallCommand> commands,
                                                             EngineThreadOptions options) {
  try {
    return std::jthread(
        [inputs = std::move(inputs), commands = std::move(commands), options = std::move(options)]() mutable {
          engine_thread(std::move(inputs), std::move(commands), std::move(options));
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vokari::engine
