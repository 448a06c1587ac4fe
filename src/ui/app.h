#pragma once
// The window's application object and its frame (the program's start, src/main, builds
// the `ClientApp` and links it to the engine, the tray and the update);
// `app_first_frame_shown` starts "version" once the first frame is on the screen (and
// "atajos" and "motor" before it, when the start held them back);
// `app_update` runs once per frame of the main window; `app_on_exit` when it closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/engine/share_area.h"
#include "platform/x11/xdnd_target.h"
#include "src/mixer/mixer.h"
#include "src/proto/keys.h"
#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "src/ui/control_bar.h"
#include "src/ui/floating_windows.h"
#include "src/ui/frame_rules.h"
#include "src/ui/home_rules.h"
#include "src/ui/host/window_host.h"
#include "src/ui/settings.h"
#include "src/ui/widgets.h"
#include "src/ui/window_requests.h"
#include "src/update/self_update.h"
#include "src/update/update_state.h"
#include "utils/async/queue.h"

namespace vokari::ui {

class TextureStore;

// A person's shared screen as a texture of the window's GL context.
struct ScreenTexture {
  std::uint32_t texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The chat's measured heights: entry i takes heights[i] points at `width`.
struct ChatLayout {
  float width = -1;
  std::uint64_t dropped = 0;  // the record's count of lines taken off its front when measured
  std::vector<float> heights;
  std::vector<float> tops;  // prefix sums: the top of entry i; one more than heights
};

struct ClientApp {
  // Links to the rest of the system.
  rt::QueueSender<engine::CallCommand> commands;
  engine::SharedCallHandle shared;
  std::shared_ptr<mixer::Mixer> mixer;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  std::shared_ptr<std::atomic<std::uint32_t>> shared_sound_level;
  std::shared_ptr<engine::SharedShareArea> shared_monitor;
  std::shared_ptr<update::UpdateState> update_state;
  // "version" and "actualizar"; none when the setup gave no update host.
  std::shared_ptr<update::UpdateThreads> update_threads;
  std::shared_ptr<WindowRequests> tray_requests;
  // "atajos", as the program's start made it: owned here, ended when dropped.
  std::shared_ptr<void> tray;
  // Starts "atajos" (the result) and "motor" when they wait for the first frame; empty
  // once run.
  std::move_only_function<std::shared_ptr<void>()> start_threads;

  // The user's data.
  Settings settings;
  std::string display_name;
  std::string link_input;
  std::string key_text;
  std::filesystem::path data_folder;
  // The hosts of the web forms of invitation links, and whether the invitation field
  // holds one (checked once per change of its text).
  proto::LinkHosts link_hosts;
  LinkCheck link_check;
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(std::shared_ptr<update::UpdateState>)> start_update;

  // Window state.
  Instant now{};  // this frame's instant, from `frame_clock` (none: the steady clock)
  std::function<Instant()> frame_clock;
  std::uint8_t settings_page = 255;
  AnimationStore hover;  // with frame_dt and animating
  bool in_front = true;
  Instant started_at{};
  bool mic_preview_sent = false;
  bool home_seeded = false;
  bool title_bar_done = false;
  std::uint64_t knock_count_seen = 0;
  std::vector<NoticeCard> notices;
  std::uint64_t notice_seq = 0;
  std::optional<Instant> copied_at;

  // Floating windows: the frame's decisions, and the windows themselves.
  std::optional<std::pair<float, float>> toolbar_pos;
  bool toolbar_preview = false;
  bool annotations_shown = false;
  bool toolbar_shown = false;
  bool notices_shown = false;
  std::optional<Instant> call_started_at;
  std::uint64_t chat_seen = 0;

  // The call screen.
  std::uint8_t side_tab = 0;  // 0 closed, 1 Personas, 2 Chat, 3 Conexión
  std::string chat_input;
  std::optional<Instant> link_copied_at;
  PickerState picker;
  RemoteControlState control;  // remote control and the pen over a shown screen
  bool full_screen = false;
  // The shown screens' textures by person, the level graphs (0: the user's own) and the
  // voice volumes in force when the user muted someone from their tile.
  std::map<engine::PersonKey, ScreenTexture> screen_textures;
  std::shared_ptr<TextureStore> textures;   // none: the window's GL context
  std::vector<std::uint8_t> screen_pixels;  // the conversion's scratch
  std::unordered_map<std::uint64_t, LevelHistory> level_histories;
  // The people's voice levels as the call screen took them from the mixer in frame
  // `voice_levels_frame`: a take clears the mixer's peak, so the toolbar drawn after the
  // main window in that frame shows these instead of taking again.
  std::map<engine::PersonKey, float> voice_levels;
  std::optional<std::uint64_t> voice_levels_frame;
  std::map<engine::PersonKey, float> saved_voice_volumes;
  // The chat's measured line heights at one width (the list draws only what shows).
  ChatLayout chat_layout;
  // The shown screen's ink: its picture and the copy of its strokes it was painted from.
  InkLayer ink;
  std::vector<engine::AnnotationStroke> ink_strokes;
  std::uint64_t ink_version = 0;
  engine::PersonKey ink_owner{};

  // Files dragged onto the window (none: the display takes no drops) and this frame's
  // report of them.
  std::unique_ptr<platform::x11::XdndTarget> drop_target;
  platform::x11::XdndTarget::Report drops;
  // The file transfer rows: when each ended, and those the user closed.
  TransferRows transfer_rows;

  // The frame loop's wishes for the next frame.
  bool sharing = false;
  std::optional<ToolbarPlace> toolbar_wanted;
  std::optional<NoticesPlace> notices_wanted;
  std::optional<OverlayPlace> overlay_wanted;
  // The strokes others draw on the user's own shared screen, as the overlay shows them,
  // following the call's list only when it changes.
  std::vector<engine::AnnotationStroke> overlay_strokes;
  std::uint64_t overlay_version = 0;
  FloatingWindows floating;
  double last_frame_time = 0;
  std::uint64_t frame = 0;  // the main window's frames so far
  bool last_frame_animated = false;
};

// The 64 lowercase hexadecimal digits of a key.
std::string key_hex(const engine::PersonKey& key);

// Appends to the engine's queue; dropped when the engine has gone.
void send_command(ClientApp& app, engine::CallCommand command);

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
};

// Steps 1 to 11 and 13 of the frame (everything but drawing); `zoom` is the current one.
FrameOutput frame_housekeeping(ClientApp& app, const FrameInput& in, float zoom);

// One frame of the main window.
void app_update(ClientApp& app, host::Host& host, host::HostWindow& window);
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

// The main window's title and sizes.
inline constexpr std::string_view kMainTitle = "Vokari";

// The frame loop of the main window until it closes or `stop` says so: waits per the
// frame's wish (input, an immediate frame, or the background pace), draws when due.
// Once the first frame is on the screen, `app_first_frame_shown` and then
// `after_first_frame` run: what the window needs but its first frame does not.
void run_frames(host::Host& host, host::HostWindow& window, ClientApp& app, const std::function<bool()>& stop,
                const std::function<void()>& after_first_frame = {});

}  // namespace vokari::ui
