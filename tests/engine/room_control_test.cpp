// Room control's paths through the engine: messages sealed for the room and kept while no
// room can take them, lines the room refuses, the media room's checks on who sent a
// message, the pointer thread, and remote control ended by a person leaving or the call
// ending. What room control does on its own is in room_control_fakes_test.

#include <gtest/gtest.h>

#include "src/engine/admission.h"
#include "src/engine/media_room.h"
#include "src/engine/media_tasks.h"
#include "src/engine/pointer_thread.h"
#include "room/participant/participant.h"
#include "src/engine/media_tasks.h"
#include "src/engine/feature_entries.h"
#include "src/engine/peer_messages.h"
#include "src/engine/people.h"
#include "src/proto/sealed.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/recording_links.h"

namespace vokari::testkit {
namespace {

using proto::RemoteInput;

const PersonKey kAna = key_of(0xA1);
const PersonKey kBeto = key_of(0xB2);
const PersonKey kHost = key_of(0xC3);

class RoomControlTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    CallEngine& e = build();
    e.input_injector = injector;
    proto::RoomSecret secret{};
    secret.fill(9);
    e.signalling.room_keys = proto::derive_room_keys(secret);
    e.admission.room.emplace(secret, kHost);
    auto [tx, rx] = rt::make_queue<DataPacketRequest>();
    e.data_path.outgoing = tx;
    outgoing.emplace(std::move(rx));
    e.admission.display_name = "Yo";
    auto state = shared->lock();
    for (const auto& [key, name] : {std::pair{kAna, "Ana"}, std::pair{kBeto, "Beto"}, std::pair{kHost, "Anfitrión"}}) {
      e.people[key].name = name;
      ParticipantRow row;
      row.key = key;
      row.name = name;
      state->participants.push_back(row);
    }
  }

  // Each returns once the injector's thread has replayed what it queued.
  void receive(const PersonKey& sender, proto::RoomControl message) {
    handle_peer_message(*engine, sender, message);
    flush_remote_input(engine->remote_control);
  }
  void command(CallCommand c) {
    ASSERT_TRUE(handle_room_control_command(*engine, c));
    flush_remote_input(engine->remote_control);
  }

  // The user shares a screen (or a window) whose picture lies at `area`.
  void share(bool window = false, platform::ScreenRect area = {100, 50, 800, 600}) {
    engine->sharing->store(true);
    engine->shared_monitor->set(area);
    shared->lock()->current_share =
        ShareChoice{.label = "x", .id = 77, .pid = 0, .is_window = window, .minimised = false};
  }

  struct Sent {
    std::vector<std::string> destinations;
    proto::RoomControl message;
    std::uint64_t counter = 0;
  };
  // Opens everything queued for the media room since the last call.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (auto item = outgoing->try_take()) {
      if (!*item) break;
      // Opened as its recipient (anybody for a message to everyone).
      const auto& to = (**item).destinations;
      const PersonKey recipient = to.empty() ? kAna : key_from_identity(to[0]).value_or(PersonKey{});
      auto opened = proto::open_sealed(*engine->signalling.room_keys, recipient,
                                       static_cast<std::uint64_t>(clock.unix_seconds()), replay, (**item).payload);
      EXPECT_TRUE(opened.has_value());
      if (!opened) continue;
      EXPECT_EQ((**item).topic, "c");
      out.push_back({(**item).destinations, std::get<proto::Control>(opened->payload).control, opened->counter});
    }
    return out;
  }

  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::optional<rt::QueueReceiver<DataPacketRequest>> outgoing;
  proto::ReplayTable replay;
};

// ---- chat without a media room, and refused lines ---------------------------------------

std::vector<ChatDelivery> own_deliveries(SharedCallState& state) {
  std::vector<ChatDelivery> out;
  for (const auto& entry : state.chat) {
    if (entry.mine) out.push_back(entry.delivery);
  }
  return out;
}

// A room's data path that refuses, or is gone for good.
class RefusingPublisher final : public MediaDataPublisher {
 public:
  explicit RefusingPublisher(bool gone) : gone_(gone) {}
  boost::asio::awaitable<std::expected<void, room::RoomError>> publish_data(DataPacketRequest) override {
    tries.fetch_add(1);
    co_return std::unexpected(room::RoomError{room::RoomError::AlreadyClosed{}});
  }
  bool gone() const override { return gone_; }
  std::atomic<int> tries{0};

 private:
  bool gone_;
};

TEST_F(RoomControlTest, LinesWithoutAMediaRoomWaitInOrderAndGoWhenOneIsUp) {
  engine->data_path.outgoing.reset();  // admitted, the media room not joined yet
  command(command::SendChat{.text = "uno"});
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kAna});
  command(command::SendRemoteInput{.input = proto::RemoteInput{}, .person = kAna});
  ASSERT_TRUE(handle_room_control_event(*engine, CursorMoved{.position = 1, .visible = false, .pressed = false}));
  command(command::SendChat{.text = "dos"});
  EXPECT_EQ(own_deliveries(*shared->lock()), (std::vector{ChatDelivery::Waiting, ChatDelivery::Waiting}));

  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  outgoing.emplace(std::move(rx));
  open_control_queue(*engine, tx, 7);
  const auto out = sent();
  ASSERT_EQ(out.size(), 3u) << "input and the pointer are not kept";
  EXPECT_EQ(std::get<proto::Chat>(out[0].message).text, "uno");
  EXPECT_TRUE(std::holds_alternative<proto::Grant>(out[1].message));
  EXPECT_EQ(std::get<proto::Chat>(out[2].message).text, "dos");
  // Handed to the room, each line waits for the receipts of the three others.
  EXPECT_EQ(own_deliveries(*shared->lock()), (std::vector{ChatDelivery::Waiting, ChatDelivery::Waiting}));
  for (const PersonKey& person : {kAna, kBeto, kHost}) {
    take_receipt(*engine, person, out[0].counter);
    take_receipt(*engine, person, out[2].counter);
  }
  EXPECT_EQ(own_deliveries(*shared->lock()), (std::vector{ChatDelivery::Sent, ChatDelivery::Sent}));

  // A line kept longer than receivers accept is not sent, and says so.
  engine->data_path.outgoing.reset();
  command(command::SendChat{.text = "tarde"});
  clock.advance(std::chrono::seconds(kMaxWaitingSeconds + 1));
  open_control_queue(*engine, tx, 8);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(own_deliveries(*shared->lock()).back(), ChatDelivery::NotSent);
}

TEST_F(RoomControlTest, KeptLinesAreBoundedAndGoWithTheCall) {
  engine->data_path.outgoing.reset();
  for (std::size_t i = 0; i <= kMaxWaitingControl; ++i) command(command::SendChat{.text = std::to_string(i)});
  auto deliveries = own_deliveries(*shared->lock());
  EXPECT_EQ(deliveries.back(), ChatDelivery::NotSent) << "the line past the bound is not kept";
  EXPECT_EQ(deliveries.front(), ChatDelivery::Waiting);
  drop_control_queue(*engine);
  deliveries = own_deliveries(*shared->lock());
  EXPECT_EQ(deliveries.front(), ChatDelivery::NotSent);
  EXPECT_TRUE(engine->data_path.waiting.empty());
}

// A data-send task on `publisher` whose queue is the engine's (in place of the fixture's),
// with the engine's events.
struct DataTask {
  rt::QueueReceiver<CallEvent> events;
  rt::JoinHandle<void> task;

  // The next event the engine was sent (10 s at most).
  std::optional<CallEvent> next_event() {
    std::optional<CallEvent> event;
    eventually([&] {
      auto item = events.try_take();
      if (item && *item) event = std::move(**item);
      return event.has_value();
    });
    return event;
  }
};

DataTask start_data_task(CallEngine& engine, const asio::any_io_executor& executor,
                         std::shared_ptr<MediaDataPublisher> publisher, std::uint64_t attempt) {
  engine.data_path.outgoing.reset();
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  DataTask data{std::move(*engine.event_receiver), {}};
  data.task =
      rt::spawn(executor, data_send_task(std::move(rx), std::move(publisher), engine.event_sender, attempt), "datos");
  open_control_queue(engine, std::move(tx), attempt);
  return data;
}

// The room refuses a line: the data-send task reports it and the line shows as not sent.
TEST_F(RoomControlTest, ALineTheRoomRefusesIsShownAsNotSent) {
  auto publisher = std::make_shared<RefusingPublisher>(false);
  DataTask data = start_data_task(*engine, pool.get_executor(), publisher, 3);
  command(command::SendChat{.text = "hola"});
  const auto refused = data.next_event();
  ASSERT_TRUE(refused && std::holds_alternative<ChatLineRefused>(*refused));
  EXPECT_EQ(std::get<ChatLineRefused>(*refused).error, "already closed") << "the room's own error, as its text";
  EXPECT_EQ(publisher->tries.load(), 3);
  ASSERT_TRUE(handle_room_control_event(*engine, *refused));
  EXPECT_EQ(own_deliveries(*shared->lock()), std::vector{ChatDelivery::NotSent});
  engine->data_path.outgoing.reset();
  EXPECT_TRUE(eventually([&] { return data.task.finished(); }));
}

// A room lost with lines still in its queue: they come back and go first in the next room,
// before anything written meanwhile, so that receivers see them in order.
TEST_F(RoomControlTest, WhatALostRoomCouldNotSendGoesFirstInTheNextOne) {
  auto publisher = std::make_shared<RefusingPublisher>(true);
  DataTask data = start_data_task(*engine, pool.get_executor(), publisher, 4);
  command(command::SendChat{.text = "uno"});
  command(command::SendChat{.text = "dos"});
  retire_control_queue(*engine);  // the room is lost
  command(command::SendChat{.text = "tres"});

  // The next room is up before the lost one's task has handed back its rest: it waits.
  auto [next_tx, next_rx] = rt::make_queue<DataPacketRequest>();
  outgoing.emplace(std::move(next_rx));
  open_control_queue(*engine, next_tx, 5);
  EXPECT_TRUE(sent().empty());
  command(command::SendChat{.text = "cuatro"});
  const auto ended = data.next_event();
  ASSERT_TRUE(ended && std::holds_alternative<DataSendEnded>(*ended));
  EXPECT_EQ(std::get<DataSendEnded>(*ended).unsent.size(), 2u);
  EXPECT_EQ(publisher->tries.load(), 0) << "a room gone for good is not tried";
  ASSERT_TRUE(handle_room_control_event(*engine, *ended));
  std::vector<std::string> texts;
  for (const auto& s : sent()) texts.push_back(std::get<proto::Chat>(s.message).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"uno", "dos", "tres", "cuatro"}));
  // In the room; each waits for the others' receipts.
  EXPECT_EQ(own_deliveries(*shared->lock()), std::vector<ChatDelivery>(4, ChatDelivery::Waiting));
  EXPECT_TRUE(eventually([&] { return data.task.finished(); }));
}

TEST_F(RoomControlTest, ThePointerThreadReportsToTheEngine) {
  struct Scripted final : platform::PointerSource {
    explicit Scripted(rt::StopFlag s) : stop(std::move(s)) {}
    std::optional<platform::PointerState> read() override {
      if (++reads == 2) stop->store(true);
      return platform::PointerState{{50, 25}, true};
    }
    rt::StopFlag stop;
    int reads = 0;
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  engine->shared_monitor->set({0, 0, 100, 100});
  std::thread t = start_pointer_thread(stop, engine->shared_monitor, std::make_shared<Scripted>(stop),
                                       engine->event_sender, std::make_shared<ManualThreadClock>());
  t.join();
  std::vector<CursorMoved> moved;
  while (auto item = engine->event_receiver->try_take()) {
    if (!*item) break;
    if (const auto* m = std::get_if<CursorMoved>(&**item)) moved.push_back(*m);
  }
  ASSERT_EQ(moved.size(), 2u) << "the first pass, then the end of the share";
  EXPECT_EQ(moved[0].position, 32767u | 16383u << 16);
  EXPECT_TRUE(moved[0].visible && moved[0].pressed);
  EXPECT_EQ(moved[1].position, 0u);
  EXPECT_FALSE(moved[1].visible || moved[1].pressed);
}

// The engine's own ends of remote control: a person forgotten, and the hang-up.
TEST_F(RoomControlTest, HeldInputIsReleasedWhenThePersonLeavesOrTheCallEnds) {
  share();
  auto press_all = [&](const PersonKey& who) {
    command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = who});
    for (const proto::Input& input : held_input_presses()) receive(who, input);
    injector->seen.clear();
  };
  const std::vector<platform::InputEvent> released = held_input_released();
  press_all(kAna);
  const int releases_of_all = injector->releases_of_all;
  remove_person(*engine, kAna);
  flush_remote_input(engine->remote_control);
  EXPECT_EQ(injector->inputs(), released) << "the person left";
  EXPECT_EQ(injector->releases_of_all, releases_of_all + 1) << "and whatever the system still holds";
  injector->seen.clear();
  receive(kAna, proto::Input{proto::Key{30, false, true}});
  EXPECT_TRUE(injector->seen.empty()) << "no more keys";

  // A hang-up releases both people's keys and starts an empty grant table.
  press_all(kBeto);
  press_all(kHost);
  hang_up(*engine);
  flush_remote_input(engine->remote_control);
  EXPECT_EQ(injector->seen.size(), 4u);
  EXPECT_TRUE(proto::granted_peers(engine->remote_control.gate).empty());
}

// Handling that only reads the record publishes no view: a granted person's input is
// injected into the share read from the record, and control asked of a user who shares
// nothing is dropped.
TEST_F(RoomControlTest, InputAndControlAskedOfNoSharePublishNoView) {
  share();
  command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = kAna});
  std::uint64_t before = shared->view()->version;
  for (const proto::Input& input : held_input_presses()) receive(kAna, input);
  EXPECT_FALSE(injector->seen.empty()) << "the input went in";
  EXPECT_EQ(shared->view()->version, before) << "a view for input that changed nothing";

  shared->lock()->current_share.reset();
  before = shared->view()->version;
  receive(kBeto, proto::RequestControl{});
  for (const auto& row : shared->read()->participants) EXPECT_FALSE(row.asks_control) << row.name;
  EXPECT_EQ(shared->view()->version, before) << "a view for a request that was dropped";
}

// A control message as the media room hands it over: `payload` sealed by `signer` and
// received from the participant whose identity is `participant`'s key.
struct MediaRoomMessage {
  proto::Identity signer;
  PersonKey participant;
};

TEST_F(RoomControlTest, TheMediaRoomTakesControlOnlyFromAdmittedPeopleWhoSignedIt) {
  const proto::Identity ana = test_identity(21), dora = test_identity(22), eva = test_identity(23);
  engine->admission.roster = {{.key = ana.public_key(), .peer = 2, .name = "Ana"},
                              {.key = eva.public_key(), .peer = 3, .name = "Eva"}};
  std::uint64_t counter = 0;
  // `listed`: the room lists the sender (it may not yet, or no longer).
  auto deliver = [&](const MediaRoomMessage& m, const std::string& text, bool listed = true) {
    auto sealed = proto::seal_message(*engine->signalling.room_keys, m.signer, PersonKey{}, ++counter,
                                      static_cast<std::uint64_t>(clock.unix_seconds()),
                                      proto::RoomPayload{proto::Control{proto::Chat{.text = text}}});
    ASSERT_TRUE(sealed);
    room::ParticipantDetails details;
    details.identity = identity_of(m.participant);
    room::RemoteParticipant participant(std::make_shared<room::detail::ParticipantCore>(nullptr, details), nullptr);
    room::event::DataReceived data{std::make_shared<const std::string>(sealed->begin(), sealed->end()), "c",
                                   room::DataPacketKind::Reliable, listed ? std::optional(participant) : std::nullopt,
                                   details.identity};
    auto value = std::make_shared<MediaRoomEventValue>(MediaRoomEventValue{room::RoomEvent{std::move(data)}});
    ASSERT_TRUE(
        handle_media_room_event(*engine, MediaRoomEvent{.event = value, .attempt = engine->media_room.attempt}));
  };
  auto chat_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& c : shared->lock()->chat) texts.push_back(c.text);
    return texts;
  };

  deliver({ana, ana.public_key()}, "de Ana");
  EXPECT_EQ(chat_texts(), std::vector<std::string>{"de Ana"});
  // Ana learns that the line reached this user.
  const auto receipts = sent();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].destinations, std::vector{identity_of(ana.public_key())});
  ASSERT_TRUE(std::holds_alternative<proto::Receipt>(receipts[0].message));
  EXPECT_EQ(std::get<proto::Receipt>(receipts[0].message).counter, counter);
  deliver({dora, dora.public_key()}, "de Dora, que nadie admitió");
  deliver({ana, eva.public_key()}, "de Ana, entregado como de Eva");
  deliver({eva, ana.public_key()}, "de Eva, entregado como de Ana");
  EXPECT_EQ(chat_texts(), std::vector<std::string>{"de Ana"}) << "only what its admitted signer delivered";
  deliver({eva, eva.public_key()}, "de Eva");
  EXPECT_EQ(chat_texts(), (std::vector<std::string>{"de Ana", "de Eva"}));
  // Admitted, and not yet listed by the room (its news of her is still on its way).
  deliver({ana, ana.public_key()}, "de Ana, antes de que la sala la liste", false);
  EXPECT_EQ(chat_texts().back(), "de Ana, antes de que la sala la liste");

  // Eva has left the call: what she sealed while still in it is shown under her name for a
  // while, and then nothing more of hers.
  engine->people[eva.public_key()].name = "Eva";
  std::erase_if(engine->admission.roster, [&](const auto& e) { return e.key == eva.public_key(); });
  remove_person(*engine, eva.public_key());
  deliver({eva, eva.public_key()}, "adiós de Eva", false);
  ASSERT_EQ(chat_texts().back(), "adiós de Eva");
  EXPECT_EQ(shared->lock()->chat.back().author, "Eva");
  clock.advance(kDepartedGrace + std::chrono::seconds(1));
  deliver({eva, eva.public_key()}, "mucho después", false);
  EXPECT_EQ(chat_texts().back(), "adiós de Eva");
}

}  // namespace
}  // namespace vokari::testkit
