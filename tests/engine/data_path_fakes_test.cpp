// The control queue on the data path's record, a stand-in room and the manual clock, without
// an engine: when kept messages go to a room's queue, in which order, and which are given up.
// The paths through the whole engine are in room_control_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/engine_time.h"
#include "src/engine/peer_messages.h"
#include "src/proto/keys.h"
#include "src/proto/sealed.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::testkit {
namespace {

using namespace engine;
using namespace std::chrono_literals;

// A room that lists whom the test says, and counts the releases of carried data.
class StandInRoom final : public ControlRoom {
 public:
  RoomListing listing() override { return {.listed = listed, .missing = missing}; }
  void release_carried_data() override { ++releases; }

  std::vector<std::string> listed;
  std::vector<PersonKey> missing;
  int releases = 0;
};

const PersonKey beto{2}, carla{3};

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
            .chat_line = serial,
            .counter = serial};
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

  // The user's side, sealing on the record: a line to everyone waits for Beto's and
  // Carla's receipts.
  PeerSendLinks send_links() {
    return {.clock = clock,
            .shared = *shared,
            .identity = identity,
            .room_keys = keys,
            .seal_counter = counter,
            .room = room,
            .receivers = {beto, carla}};
  }

  rt::ManualClock clock;
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  StandInRoom room;
  DataPathRecord record;
  const proto::Identity identity = proto::identity_from_seed(proto::Key32{3});
  const std::optional<proto::RoomKeys> keys = proto::derive_room_keys(proto::RoomSecret{});
  MessageCounter counter{clock};
};

// Kept lines wait, while someone of the call is missing from the room, through 31 room
// events and go at the 32nd, in order, after the carried data is let go; a line sealed more
// than 240 s before is given up; a line goes at once when nobody is missing.
TEST_F(ControlQueueOnItsRecord, KeptLinesWaitForTheMissingThroughThirtyOneRoomEventsAndStaleOnesAreGivenUp) {
  keep(1, 10s);
  keep(2, 241s);
  keep(3, 240s);
  record.carried_data_held = true;
  room.listed = {identity_of(beto)};
  room.missing = {carla};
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
  // waits again, and goes once nobody is missing, followed by what was kept for Carla.
  record.room_events_since_back = 0;
  keep(4, 0s);
  send_waiting_control(record, links());
  EXPECT_TRUE(sent(rx).empty());
  room.listed.push_back(identity_of(carla));
  room.missing.clear();
  send_waiting_control(record, links());
  EXPECT_EQ(sent(rx), (std::vector<std::uint64_t>{4, 1, 3, 4}));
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
  const PeerSendLinks send{.clock = clock,
                           .shared = *shared,
                           .identity = identity,
                           .room_keys = keys,
                           .seal_counter = counter,
                           .room = room};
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
  const PersonKey stranger{9};
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  open_control_queue(record, links(), tx, 1);
  // Line `serial` goes out now; the counter it was sealed with.
  const auto write = [&](std::uint64_t serial) {
    shared->lock()->chat.push_back(ChatEntry{.author = "Ana", .text = "hola", .mine = true, .serial = serial});
    send_peer_message(record, send_links(), std::nullopt, proto::Chat{.text = "hola"}, serial);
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
  forget_receiver(record, *shared, carla);
  EXPECT_EQ(delivery(3), ChatDelivery::Sent);
  EXPECT_EQ(delivery(4), ChatDelivery::Waiting);
  forget_receiver(record, *shared, beto);
  EXPECT_EQ(delivery(4), ChatDelivery::NotSent);
  EXPECT_TRUE(record.awaited_lines.empty());
}

// The user's side of a call with Beto and Carla, sealing on the record: Beto is in the media
// room; Carla, admitted to the call, is not in it yet.
class KeptForSomeone : public ControlQueueOnItsRecord {
 protected:
  void SetUp() override {
    room.listed = {identity_of(beto)};
    room.missing = {carla};
    open_control_queue(record, links(), queue.first, 1);
  }
  // The user writes chat line `serial` to everyone.
  void write(std::uint64_t serial, std::string text) {
    shared->lock()->chat.push_back(ChatEntry{.author = "Ana", .text = text, .mine = true, .serial = serial});
    send_peer_message(record, send_links(), std::nullopt, proto::Chat{.text = std::move(text)}, serial);
  }
  void send(const std::optional<PersonKey>& to, proto::RoomControl message) {
    send_peer_message(record, send_links(), to, std::move(message));
  }
  // The room lists Carla from now on.
  void carla_comes() {
    room.listed.push_back(identity_of(carla));
    room.missing.clear();
    send_waiting_control(record, links());
  }
  // What the room's queue `rx` took since the last call, in order.
  static std::vector<DataPacketRequest> taken(rt::QueueReceiver<DataPacketRequest>& rx) {
    std::vector<DataPacketRequest> out;
    while (auto item = rx.try_take()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
  std::vector<DataPacketRequest> taken() { return taken(queue.second); }
  // What `who` takes of `packets`, in order, as a receiver does: those the room relays to
  // it, opened with its own key and its replay table, so that a counter not above the last
  // one taken is refused.
  std::vector<proto::RoomControl> opened_by(const PersonKey& who, proto::ReplayTable& replay,
                                            const std::vector<DataPacketRequest>& packets) {
    std::vector<proto::RoomControl> out;
    for (const auto& packet : packets) {
      const auto& to = packet.destinations;
      if (!to.empty() && std::find(to.begin(), to.end(), identity_of(who)) == to.end()) continue;
      auto opened = proto::open_sealed(*keys, who, unix_now_seconds(clock), replay, packet.payload);
      if (!opened) continue;
      if (const auto* control = std::get_if<proto::Control>(&opened->payload)) out.push_back(control->control);
    }
    return out;
  }
  static std::vector<std::vector<std::string>> destinations(const std::vector<DataPacketRequest>& packets) {
    std::vector<std::vector<std::string>> out;
    for (const auto& packet : packets) out.push_back(packet.destinations);
    return out;
  }

  std::pair<rt::QueueSender<DataPacketRequest>, rt::QueueReceiver<DataPacketRequest>> queue =
      rt::make_queue<DataPacketRequest>();
};

// While Carla is not in the room, what goes to everyone reaches Beto alone and is kept for
// her, as is what goes to her alone behind it; her input and the pointer are not kept.
// Once the room lists her, she alone gets what was kept, in order and before anything newer,
// and takes each of it once as a receiver does; a line shows as sent once both confirmed it.
TEST_F(KeptForSomeone, WhatGoesToEveryoneIsKeptForWhoIsNotInTheRoomAndReachesThemInOrder) {
  write(1, "uno");
  send(std::nullopt, proto::Cursor{.x = 1, .y = 2, .on_screen = true, .pressed = false});
  send(carla, proto::Receipt{.counter = 77});
  send(carla, proto::Input{.input = proto::MouseMove{.x = 3, .y = 4}});
  write(2, "dos");
  send(beto, proto::Grant{.mouse = true});
  const auto before = taken();
  const std::vector<std::string> to_beto{identity_of(beto)}, to_carla{identity_of(carla)};
  EXPECT_EQ(destinations(before), (std::vector{to_beto, to_beto, to_beto, to_beto}))
      << "a packet to everyone would have reached Carla as soon as the server had her";
  EXPECT_EQ(delivery(1), ChatDelivery::Waiting);

  carla_comes();
  const auto released = taken();
  EXPECT_EQ(destinations(released), (std::vector{to_carla, to_carla, to_carla}));
  write(3, "tres");
  const auto after = taken();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].destinations.empty()) << "nobody is missing: to everyone again";

  proto::ReplayTable carla_replay, beto_replay;
  auto to_her = released;
  to_her.push_back(after[0]);
  to_her.insert(to_her.end(), released.begin(), released.end());  // the same once more
  EXPECT_EQ(opened_by(carla, carla_replay, to_her),
            (std::vector<proto::RoomControl>{proto::Chat{.text = "uno"}, proto::Receipt{.counter = 77},
                                             proto::Chat{.text = "dos"}, proto::Chat{.text = "tres"}}));
  auto to_him = before;
  to_him.push_back(after[0]);
  EXPECT_EQ(opened_by(beto, beto_replay, to_him).size(), 5u);

  take_receipt(record, *shared, beto, before[0].counter);
  EXPECT_EQ(delivery(1), ChatDelivery::Waiting) << "Carla has not confirmed it yet";
  take_receipt(record, *shared, carla, before[0].counter);
  EXPECT_EQ(delivery(1), ChatDelivery::Sent);
  EXPECT_TRUE(record.kept_for.empty());
}

// A message kept for someone is given up once sealed more than 240 s before, whether the
// room lists them then or a tick comes first; its chat line then shows as not sent.
struct AgeCase {
  const char* name;
  std::chrono::seconds age;
  bool tick_first;
  bool goes;
};

class KeptForSomeoneAge : public KeptForSomeone, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(KeptForSomeoneAge, AKeptMessageGoesOnlyWhileReceiversWouldTakeIt) {
  const AgeCase& c = GetParam();
  write(1, "uno");
  ASSERT_EQ(taken().size(), 1u);
  clock.advance(c.age);
  if (c.tick_first) {
    EXPECT_FALSE(handle_control_queue_event(record, links(), Tick{}));
  }
  carla_comes();
  EXPECT_EQ(taken().size(), c.goes ? 1u : 0u);
  EXPECT_EQ(delivery(1), c.goes ? ChatDelivery::Waiting : ChatDelivery::NotSent);
  EXPECT_TRUE(record.kept_for.empty());
}

INSTANTIATE_TEST_SUITE_P(Ages, KeptForSomeoneAge,
                         ::testing::Values(AgeCase{"listed_at_240_s", 240s, false, true},
                                           AgeCase{"listed_at_241_s", 241s, false, false},
                                           AgeCase{"a_tick_at_240_s", 240s, true, true},
                                           AgeCase{"a_tick_at_241_s", 241s, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With nobody of the call in the room nothing goes to it (a packet without destinations
// reaches everyone); at most 200 messages are kept for one person, and a line that cannot
// be kept for someone shows as not sent; leaving the call drops what was kept for them.
TEST_F(KeptForSomeone, WhatIsKeptForSomeoneIsBoundedAndGoesWithThem) {
  room.listed.clear();
  room.missing = {beto, carla};
  write(1, "uno");
  EXPECT_TRUE(taken().empty());
  room.listed = {identity_of(beto)};
  room.missing = {carla};
  send_waiting_control(record, links());
  const auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].destinations, std::vector<std::string>{identity_of(beto)});

  for (std::uint64_t serial = 2; serial <= kMaxWaitingControl + 1; ++serial) write(serial, "línea");
  EXPECT_EQ(taken().size(), kMaxWaitingControl) << "Beto gets every line";
  EXPECT_EQ(delivery(kMaxWaitingControl), ChatDelivery::Waiting);
  EXPECT_EQ(delivery(kMaxWaitingControl + 1), ChatDelivery::NotSent) << "it could not be kept for Carla";

  take_receipt(record, *shared, beto, first[0].counter);
  forget_receiver(record, *shared, carla);
  EXPECT_TRUE(record.kept_for.empty());
  EXPECT_EQ(delivery(1), ChatDelivery::Sent) << "Beto has it, and Carla left";
  EXPECT_EQ(delivery(2), ChatDelivery::Waiting) << "Beto has not confirmed it";
  carla_comes();
  EXPECT_TRUE(taken().empty());
}

// What the lost room could not send comes back and goes again once a new room is up; for
// Carla, who had left the room meanwhile, it goes ahead of what was kept for her since, in
// the order the messages were sealed, so that she takes them all.
TEST_F(KeptForSomeone, WhatALostRoomHandsBackGoesToALateComerInTheOrderItWasSealed) {
  carla_comes();
  write(1, "uno");
  room.listed = {identity_of(beto)};
  room.missing = {carla};
  write(2, "dos");
  auto unsent = taken();
  ASSERT_EQ(unsent.size(), 2u);
  retire_control_queue(record);
  EXPECT_TRUE(handle_control_queue_event(record, links(), DataSendEnded{.attempt = 1, .unsent = unsent}));
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  carla_comes();
  open_control_queue(record, links(), tx, 2);
  const auto again = taken(rx);
  proto::ReplayTable carla_replay, beto_replay;
  const std::vector<proto::RoomControl> both{proto::Chat{.text = "uno"}, proto::Chat{.text = "dos"}};
  EXPECT_EQ(opened_by(carla, carla_replay, again), both);
  EXPECT_EQ(opened_by(beto, beto_replay, again), both);
  EXPECT_TRUE(record.kept_for.empty());
}

}  // namespace
}  // namespace vokari::testkit
