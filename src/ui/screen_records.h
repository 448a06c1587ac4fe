#pragma once
// What the screens keep between frames, one record per screen, and what every screen is
// told of the frame besides the call. The application object owns the records; a screen
// takes its own, the call's view (read only), the frame's facts and a list to append its
// commands to, and reports what it asks of the window.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/frame_rules.h"
#include "src/ui/home_rules.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// This frame's facts, the same for every screen.
struct FrameFacts {
  Instant now{};         // this frame's instant
  Instant started_at{};  // when the window opened
  bool in_front = true;  // the main window is focused and not minimised
};

// The home screen: the invitation field's text with its link check, and whether the
// clipboard was looked at for a link (once per process).
struct HomeRecord {
  std::string link_input;
  LinkCheck link_check;
  bool seeded = false;
};

// The settings screen: the open page (0 Audio .. 4 Privacidad; 255: closed) and when the
// user's key was last copied.
struct SettingsRecord {
  std::uint8_t page = 255;
  std::optional<Instant> copied_at{};
};

// The tiles: the level graphs (0: the user's own) and the voice volumes in force when the
// user muted someone from their tile.
struct TilesRecord {
  std::unordered_map<std::uint64_t, LevelHistory> level_histories;
  std::map<engine::PersonKey, float> saved_voice_volumes;
};

// The chat's measured heights: entry i takes heights[i] points at `width`.
struct ChatLayout {
  float width = -1;
  std::uint64_t dropped = 0;  // the record's count of lines taken off its front when measured
  std::vector<float> heights;
  std::vector<float> tops;  // prefix sums: the top of entry i; one more than heights
};

// The side panel: the message being written and the chat's measured line heights (the
// history draws only what shows).
struct SidePanelRecord {
  std::string chat_input;
  ChatLayout chat_layout;
};

// The top bar: when the invitation link was last copied.
struct TopBarRecord {
  std::optional<Instant> link_copied_at;
};

// A person's shared screen as a texture of the window's GL context.
struct ScreenTexture {
  std::uint32_t texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace vokari::ui
