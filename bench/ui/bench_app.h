#pragma once
// The benchmarks' window with an application that has no engine behind it: its commands
// go to a queue nobody reads, its call state is a fresh one.

#include "bench/ui/bench_window.h"
#include "src/ui/app.h"

namespace vokari::ui::bench {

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
