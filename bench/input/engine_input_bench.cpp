// What one admitted remote input costs the call engine's task: a person's pointer move or
// key, handled as the media room hands it over (the gate, then the injector on a private
// Xvfb with a window manager), beside a bare XTest move with its round trip on the same
// display. Counters: `ratio`, the engine task's cost against the bare move (the task also
// serves sound, signalling and the window's commands, so it should stay well under 2), and
// `replay_ratio`, the time until the input is replayed on the injector's thread against
// the bare move.

#include <benchmark/benchmark.h>

#include <chrono>

// The engine's headers before the X headers, whose macros (None) clash with its names.
#include "bench/smoke.h"
#include "platform/x11/x11_input.h"
#include "src/engine/call_engine.h"
#include "src/engine/feature_entries.h"

#include <X11/extensions/XTest.h>

#include "tests/support/engine_inputs.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input_desk.h"
#include "utils/async/clock.h"

using namespace vokari;

namespace {

double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

proto::Identity identity_of_byte(std::uint8_t b) {
  proto::Key32 seed{};
  seed.fill(b);
  return proto::identity_from_seed(seed);
}

struct Engine {
  testkit::XDisplay x{true};
  testkit::XInputDesk desk{x.name()};
  std::unique_ptr<testkit::XWindow> window = desk.window("banco", 50, 50, 400, 300);
  rt::ManualClock clock;
  engine::SharedCallHandle shared =
      std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(identity_of_byte(1).public_key()));
  std::unique_ptr<engine::CallEngine> call;
  engine::PersonKey ana = identity_of_byte(2).public_key();

  Engine() {
    if (!window) return;
    engine::EngineInputs in = testkit::test_engine_inputs(identity_of_byte(1), "wss://127.0.0.1:1/", shared, nullptr);
    in.input_injector = platform::x11_input_injector(platform::OwnWindows{1, {"Vokari"}}, x.name());
    call = std::make_unique<engine::CallEngine>(std::move(in), clock);
    engine::ParticipantRow row;
    row.key = ana;
    shared->lock()->participants.push_back(row);
    call->sharing->store(true);
    call->shared_monitor->set(desk.client_rect(*window));
    shared->lock()->current_share =
        engine::ShareChoice{.label = "banco",
                            .id = window->id(),
                            .pid = static_cast<std::uint32_t>(getpid()),  // the window's, as the picker lists it
                            .is_window = true,
                            .minimised = false};
    engine::handle_room_control_command(*call, engine::command::GrantControl{.flags = {1, 1, 0, 0}, .person = ana});
    desk.focus(*window);
  }
};

Engine& bench_engine() {
  static Engine e;
  return e;
}

// `input(i)` is the i-th input Ana sends.
template <class Input>
void run(benchmark::State& state, Input input) {
  Engine& e = bench_engine();
  if (!e.call) {
    state.SkipWithError("no display");
    return;
  }
  const platform::ScreenRect area = e.call->shared_monitor->get();
  Display* bare = e.desk.display();
  double ours = 0, replayed = 0, plain = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    e.clock.advance(std::chrono::milliseconds(2));  // within the person's 500 inputs a second
    const double t0 = now_ns();
    engine::handle_peer_message(*e.call, e.ana, proto::Input{input(i++)});
    const double t1 = now_ns();
    // Replayed on the injector's thread; the bare move is timed on a quiet display.
    engine::flush_remote_input(e.call->remote_control);
    const double t2 = now_ns();
    const platform::DesktopPoint p = platform::map_to_area((i % 2) ? 1000 : 2000, 3000, area);
    XTestFakeMotionEvent(bare, -1, p.x, p.y, CurrentTime);
    XSync(bare, False);
    const double t3 = now_ns();
    ours += t1 - t0;
    replayed += t2 - t0;
    plain += t3 - t2;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us_engine_task"] = ours / 1000.0 / n;
  state.counters["us_until_replayed"] = replayed / 1000.0 / n;
  state.counters["us_bare_move"] = plain / 1000.0 / n;
  state.counters["ratio"] = ours / plain;  // the engine task's cost against a bare move
  state.counters["replay_ratio"] = replayed / plain;
}

void BM_EngineAdmitsAMove(benchmark::State& state) {
  run(state, [](std::uint64_t i) -> proto::RemoteInput {
    return proto::MouseMove{static_cast<std::uint16_t>(i % 2 ? 1000 : 2000), 1000};
  });
}

void BM_EngineAdmitsAKey(benchmark::State& state) {
  // A press and its release in turn.
  run(state, [](std::uint64_t i) -> proto::RemoteInput { return proto::Key{0x1E, false, i % 2 == 0}; });
}

}  // namespace

BENCHMARK(BM_EngineAdmitsAMove)->Iterations(vokari::bench::iterations(2000));
BENCHMARK(BM_EngineAdmitsAKey)->Iterations(vokari::bench::iterations(2000));
