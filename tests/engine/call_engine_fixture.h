/*
 * Builds one engine over shared call state and runs its loop on a thread pool, so that a test
 * drives it through queues and watches it through counters. Commands go in through `send` or
 * `run`, and the loop's observers raise atomic counts that the test thread polls. `build` may come
 * first to adjust the engine, `start` hands the command receiver to the loop, and `stop` must end
 * the loop before the members go.
 */
#pragma once
// A call engine on a small runtime with a manual clock, headless media whose microphone
// threads are counted, and observers of what the loop handled.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "src/engine/engine_loop.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/eventually.h"
#include "utils/async/spawn.h"

namespace vokari::testkit {

using namespace engine;
namespace asio = boost::asio;

// The seed is 32 copies of one byte, so equal arguments give the same identity: `SetUp` and
// `inputs` rely on this to agree on the engine's own key.
inline proto::Identity test_identity(std::uint8_t b = 1) {
  proto::Key32 seed{};
  seed.fill(b);
  return proto::identity_from_seed(seed);
}

// `started` only grows, while `running` falls again when a body returns: two microphones opened
// and one stopped read 2 and 1.
struct MicCounter {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
};

// The body holds its own share of the counter, so a microphone thread can still count after the
// fixture has let go of it.
inline EngineMedia counted_media(std::shared_ptr<MicCounter> mics) {
  EngineMedia media = headless_engine_media();
  media.microphone_body = [mics](wasapi::MicContext context) {
    mics->started.fetch_add(1);
    mics->running.fetch_add(1);
    while (!context.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mics->running.fetch_sub(1);
  };
  return media;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<SharedCall>(SharedCallState::initial(test_identity().public_key()));
  }
  void TearDown() override { stop(); }

  EngineInputs inputs() {
    EngineInputs in =
        test_engine_inputs(test_identity(), "wss://127.0.0.1:1/", shared, nullptr, counted_media(mics), data_folder);
    in.repaint = [this] { repaints.fetch_add(1); };
    return in;
  }

  // Builds the engine; the test may change it before `start`.
  CallEngine& build() {
    engine = std::make_unique<CallEngine>(inputs(), clock);
    events = engine->event_sender;
    auto [tx, rx] = rt::make_queue<CallCommand>();
    commands = std::move(tx);
    command_receiver = std::move(rx);
    return *engine;
  }

  // The caller's observers are moved out first and called from the wrappers. Each count rises
  // after the caller's observer returns, so a test that sees the count also sees what the observer
  // recorded.
  void start(LoopOptions options = {}) {
    if (!engine) build();
    auto user_command = std::move(options.on_command);
    auto user_event = std::move(options.on_event);
    options.on_command = [this, user_command](const CallCommand& c) {
      if (user_command) user_command(c);
      handled_commands.fetch_add(1);
    };
    options.on_event = [this, user_event](const CallEvent& e) {
      if (user_event) user_event(e);
      if (std::holds_alternative<Tick>(e)) ticks.fetch_add(1);
      handled_events.fetch_add(1);
    };
    loop =
        rt::spawn(pool.get_executor(), engine_loop(*engine, std::move(command_receiver), std::move(options)), "loop");
  }

  void send(CallCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }

  // Sends the commands, waiting until the loop handled them.
  void run(std::vector<CallCommand> list) {
    // The target is absolute: with 3 commands handled and 2 in the list, it waits for 5. Earlier
    // commands must therefore have been handled already, or they would count towards it.
    const int target = handled_commands.load() + static_cast<int>(list.size());
    for (auto& c : list) send(std::move(c));
    ASSERT_TRUE(eventually([&] { return handled_commands.load() >= target; }));
  }

  // Dropping the command sender lets the loop end. The wait matters because `engine` is declared
  // after `pool` and so is destroyed before it. Without a loop this does nothing, so a test may
  // call it ahead of `TearDown`.
  void stop() {
    if (!loop) return;
    commands.reset();
    ASSERT_TRUE(eventually([&] { return loop.finished(); }));
    loop = {};
  }

  rt::ManualClock clock;  // outlives the runtime and the tasks on it
  asio::thread_pool pool{2};
  std::filesystem::path data_folder = "/nonexistent-vokari-folder";
  SharedCallHandle shared;
  std::shared_ptr<MicCounter> mics = std::make_shared<MicCounter>();
  std::atomic<int> repaints{0};
  std::atomic<int> ticks{0};
  std::atomic<int> handled_commands{0};
  std::atomic<int> handled_events{0};
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallEvent> events;
  rt::QueueSender<CallCommand> commands;
  rt::QueueReceiver<CallCommand> command_receiver;  // until the loop takes it
  rt::JoinHandle<void> loop;
};

}  // namespace vokari::testkit
