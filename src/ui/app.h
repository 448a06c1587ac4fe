#pragma once
// The window's application object and its frame (the program's start, src/main, builds
// the `ClientApp` and links it to the engine, the tray and the update);
// `app_first_frame_shown` starts "version" once the first frame is on the screen (and
// "atajos" and "motor" before it, when the start held them back);
// `app_update` runs once per frame of the main window; `app_on_exit` when it closes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_command.h"
#include "src/ui/client_app.h"
#include "src/ui/host/window_host.h"
#include "utils/async/queue.h"

namespace vokari::ui {

// The toolkit-facing parts of the frame step.
struct FrameInput {
  double now_seconds = 0;  // the host's clock
  Instant now{};
  float width_points = 1180;  // from the window, 1180 when unknown
  bool focused = true;
  bool minimised = false;
  float monitor_width = 1920;
  float monitor_height = 1080;
  float pixels_per_point = 1;  // the main window's content scale
};
struct FrameOutput {
  std::optional<float> new_zoom;
  bool restore_and_focus = false;
  bool close = false;
  Chime chime = Chime::None;
  bool flash = false;
  bool style_title_bar = false;  // once the first frame is on the screen: the dark title bar
};

// Steps 1 to 11 and 13 of the frame (everything but drawing); `zoom` is the current one.
FrameOutput frame_housekeeping(ClientApp& app, const FrameInput& in, float zoom);

// The main window's content: the settings pages, the call screen or the home screen, each
// drawn from its record and the frame's view of the call, and what they ask carried out.
void draw_main_screen(ClientApp& app, engine::CallPhase phase, const std::string& failure,
                      const std::vector<host::RawEvent>& events);

// The call screen from the window's records, the frame's view and facts (what
// `draw_main_screen` draws in a call); its commands are sent.
void draw_call(ClientApp& app, const std::vector<host::RawEvent>& events);

// One frame of the main window.
void app_update(ClientApp& app, host::Host& host, host::HostWindow& window);
// After the main window's frame: the floating windows wanted this frame, each a window and
// a frame of its own.
void app_update_floating(ClientApp& app, host::Host& host, host::HostWindow& main);
// The main window is closing: "HangUp", then 120 ms for the engine to leave the room.
void app_on_exit(ClientApp& app);
// "HangUp", then 120 ms for the engine to leave the room; dropped when the engine has gone.
void hang_up_and_wait(rt::QueueSender<engine::CallCommand> commands);
// The first frame of the main window is on the screen: starts what the window does not
// need before it ("atajos" and "motor" when the setup held them back, then the update
// check "version", whose cryptography would delay the start).
void app_first_frame_shown(ClientApp& app);

// The home screen's update button was clicked: sets the updating flag and starts
// "actualizar" unless an update runs already or there is no offer. Whether it started.
bool accept_update_offer(ClientApp& app);

// The frame loop of the main window until it closes or `stop` says so: waits per the
// frame's wish (input, an immediate frame, or the background pace), draws when due.
// Once the first frame is on the screen, `app_first_frame_shown` and then
// `after_first_frame` run: what the window needs but its first frame does not.
void run_frames(host::Host& host, host::HostWindow& window, ClientApp& app, const std::function<bool()>& stop,
                const std::function<void()>& after_first_frame = {});

}  // namespace vokari::ui
