/*
 * Checks the room's event type and the ways events reach listeners. Events go through
 * dispatch_room_event into each listener's queue, or straight into a sink that has replaced one,
 * until clear_room_listeners ends them all. Other tests fix the positions of the event variants,
 * the debug texts that must leave out secrets, and the record built from a server's room message.
 */
#include "room/events.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vokari::room {
namespace {

TEST(RoomEvents, VariantsKeepTheirFixedPositions) {
  // Fails the build, not the run, when a variant is added or removed; with 44 of them the last
  // index is 43, the final row below.
  static_assert(std::variant_size_v<RoomEvent> == 44);
  // Spot checks along the whole list: a variant moved or dropped shifts one of these.
  const std::pair<RoomEvent, std::size_t> cases[] = {
      {event::RoomMetadataChanged{"a", "b"}, 14},
      {event::SipDTMFReceived{1, "1", std::nullopt}, 24},
      {event::ConnectionStateChanged{ConnectionState::Connected}, 32},
      {event::Connected{}, 33},
      {event::Disconnected{rarizur::CLIENT_INITIATED}, 34},
      {event::Reconnecting{}, 35},
      {event::Reconnected{}, 36},
      {event::DataChannelLowThresholdChanged{DataPacketKind::Reliable, 5}, 37},
      {event::TokenRefreshed{"t"}, 41},
      {event::DataTrackTextEvent{"x"}, 43},
  };
  for (const auto& [e, index] : cases) EXPECT_EQ(e.index(), index) << event_name(e);
  EXPECT_EQ(event_name(event::Connected{}), "Connected");
  EXPECT_EQ(event_name(event::DataTrackTextEvent{}), "DataTrackTextEvent");
}

TEST(RoomEvents, DispatchReachesEveryListenerAndDropsTheGoneOnes) {
  RoomListeners listeners;
  auto first = listeners.add_listener();
  auto second = listeners.add_listener();
  auto third = listeners.add_listener();
  // Giving up the receiver does not call the list; the size is checked after the next dispatch, by
  // when the entry must be gone.
  second.reset();
  dispatch_room_event(listeners, event::Reconnecting{});
  EXPECT_EQ(listeners.size(), 2u);
  dispatch_room_event(listeners, event::Reconnected{});
  for (auto* rx : {&first, &third}) {
    // try_take has two layers: the outer is empty when nothing is waiting, the inner when the
    // queue has ended. Both must be filled for a real event.
    auto a = rx->try_take();
    auto b = rx->try_take();
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->index(), 35u);
    EXPECT_EQ((*b)->index(), 36u);
  }

  // Cleared: what was queued is still read, then the queue ends; later events vanish.
  dispatch_room_event(listeners, event::ConnectionStateChanged{ConnectionState::Disconnected});
  clear_room_listeners(listeners);
  dispatch_room_event(listeners, event::Reconnecting{});
  auto queued = first.try_take();
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->index(), 32u);
  auto end = first.try_take();
  // A filled outer layer with an empty inner one means the end of the queue, so the Reconnecting
  // sent after the clear was not queued.
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A sink in place of a listener queue takes what the queue still held first, then each
// event as it is dispatched; it goes when it refuses one, and with the room's clear. One
// put in place after the clear takes what was queued and is not kept.
TEST(RoomEvents, ASinkInPlaceOfAListenerTakesItsQueueFirstAndEndsWithTheClear) {
  RoomListeners listeners;
  auto listener = listeners.add_listener();
  dispatch_room_event(listeners, event::Reconnecting{});
  dispatch_room_event(listeners, event::Connected{});
  // Holds views, not copies, so the comparisons rely on event_name returning text that outlives
  // the dispatched event.
  std::vector<std::string_view> seen;
  bool refuse = false;
  listeners.replace_listener(std::move(listener), [&](const RoomEvent& e) {
    seen.push_back(event_name(e));
    return !refuse;
  });
  EXPECT_EQ(listeners.size(), 1u);
  dispatch_room_event(listeners, event::Reconnected{});
  EXPECT_EQ(seen, (std::vector<std::string_view>{"Reconnecting", "Connected", "Reconnected"}));
  // The sink reads this flag by reference. It records the fourth event before refusing it, and is
  // then removed, so the fifth never arrives and the count stays at 4.
  refuse = true;
  dispatch_room_event(listeners, event::Reconnecting{});
  EXPECT_EQ(listeners.size(), 0u);
  dispatch_room_event(listeners, event::Reconnected{});
  EXPECT_EQ(seen.size(), 4u);

  seen.clear();
  refuse = false;
  // This listener's queue is empty when the sink takes over, so Connected can only come from the
  // live dispatch; the clear then removes the sink before Reconnected.
  listeners.replace_listener(listeners.add_listener(), [&](const RoomEvent& e) {
    seen.push_back(event_name(e));
    return true;
  });
  dispatch_room_event(listeners, event::Connected{});
  clear_room_listeners(listeners);
  EXPECT_EQ(listeners.size(), 0u);
  dispatch_room_event(listeners, event::Reconnected{});
  EXPECT_EQ(seen, (std::vector<std::string_view>{"Connected"}));

  // A listener added after an earlier clear still receives events. Its queue is ended by the
  // second clear before the sink takes over, so the sink gets the one queued event and the list
  // stays empty.
  auto late = listeners.add_listener();
  dispatch_room_event(listeners, event::Reconnecting{});
  clear_room_listeners(listeners);
  seen.clear();
  listeners.replace_listener(std::move(late), [&](const RoomEvent& e) {
    seen.push_back(event_name(e));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"Reconnecting"}));
  EXPECT_EQ(listeners.size(), 0u);
}

TEST(RoomEvents, DebugTextsHideTokensAndPayloads) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secreto";
  const std::string token_text = debug_string(event::TokenRefreshed{token});
  // Looks for the token's tail, so printing even a part that includes it fails; the next check
  // makes sure a placeholder stands there instead.
  EXPECT_EQ(token_text.find("secreto"), std::string::npos);
  EXPECT_NE(token_text.find("<oculto>"), std::string::npos);

  event::DataReceived data{std::make_shared<const std::string>("clave-privada"), "c", DataPacketKind::Reliable,
                           std::nullopt, std::nullopt};
  const std::string data_text = debug_string(data);
  EXPECT_EQ(data_text.find("clave-privada"), std::string::npos);
  // The payload shows only as its size, clave-privada being 13 characters, while the topic is
  // printed in full.
  EXPECT_EQ(data_text, "DataReceived { payload: <13 bytes>, topic: Some(\"c\"), kind: Reliable, participant: None }");

  EXPECT_EQ(debug_string(event::Reconnected{}), "Reconnected");
  EXPECT_EQ(debug_string(event::Disconnected{rarizur::ROOM_DELETED}), "Disconnected { reason: ROOM_DELETED }");
}

TEST(RoomRecord, SidOnlyWhenItIsARoomSid) {
  rarizur::Room room;
  room.set_name("sala");
  room.set_sid("RM_abc");
  room.set_num_participants(3);
  RoomRecord r = room_record_from(room);
  EXPECT_EQ(r.sid, "RM_abc");
  EXPECT_EQ(r.num_participants, 3u);
  // The message sets no thresholds, so these are the record's own defaults: 2 * 1024 * 1024 bytes.
  EXPECT_EQ(r.lossy_threshold, 2'097'152u);
  EXPECT_EQ(r.reliable_threshold, 2'097'152u);
  EXPECT_EQ(r.state, ConnectionState::Disconnected);
  // Only the sid changes between rounds. The prefix must be RM_ in capitals with its underscore,
  // and a sid that fails is left unset rather than copied.
  for (const char* bad : {"", "RM", "XX_abc", "rm_abc"}) {
    room.set_sid(bad);
    EXPECT_FALSE(room_record_from(room).sid.has_value()) << bad;
  }
  // The prefix alone is enough; nothing has to follow it.
  room.set_sid("RM_");
  EXPECT_EQ(room_record_from(room).sid, "RM_");
}

}  // namespace
}  // namespace vokari::room
