#include <imgui.h>

#include <functional>

#include "src/ui/app.h"
#include "src/ui/floating_windows.h"
#include "src/ui/palette.h"

namespace vokari::ui {

void run_frames(host::Host& host, host::HostWindow& window, ClientApp& app, const std::function<bool()>& stop,
                const std::function<void()>& after_first_frame) {
  using Clock = std::chrono::steady_clock;
  FrameWait next{.wait = std::chrono::milliseconds(0)};
  bool first = true;
  int owed = 2;  // frames owed to the last input: the toolkit settles a frame after it
  const std::atomic<std::uint32_t>* watched = nullptr;
  std::optional<Clock::time_point> last_frame;
  while (!stop()) {
    host.wait(next.wait);
    if (window.close_requested()) break;
    if (window.woken() || floating_woken(app.floating) || host.take_repaint_request()) owed = 2;
    // A timed wait (background pacing, an animation) ends in a frame; waiting for input
    // ends in one only when something came, and looking at a resting level only when it
    // moved.
    if (owed == 0 && !next.wait) continue;
    if (owed == 0 && next.only_to_look && watched && watched->load(std::memory_order_relaxed) == 0) continue;
    // Never faster than the monitor shows frames: what comes meanwhile waits its turn
    // (the toolkit takes queued input a change a frame, so none of it is lost).
    if (last_frame) {
      const auto rest = frame_cap_wait(window.refresh_rate(), Clock::now() - *last_frame);
      if (rest.count() > 0) {
        next = {.wait = rest};
        continue;
      }
    }
    last_frame = Clock::now();
    host.prepare_fonts(window.zoom());
    window.begin_frame();
    app_update(app, host, window);
    window.end_frame(kClearRed, kClearGreen, kClearBlue);
    if (first) {
      first = false;
      app_first_frame_shown(app);
      if (after_first_frame) after_first_frame();
    }
    // The floating windows after the main window: each is a window (and a frame) of its own.
    app_update_floating(app, host, window);
    if (owed > 0) --owed;
    watched = app.hover.watched_level;
    next = plan_frame_wait({.in_front = app.facts.in_front,
                            .animating = app.hover.animating,
                            .sharing = app.sharing,
                            .owed = owed > 0,
                            .paced = app.hover.paced,
                            .watching = watched != nullptr});
  }
}

}  // namespace vokari::ui
