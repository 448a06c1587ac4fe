#pragma once
// The benchmarks' window with an application that has no engine behind it: its commands
// go to a queue nobody reads, its call state is a fresh one.

#include "bench/ui/bench_window.h"
#include "src/ui/app.h"
#include "src/ui/tiles.h"

namespace vokari::ui::bench {

// The key of the n-th person of a benchmark's call.
inline engine::PersonKey person(std::size_t n) {
  engine::PersonKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 7 + i);
  return k;
}

// A call the window has joined, nobody else in it yet.
inline engine::SharedCallState in_call() {
  auto state = engine::SharedCallState::initial({});
  state.phase = engine::CallPhase::InCall;
  state.own_name = "Marta";
  state.invite_link = "vokari://sala/abc";
  return state;
}

// `n` other people in the call (one tile each beside the own), each with a level history.
inline void add_people(ClientApp& app, std::size_t n) {
  auto st = app.shared->lock();
  st->participants.clear();
  for (std::size_t i = 0; i < n; ++i) {
    engine::ParticipantRow r;
    r.key = person(i + 1);
    r.name = "Persona " + std::to_string(i + 1);
    r.in_media_room = true;
    r.delay_ms = 40.0f + static_cast<float>(i);
    r.sends_shared_audio = i % 2 == 0;
    st->participants.push_back(r);
    app.tiles.level_histories[level_key(r.key)];
  }
  app.tiles.level_histories[0];
}

struct AppWindow : BenchWindow {
  ClientApp app;
  std::optional<rt::QueueReceiver<engine::CallCommand>> receiver;

  explicit AppWindow(engine::SharedCallState state = engine::SharedCallState::initial({})) : BenchWindow(1180, 740) {
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    app.commands = tx;
    receiver.emplace(std::move(rx));
    app.shared = std::make_shared<engine::SharedCall>(std::move(state));
    app.mixer = std::make_shared<mixer::Mixer>();
    app.mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app.shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app.tray_requests = std::make_shared<WindowRequests>();
    app.update_state = std::make_shared<update::UpdateState>();
    app.title_bar_done = true;
  }
};

}  // namespace vokari::ui::bench
