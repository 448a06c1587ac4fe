#pragma once
// The bottom bar of the call screen while another person's screen is shown: microphone
// and share buttons, a chip per participant, figures and shared-sound pills about the
// shown screen, the annotation buttons and a fixed group of buttons at the right edge.
// Also the share picker's opening, seeded from the share that runs.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/remote_control.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// "Pedir control" while the request waits for the sharer's answer.
inline constexpr std::string_view kControlAskedTip = "Control pedido, esperando respuesta";

// The share picker dialog's choices (kept by the window).
enum class PickerTab : std::uint8_t { Screen = 0, Window = 1, AudioOnly = 2 };
struct PickerAudio {
  enum Kind : std::uint32_t { None = 0, AllSound = 1, ThisWindow = 2, App = 3 };
  Kind kind = None;
  std::uint32_t pid = 0;
  bool operator==(const PickerAudio&) const = default;
};
// A thumbnail's texture and the preview version it holds.
struct PickerTexture {
  std::uint32_t texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t version = 0;
};
struct PickerState {
  bool open = false;
  bool apps_open = false;
  PickerTab tab = PickerTab::Screen;
  std::optional<std::uint64_t> screen;
  std::optional<std::uint64_t> window;
  std::array<PickerAudio, 3> audio{
      {{PickerAudio::AllSound, 0}, {PickerAudio::ThisWindow, 0}, {PickerAudio::AllSound, 0}}};
  // Thumbnail textures by (is-window flag, id); released once the panel has slid out.
  std::map<engine::PreviewKey, PickerTexture> textures;
  // Level graphs: 0 the whole system's sound, else a process id.
  std::map<std::uint32_t, LevelHistory> levels;
  // The name of every application seen in the list (cleaned and cut); never removed.
  std::map<std::uint32_t, std::string> app_names;
  // The tab the engine was last told of (the record starts without the "Ventana" tab).
  bool told_windows_tab = false;
};

// The window's fields the bar reads and changes.
struct ControlBarApp {
  AnimationStore& store;
  std::uint8_t& side_tab;  // 0 none, 1 Personas, 2 Chat, 3 Conexión
  std::uint64_t chat_seen = 0;
  std::uint8_t& settings_page;
  PickerState& picker;
  RemoteControlState& control;
  bool& full_screen;
  std::optional<Instant>& call_started_at;
};

// This frame's facts from the call screen.
struct ControlBarInput {
  Rect bar;
  bool mic_open = true;
  bool sharing = false;  // a screen or window share of the user, or shared sound
  std::span<const engine::ParticipantRow> participants;
  const std::map<engine::PersonKey, float>* levels = nullptr;  // voice levels 0..1 this frame
  const engine::ParticipantRow* shown = nullptr;               // whose screen is shown
  std::uint64_t chat_length = 0;
  const engine::SharedCallState* call = nullptr;  // the frame's view of the call; never null
};

// What the bar drew where (for the frame and its tests) and what it asks of the window.
struct ControlBarItem {
  std::string word;  // the widget's key word: "mic2", "pedir", "cifra", "persona", ...
  Rect rect;
};
struct ControlBarResult {
  std::optional<bool> full_screen;  // the window's full-screen state to apply
  std::vector<ControlBarItem> items;
  float x_free = 0;
};

ControlBarResult draw_control_bar(ControlBarApp& app, const ControlBarInput& in, std::vector<engine::CallCommand>& out);

// Opens or closes the share picker; when opening, seeds it from the running share.
void toggle_share_picker(PickerState& picker, const engine::SharedCallState& call,
                         std::vector<engine::CallCommand>& out);

// The figures pill's text: "1080p · 30 · 2.5 Mbps".
std::string figures_text(const engine::ParticipantRow& row);

}  // namespace vokari::ui
