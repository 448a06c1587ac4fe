#pragma once
// The window's application object: the links to the rest of the system, the user's data,
// and every screen's record, kept between frames. The screens draw from it; the frame
// (app.h) dispatches to them.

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
#include "src/ui/floating_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/home_rules.h"
#include "src/ui/screen_records.h"
#include "src/ui/host/window_host.h"
#include "src/ui/settings.h"
#include "src/ui/widgets.h"
#include "src/ui/window_requests.h"
#include "src/update/self_update.h"
#include "src/update/update_state.h"
#include "utils/async/queue.h"

namespace vokari::ui {

// The main window's title and sizes.
inline constexpr std::string_view kMainTitle = "Vokari";

class TextureStore;

struct ClientApp {
  // Links to the rest of the system.
  rt::QueueSender<engine::CallCommand> commands;
  engine::SharedCallHandle shared;
  // The call as this frame draws it: the engine's latest view, taken once at the frame's start.
  std::shared_ptr<const engine::CallView> call_view;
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
  std::string key_text;
  std::filesystem::path data_folder;
  // The hosts of the web forms of invitation links.
  proto::LinkHosts link_hosts;
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(std::shared_ptr<update::UpdateState>)> start_update;

  // Window state. `facts.now` is this frame's instant, from `frame_clock` (none: the
  // steady clock); `facts.in_front` whether the window is focused and not minimised.
  FrameFacts facts;
  std::function<Instant()> frame_clock;
  AnimationStore hover;  // with frame_dt and animating
  bool mic_preview_sent = false;
  bool title_bar_done = false;
  std::vector<NoticeCard> notices;
  std::uint64_t notice_seq = 0;

  // The screens' records.
  HomeRecord home;
  SettingsRecord settings_screen;
  TilesRecord tiles;
  SidePanelRecord side_panel;
  TopBarRecord top_bar;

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
  PickerState picker;
  RemoteControlState control;  // remote control and the pen over a shown screen
  // Full screen as the call screen wants it, and as the frame last told the main window.
  bool full_screen = false;
  bool full_screen_shown = false;
  // The shown screens' textures by person.
  std::map<engine::PersonKey, ScreenTexture> screen_textures;
  std::shared_ptr<TextureStore> textures;   // none: the window's GL context
  std::vector<std::uint8_t> screen_pixels;  // the conversion's scratch
  // The shown screen's ink, painted from the strokes in the frame's view.
  InkLayer ink;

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
  FloatingWindows floating;
  double last_frame_time = 0;
  std::uint64_t frame = 0;  // the main window's frames so far
  bool last_frame_animated = false;
};

// The 64 lowercase hexadecimal digits of a key.
std::string key_hex(const engine::PersonKey& key);

// Appends to the engine's queue; dropped when the engine has gone.
void send_command(ClientApp& app, engine::CallCommand command);
// Sends what a screen appended, in order, and empties the list.
void send_commands(ClientApp& app, std::vector<engine::CallCommand>& commands);

}  // namespace vokari::ui
