// The control queue on the data path's record, a stand-in room and the manual clock, without
// an engine: when kept messages go to a room's queue, in which order, and which are given up.
// The paths through the whole engine are in room_control_test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/engine/engine_time.h"
#include "src/engine/peer_messages.h"
#include "src/proto/keys.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::testkit {
namespace {

using namespace engine;
using namespace std::chrono_literals;

// A room that may lack someone of the call, and counts the releases of carried data.
class StandInRoom final : public ControlRoom {
 public:
  bool lacks_someone() override { return lacking; }
  void release_carried_data() override { ++releases; }

  bool lacking = false;
  int releases = 0;
};

class ControlQueueOnItsRecord : public ::testing::Test {
 protected:
  ControlQueueLinks links() { return {.clock = clock, .shared = *shared, .room = room}; }

  // A kept chat line of the user's, sealed `age` ago.
  void keep(std::uint64_t serial, std::chrono::seconds age) {
    shared->lock()->chat.push_back(
        ChatEntry{.author = "Ana", .text = "hola", .mine = true, .delivery = ChatDelivery::Waiting, .serial = serial});
    record.waiting.push_back(request(serial, age));
  }
  DataPacketRequest request(std::uint64_t serial, std::chrono::seconds age) {
    return {.payload = {static_cast<std::uint8_t>(serial)},
            .topic = "c",
            .reliable = true,
            .destinations = {},
            .sealed_at = unix_now_seconds(clock) - static_cast<std::uint64_t>(age.count()),
            .chat_line = serial};
  }
  ChatDelivery delivery(std::uint64_t serial) {
    for (const auto& entry : shared->lock()->chat) {
      if (entry.serial == serial) return entry.delivery;
    }
    ADD_FAILURE() << "no line " << serial;
    return ChatDelivery::Sent;
  }
  // The chat lines the room's queue has taken since the last call, in order.
  std::vector<std::uint64_t> sent(rt::QueueReceiver<DataPacketRequest>& queue) {
    std::vector<std::uint64_t> out;
    while (auto item = queue.try_take()) {
      if (!*item) break;
      out.push_back((*item)->chat_line);
    }
    return out;
  }

  rt::ManualClock clock;
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  StandInRoom room;
  DataPathRecord record;
};

// Kept lines wait, while someone of the call is missing from the room, through 31 room
// events and go at the 32nd, in order, after the carried data is let go; a line sealed more
// than 240 s before is given up; a line goes at once when nobody is missing.
TEST_F(ControlQueueOnItsRecord, KeptLinesWaitForTheMissingThroughThirtyOneRoomEventsAndStaleOnesAreGivenUp) {
  keep(1, 10s);
  keep(2, 241s);
  keep(3, 240s);
  record.carried_data_held = true;
  room.lacking = true;
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), tx, 1);
  for (std::uint32_t events = 1; events < kPresenceGraceEvents; ++events) {
    ++record.room_events_since_back;
    send_waiting_control(record, links());
  }
  EXPECT_TRUE(sent(rx).empty()) << "someone is still missing after 31 events";
  EXPECT_EQ(room.releases, 0);
  EXPECT_EQ(delivery(1), ChatDelivery::Waiting);

  ++record.room_events_since_back;
  send_waiting_control(record, links());
  EXPECT_EQ(room.releases, 1) << "the carried data goes with the kept lines";
  EXPECT_FALSE(record.carried_data_held);
  EXPECT_EQ(sent(rx), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(delivery(1), ChatDelivery::Sent);
  EXPECT_EQ(delivery(2), ChatDelivery::NotSent) << "sealed 241 s before: receivers would refuse it";
  EXPECT_EQ(delivery(3), ChatDelivery::Sent);

  // The room came back (the grace counts from there) with someone still missing: a new line
  // waits again, and goes once nobody is missing.
  record.room_events_since_back = 0;
  keep(4, 0s);
  send_waiting_control(record, links());
  EXPECT_TRUE(sent(rx).empty());
  room.lacking = false;
  send_waiting_control(record, links());
  EXPECT_EQ(sent(rx), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(room.releases, 1) << "nothing carried over this time";
}

// What a lost room's data-send task could not send comes back ahead of the lines kept since,
// and the next room takes it first; a task of an attempt that was not retired hands back
// nothing; the end of the call gives up every kept line.
TEST_F(ControlQueueOnItsRecord, WhatALostRoomCouldNotSendGoesFirstAndTheCallsEndGivesUpTheRest) {
  auto [first, first_rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), first, 1);
  retire_control_queue(record);
  EXPECT_FALSE(control_path_open(record, *shared));
  keep(3, 0s);
  for (std::uint64_t serial : {1, 2}) {
    shared->lock()->chat.push_back(ChatEntry{.author = "Ana", .text = "hola", .mine = true, .serial = serial});
  }

  EXPECT_TRUE(handle_control_queue_event(record, links(), DataSendEnded{.attempt = 7, .unsent = {request(9, 0s)}}));
  EXPECT_EQ(record.waiting.size(), 1u) << "attempt 7 was never this call's";

  auto [second, second_rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), second, 2);
  EXPECT_TRUE(sent(second_rx).empty()) << "the lost room's task has not handed back its rest";
  EXPECT_TRUE(handle_control_queue_event(record, links(),
                                         DataSendEnded{.attempt = 1, .unsent = {request(1, 0s), request(2, 0s)}}));
  EXPECT_EQ(sent(second_rx), (std::vector<std::uint64_t>{1, 2, 3}));

  retire_control_queue(record);
  keep(5, 0s);
  EXPECT_FALSE(handle_control_queue_event(record, links(), Tick{}));
  EXPECT_EQ(delivery(5), ChatDelivery::Waiting);
  drop_control_queue(record, *shared);
  EXPECT_EQ(delivery(5), ChatDelivery::NotSent);
  EXPECT_TRUE(record.waiting.empty());
  EXPECT_TRUE(record.draining.empty());
}

// Sealing on the record: outside a room a line is not sent; while no room can take them,
// lines are kept in order (sealed with rising counters) and the pointer is dropped; once the
// path is open, a message goes straight to the room's queue behind nothing.
TEST_F(ControlQueueOnItsRecord, MessagesAreKeptSealedInOrderWhileNoRoomCanTakeThemAndGoStraightOnceOneCan) {
  proto::Key32 seed{};
  seed.fill(3);
  const proto::Identity identity = proto::identity_from_seed(seed);
  std::optional<proto::RoomKeys> keys;
  MessageCounter counter(clock);
  const PeerSendLinks send{
      .clock = clock, .shared = *shared, .identity = identity, .room_keys = keys, .seal_counter = counter};
  for (std::uint64_t serial : {1, 2, 3}) {
    shared->lock()->chat.push_back(ChatEntry{.author = "Ana", .text = "hola", .mine = true, .serial = serial});
  }

  send_peer_message(record, send, std::nullopt, proto::Chat{.text = "hola"}, 1);
  EXPECT_EQ(delivery(1), ChatDelivery::NotSent) << "no room keys: no room";
  EXPECT_TRUE(record.waiting.empty());

  keys = proto::derive_room_keys(proto::RoomSecret{});
  send_peer_message(record, send, std::nullopt, proto::Chat{.text = "hola"}, 2);
  send_peer_message(record, send, std::nullopt, proto::Cursor{.x = 1, .y = 2, .on_screen = true, .pressed = false});
  EXPECT_EQ(delivery(2), ChatDelivery::Waiting);
  ASSERT_EQ(record.waiting.size(), 1u) << "the pointer means nothing later";

  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), tx, 1);
  send_peer_message(record, send, std::nullopt, proto::Chat{.text = "hola"}, 3);
  EXPECT_EQ(sent(rx), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(delivery(2), ChatDelivery::Sent);
  EXPECT_EQ(delivery(3), ChatDelivery::Sent) << "sent at once: its mark stays as the window made it";
  EXPECT_EQ(counter.current(), clock.unix_millis() + 2) << "one counter per sealed message";
}

// A chat line to the people of the call shows as sent only once each of them has sent its
// receipt back; a receipt from someone else, for another line or a second time changes
// nothing. A line whose receipts stop coming shows as not sent once receivers could no longer
// take it, or once everyone who had not confirmed it left (sent, if someone had).
TEST_F(ControlQueueOnItsRecord, ALineIsSentOnceEveryReceiverConfirmedItAndNotSentWhenTheyCannotAnyMore) {
  proto::Key32 seed{};
  seed.fill(3);
  const proto::Identity identity = proto::identity_from_seed(seed);
  const std::optional<proto::RoomKeys> keys = proto::derive_room_keys(proto::RoomSecret{});
  MessageCounter counter(clock);
  const PersonKey beto{2}, carla{3}, stranger{9};
  const PeerSendLinks send{.clock = clock,
                           .shared = *shared,
                           .identity = identity,
                           .room_keys = keys,
                           .seal_counter = counter,
                           .receivers = {beto, carla}};
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), tx, 1);
  // Line `serial` goes out now; the counter it was sealed with.
  const auto write = [&](std::uint64_t serial) {
    shared->lock()->chat.push_back(ChatEntry{.author = "Ana", .text = "hola", .mine = true, .serial = serial});
    send_peer_message(record, send, std::nullopt, proto::Chat{.text = "hola"}, serial);
    EXPECT_EQ(sent(rx), std::vector<std::uint64_t>{serial});
    return counter.current();
  };

  const std::uint64_t first = write(1);
  EXPECT_EQ(delivery(1), ChatDelivery::Waiting);
  take_receipt(record, *shared, stranger, first);
  take_receipt(record, *shared, beto, first + 1);
  take_receipt(record, *shared, beto, first);
  take_receipt(record, *shared, beto, first);
  EXPECT_EQ(delivery(1), ChatDelivery::Waiting) << "Carla has not confirmed it";
  take_receipt(record, *shared, carla, first);
  EXPECT_EQ(delivery(1), ChatDelivery::Sent);

  // Nobody confirms line 2 while receivers could still take it; then it is not sent, and a
  // receipt that comes later does not undo that.
  const std::uint64_t second = write(2);
  clock.advance(std::chrono::seconds(kReceiptWaitSeconds));
  EXPECT_FALSE(handle_control_queue_event(record, links(), Tick{}));
  EXPECT_EQ(delivery(2), ChatDelivery::Waiting);
  clock.advance(2s);
  EXPECT_FALSE(handle_control_queue_event(record, links(), Tick{}));
  EXPECT_EQ(delivery(2), ChatDelivery::NotSent);
  take_receipt(record, *shared, beto, second);
  take_receipt(record, *shared, carla, second);
  EXPECT_EQ(delivery(2), ChatDelivery::NotSent);

  // Beto confirms line 3 and Carla leaves without: Beto has it. Line 4 nobody confirms
  // before both leave.
  const std::uint64_t third = write(3);
  write(4);
  take_receipt(record, *shared, beto, third);
  forget_chat_receiver(record, *shared, carla);
  EXPECT_EQ(delivery(3), ChatDelivery::Sent);
  EXPECT_EQ(delivery(4), ChatDelivery::Waiting);
  forget_chat_receiver(record, *shared, beto);
  EXPECT_EQ(delivery(4), ChatDelivery::NotSent);
  EXPECT_TRUE(record.awaited_lines.empty());
}

}  // namespace
}  // namespace vokari::testkit
