#pragma once
// The people of a call and the window's state around the control bar, as the window's
// tests write them: one way of making a person's key and row for every test file.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/engine/call_state.h"
#include "src/ui/control_bar.h"

namespace vokari::ui::testkit {

// Person `n`'s key: its bytes count up from `n`, so two people's keys differ in every byte,
// and also in the first eight that a level key is made from.
inline engine::PersonKey person(std::uint8_t n) {
  engine::PersonKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// Person `n`, named, in the call's media room.
inline engine::ParticipantRow row_of(std::uint8_t n, std::string name) {
  engine::ParticipantRow r;
  r.key = person(n);
  r.name = std::move(name);
  r.in_media_room = true;
  return r;
}

// What the window keeps for the control bar, held by the test; `app()` lends it to the bar.
struct ControlBarState {
  AnimationStore store;
  std::uint8_t side_tab = 0;
  std::uint8_t settings_page = 255;
  PickerState picker;
  RemoteControlState control;
  bool full_screen = false;
  std::optional<Instant> started;

  ControlBarApp app() {
    return ControlBarApp{.store = store,
                         .side_tab = side_tab,
                         .chat_seen = 0,
                         .settings_page = settings_page,
                         .picker = picker,
                         .control = control,
                         .full_screen = full_screen,
                         .call_started_at = started};
  }
};

}  // namespace vokari::ui::testkit
