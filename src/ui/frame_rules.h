#pragma once
// The frame's decisions that need no window: the zoom, notice cards from the engine's
// events with their chime and flash, card expiry, and where the floating windows go.
// The frame (app.cpp) applies them; the tests read them as tables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/settings.h"

namespace vokari::ui {

using Instant = std::chrono::steady_clock::time_point;

// The zoom for a main window `width_points` wide at zoom `current`; nothing when the
// change would be 0.02 or less.
std::optional<float> next_zoom(float width_points, float current);

enum class CardKind : std::uint8_t { Plain = 0, Message = 1, ControlRequest = 2, SpeakRequest = 3 };

struct NoticeCard {
  std::string title;
  std::string text;
  Instant created{};
  std::uint64_t sequence = 0;
  CardKind kind = CardKind::Plain;
  engine::PersonKey peer{};  // kind ControlRequest: who asks
};

enum class Chime : std::uint8_t { None, Rising, Falling };

// What one frame's events bring.
struct EventOutcome {
  Chime chime = Chime::None;
  bool flash = false;
};

// The card, chime and flash request of one event.
struct EventNotice {
  NoticeCard card;
  Chime chime = Chime::Rising;
  bool asks_flash = false;
};
EventNotice notice_for(const engine::UiEvent& event);

// Steps 8 and 9 of the frame: cards for `events` (kept only in the background with
// "aviso" on; a knock makes none), one chime and one flash at most: a knock among them
// rings the rising chime and flashes in the background, else the last event's chime.
EventOutcome take_events(std::vector<engine::UiEvent> events, bool in_front, const Settings& settings, Instant now,
                         std::vector<NoticeCard>& cards, std::uint64_t& notice_seq);

// Removes plain and message cards 5 whole seconds old or older.
void expire_cards(std::vector<NoticeCard>& cards, Instant now);

// The floating toolbar: its size in points, and its first position on a monitor
// `monitor_width` wide.
struct ToolbarPlace {
  float width = 0;
  float height = 0;
  float first_x = 0;
  float first_y = 10;
};
ToolbarPlace toolbar_place(std::size_t people, bool preview, float monitor_width);

// The notices window: nothing without cards and knocking people. The window never grows
// past the monitor's height less 74 points nor rises above 8 points from its top: the
// knocking people and cards that do not fit are left out of it (first the last cards),
// and a line of kMoreLineHeight says how many.
struct NoticesPlace {
  float x = 0;
  float y = 0;
  float width = 340;
  float height = 0;
  std::size_t shown_knocking = 0;  // the first ones of the knock list
  std::size_t shown_cards = 0;     // the first ones of the cards
  std::size_t left_out = 0;
};
inline constexpr float kMoreLineHeight = 28;
std::optional<NoticesPlace> notices_place(const std::vector<NoticeCard>& cards, std::size_t knocking,
                                          float monitor_width, float monitor_height);

// How long the frame loop waits for the next frame: zero for at once, nothing for "until
// input".
std::optional<std::chrono::milliseconds> next_frame_wait(bool in_front, bool animating, bool sharing);

// What the frame loop does after a frame: how long it waits (nothing: until input), and
// whether a wait that ends without input only looks at a resting level (and draws only
// when that level is no longer zero).
struct FrameWait {
  std::optional<std::chrono::milliseconds> wait{};
  bool only_to_look = false;
  bool operator==(const FrameWait&) const = default;
};
struct FrameWaitFacts {
  bool in_front = true;
  bool animating = false;
  bool sharing = false;
  bool owed = false;  // the toolkit still settles after input: a frame at once
  std::optional<std::chrono::milliseconds> paced{};  // see `AnimationStore::paced`
  bool watching = false;                            // a resting level is watched
};
inline constexpr std::chrono::milliseconds kLookEvery{50};
FrameWait plan_frame_wait(const FrameWaitFacts& facts);

// How long the loop still waits before it starts a frame, the last one having started
// `since` ago: frames never come faster than the monitor refreshes (`refresh` per second,
// 60 when unknown), also where the swap does not wait for the display.
std::chrono::milliseconds frame_cap_wait(std::optional<int> refresh, std::chrono::steady_clock::duration since);
// The most frames per second the loop draws: the monitor's refresh, 60 when it is unknown
// or out of 24 .. 500.
int frame_cap_hz(std::optional<int> refresh);

}  // namespace vokari::ui
