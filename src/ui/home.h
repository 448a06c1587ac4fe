#pragma once
// The home screen: name, "Abrir una sala", the invitation with "Entrar", the waiting
// panel, the refusal or failure line, the microphone and output column, the settings and
// update buttons.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/proto/keys.h"
#include "src/ui/host/window_host.h"
#include "src/ui/screen_records.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The window's records and links the home screen reads and changes.
struct HomeScreenApp {
  AnimationStore& hover;
  HomeRecord& record;
  std::string& display_name;  // saved to `data_folder` when a call is opened or joined
  const std::filesystem::path& data_folder;
  bool& mic_preview_sent;                 // the microphone preview the engine was last told of
  std::atomic<std::uint32_t>& mic_level;  // the microphone's peak (thousandths) since it was last taken
  const proto::LinkHosts& link_hosts;     // the hosts of the web forms of invitation links
  const std::function<std::optional<std::string>()>& read_clipboard;  // none: no clipboard
};

// The offer of a newer version as the update last told it.
struct UpdateOffer {
  std::optional<std::string> version;  // none: no offer
  bool updating = false;
  std::string status;  // the update's last word, shown under the button
};

// This frame's facts.
struct HomeScreenInput {
  const FrameFacts& frame;
  const engine::SharedCallState& call;  // the frame's view of the call
  engine::CallPhase phase = engine::CallPhase::Idle;
  std::string_view failure;  // the line of a failed call
  const UpdateOffer& update;
};

// What the home screen asks of the window.
struct HomeScreenResult {
  bool chime = false;          // "Probar sonido": the rising chime
  bool open_settings = false;  // the gear: the settings' first page
  bool accept_update = false;  // the update button, while no update runs
};

// The home screen over the whole central area; commands for the engine go to `out` in the
// order they are to be sent.
HomeScreenResult draw_home_screen(HomeScreenApp& app, const HomeScreenInput& in, std::vector<engine::CallCommand>& out);

// What a single-line text input reports this frame.
struct FieldResponse {
  bool changed = false;
  bool focused = false;
};

// A single-line text input with its label above and its own box (`text` is edited; any
// length is kept, what shows is clipped to the box).
FieldResponse text_field(std::string_view id, float left, float top, float right, float bottom, std::string_view label,
                         std::string_view hint, std::string& text);

}  // namespace vokari::ui
