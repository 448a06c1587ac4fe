#pragma once
// Room control without the engine: its record and remote control's, the window's record,
// the call's facts as plain fields, a manual clock, and links that record what room control
// sends, tells and switches (recording_links.h).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/room_control.h"
#include "tests/engine/recording_links.h"
#include "utils/async/clock.h"

namespace vokari::testkit {

using namespace engine;

class RoomControlFakes {
 public:
  RoomControlLinks links() {
    return {.clock = clock,
            .started_at = started_at,
            .shared = *shared,
            .sharing = sharing,
            .own_key = own_key,
            .display_name = display_name,
            .host = host,
            .room = room,
            .people = people,
            .peers = recorded,
            .notices = recorded,
            .microphone = recorded,
            .remote_control = remote,
            .remote_links = {.injector = injector, .share_area = share_area, .shared = *shared, .peers = recorded},
            .chat_seen = chat_seen};
  }

  // Each returns once the injector's thread has replayed what it queued.
  void receive(const PersonKey& sender, const proto::RoomControl& message) {
    handle_peer_message(record, links(), sender, message);
    flush_remote_input(remote);
  }
  void command(const CallCommand& c) {
    ASSERT_TRUE(handle_room_control_command(record, links(), c));
    flush_remote_input(remote);
  }
  bool event(const CallEvent& e) { return handle_room_control_event(record, links(), e); }

  // What was sent since the last call.
  std::vector<SentMessage> sent() { return std::exchange(recorded.sent, {}); }

  // The user shares a screen (or a window) whose picture lies at `area`.
  void share(std::uint64_t id, bool window, platform::ScreenRect area) {
    sharing.store(true);
    share_area.set(area);
    shared->lock()->current_share =
        ShareChoice{.label = "x", .id = id, .pid = 0, .is_window = window, .minimised = false};
  }

  // Adds a person of the call with a row.
  void add_person(const PersonKey& key, const std::string& name) {
    people[key].name = name;
    ParticipantRow row;
    row.key = key;
    row.name = name;
    shared->lock()->participants.push_back(row);
  }

  ParticipantRow row(const PersonKey& key) {
    auto state = shared->lock();
    for (const auto& r : state->participants) {
      if (r.key == key) return r;
    }
    ADD_FAILURE() << "no row";
    return {};
  }

  rt::ManualClock clock;
  rt::MonoTime started_at = clock.now();
  PersonKey own_key = key_of(0x01);
  // Where lines of chat are noted for the files being sent.
  std::shared_ptr<ChatSeen> chat_seen = std::make_shared<ChatSeen>(rt::MonoTime::min());
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(own_key));
  std::atomic<bool> sharing{false};
  std::string display_name = "Yo";
  bool host = false;
  std::optional<RoomChoice> room;
  std::map<PersonKey, PersonRecord> people;
  RecordingLinks recorded;
  std::shared_ptr<platform::InputInjector> injector;
  SharedShareArea share_area;
  RoomControlRecord record;
  RemoteControlRecord remote;  // its thread goes first
};

}  // namespace vokari::testkit
