#pragma once
// The settings screen (header, navigation and the five pages Audio, Video, Atajos, Avisos
// and Privacidad) and the two audio controls the home screen shares with it: the device
// chooser and the level meter.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/host/window_host.h"
#include "src/ui/screen_records.h"
#include "src/ui/settings.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The window's records the settings screen reads and changes.
struct SettingsScreenApp {
  AnimationStore& hover;
  SettingsRecord& record;
  Settings& settings;  // saved to `data_folder` on each change
  const std::filesystem::path& data_folder;
  const std::string& key_text;            // the user's key, 64 hexadecimal digits
  bool& mic_preview_sent;                 // the microphone preview the engine was last told of
  std::atomic<std::uint32_t>& mic_level;  // the microphone's peak (thousandths) since it was last taken
};

// This frame's facts.
struct SettingsScreenInput {
  const FrameFacts& frame;
  const engine::SharedCallState& call;  // the frame's view of the call
  std::span<const host::RawEvent> events;
};

// What the settings screen asks of the window.
struct SettingsScreenResult {
  bool chime = false;                // "Probar sonido": the rising chime
  std::optional<float> voices_db{};  // the voices' new boost for the mixer
};

// The page of `record.page` over the whole central area; Escape among the events or the
// back button closes it. Commands for the engine go to `out` in the order they are to be
// sent.
SettingsScreenResult draw_settings_screen(SettingsScreenApp& app, const SettingsScreenInput& in,
                                          std::vector<engine::CallCommand>& out);

enum class DeviceDirection : std::uint8_t { Input, Output };

// A drop-down of the device list of `call` for one direction; a picked row goes to `out`
// for the engine (SetInputDevice / SetOutputDevice) and lasts for this run. Whether the
// shown microphone's name sounds like the computer's own output: the caller then draws the
// warning under the level meter below it. `on_field`: the chooser sits on a ground of the
// field colour, which its control's resting fill would only paint again.
bool audio_device_chooser(const engine::SharedCallState& call, std::string_view id, Rect rect,
                          DeviceDirection direction, std::vector<engine::CallCommand>& out, bool on_field = false);

// "Este dispositivo envía lo que suena en tu equipo, no tu voz" under the microphone's level
// meter (under the chooser it would lie on the bar); where its line ends.
float draw_loopback_warning(Rect meter);

// A level bar from −60 dB (empty) to 0 dB (full) of the linear peak `level`. `on_field`:
// the bar sits on a ground of the field colour, its track's own colour, which is then not
// painted again.
void mic_level_meter(ImDrawList* painter, Rect rect, float level, bool on_field = false);

// The microphone's level since the last frame, smoothed under `id`, as a meter in `rect`;
// keeps the frames coming.
// A level meter asks for frames at most this often while it moves (its level is a peak
// over the time since the last frame).
inline constexpr std::chrono::milliseconds kMeterFrameEvery{33};
// Whether a meter shows nothing and nothing moves: the level taken and the bar drawn are
// both below what the bar can show.
inline bool meter_rests(float level, float shown) { return !(level >= 0.0008f) && !(shown >= 0.0008f); }
void draw_live_meter(AnimationStore& hover, std::atomic<std::uint32_t>& mic_level, std::string_view id, Rect rect,
                     bool on_field = false);

}  // namespace vokari::ui
