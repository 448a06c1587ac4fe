// Room control messages on the engine: what each received kind changes, what the
// commands send, and remote input through the gate to the injector (a recording one here;
// the X11 injector has its own tests).

#include <gtest/gtest.h>

#include "src/engine/admission.h"
#include "src/engine/media_room.h"
#include "src/engine/media_tasks.h"
#include "src/engine/pointer_thread.h"
#include "room/participant/participant.h"
#include "src/engine/media_tasks.h"
#include "src/engine/room_control.h"
#include "src/proto/sealed.h"
#include "tests/engine/call_engine_fixture.h"

namespace vokari::testkit {
namespace {

using proto::RemoteInput;

struct Injected {
  platform::InputEvent input;
  platform::ScreenRect area;
  std::optional<std::uint64_t> window;
};

// Called on the injector's thread; the test reads it after flush_remote_input.
class RecordingInjector final : public platform::InputInjector {
 public:
  bool inject_input(const platform::InputEvent& input, const platform::ScreenRect& area,
                    const platform::InputScope& scope) override {
    seen.push_back({input, area, scope.window});
    return true;
  }
  void release_all() override { ++releases_of_all; }
  std::vector<platform::InputEvent> inputs() const {
    std::vector<platform::InputEvent> out;
    for (const auto& i : seen) out.push_back(i.input);
    return out;
  }
  std::vector<Injected> seen;
  int releases_of_all = 0;
};

PersonKey key_of(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}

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
    e.room.emplace(secret, kHost);
    auto [tx, rx] = rt::make_queue<DataPacketRequest>();
    e.outgoing_data = tx;
    outgoing.emplace(std::move(rx));
    e.display_name = "Yo";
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
    flush_remote_input(*engine);
  }
  void command(CallCommand c) {
    ASSERT_TRUE(handle_room_control_command(*engine, c));
    flush_remote_input(*engine);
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
      out.push_back({(**item).destinations, std::get<proto::Control>(opened->payload).control});
    }
    return out;
  }

  ParticipantRow row(const PersonKey& key) {
    auto state = shared->lock();
    for (const auto& r : state->participants) {
      if (r.key == key) return r;
    }
    ADD_FAILURE() << "no row";
    return {};
  }

  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::optional<rt::QueueReceiver<DataPacketRequest>> outgoing;
  proto::ReplayTable replay;
};

// ---- chat -------------------------------------------------------------------------------

TEST_F(RoomControlTest, AnnouncementsNobodyTakesStayBoundedAndKeepTheNewest) {
  const int lines = static_cast<int>(kMaxUiEvents) + 40;
  for (int i = 0; i < lines; ++i) receive(kAna, proto::Chat{.text = std::to_string(i)});
  auto state = shared->lock();
  ASSERT_EQ(state->ui_events.size(), kMaxUiEvents) << "a headless engine grows with every line";
  EXPECT_EQ(std::get<ui_event::Message>(state->ui_events.front()).text, "40");
  EXPECT_EQ(std::get<ui_event::Message>(state->ui_events.back()).text, std::to_string(lines - 1));
  EXPECT_EQ(state->chat.size(), static_cast<std::size_t>(lines)) << "the lines themselves are all kept";
}

TEST_F(RoomControlTest, ReceivedChatIsCutCleanedAndKeptToFiveHundred) {
  std::string text;
  for (int i = 0; i < 2001; ++i) text += "é";
  receive(kAna, proto::Chat{.text = text});
  receive(kAna, proto::Chat{.text = "pago a \u202Eanaeb\u202C"});
  receive(key_of(0x55), proto::Chat{.text = "¿quién?"});
  {
    auto state = shared->lock();
    ASSERT_EQ(state->chat.size(), 3u);
    EXPECT_EQ(state->chat[0].text, text.substr(0, text.size() - 2)) << "2000 characters, not bytes";
    EXPECT_EQ(state->chat[0].author, "Ana");
    EXPECT_FALSE(state->chat[0].mine);
    EXPECT_EQ(state->chat[1].text, "pago a anaeb") << "no direction override reaches the screen";
    EXPECT_EQ(state->chat[2].author, "") << "a sender without a record has no name";
    ASSERT_EQ(state->ui_events.size(), 3u);
    const auto& m = std::get<ui_event::Message>(state->ui_events[1]);
    EXPECT_EQ(m.title, "Ana");
    EXPECT_EQ(m.text, "pago a anaeb");
    state->chat.resize(500, ChatEntry{.author = "x", .text = "viejo", .mine = false});
    state->chat[0].text = "el más viejo";
  }
  receive(kBeto, proto::Chat{.text = "nuevo"});
  {
    auto state = shared->lock();
    ASSERT_EQ(state->chat.size(), 500u) << "a received line beyond 500 removes the oldest";
    EXPECT_NE(state->chat.front().text, "el más viejo");
    EXPECT_EQ(state->chat.back().text, "nuevo");
    EXPECT_EQ(state->chat_dropped, 1u) << "the screen counts lines by what was let go";
  }
  command(command::SendChat{.text = "mío"});
  EXPECT_EQ(shared->lock()->chat.size(), 501u) << "own lines never remove entries";
}

TEST_F(RoomControlTest, SentChatIsCutAndBlankTextsAreNotSent) {
  std::string long_text(2001, 'a');
  command(command::SendChat{.text = "   \t\u3000 "});
  command(command::SendChat{.text = "  hola"});
  command(command::SendChat{.text = long_text});
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u) << "only white space is not sent";
  EXPECT_TRUE(out[0].destinations.empty()) << "chat goes to everyone";
  EXPECT_EQ(std::get<proto::Chat>(out[0].message).text, "  hola") << "sent untrimmed";
  EXPECT_EQ(std::get<proto::Chat>(out[1].message).text, long_text.substr(0, 2000));
  auto state = shared->lock();
  ASSERT_EQ(state->chat.size(), 2u);
  EXPECT_EQ(state->chat[0], (ChatEntry{.author = "Yo", .text = "  hola", .mine = true, .serial = 1}));
  EXPECT_EQ(state->chat[1].text.size(), 2000u);
}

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
  engine->outgoing_data.reset();  // admitted, the media room not joined yet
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
  EXPECT_EQ(own_deliveries(*shared->lock()), (std::vector{ChatDelivery::Sent, ChatDelivery::Sent}));

  // A line kept longer than receivers accept is not sent, and says so.
  engine->outgoing_data.reset();
  command(command::SendChat{.text = "tarde"});
  clock.advance(std::chrono::seconds(kMaxWaitingSeconds + 1));
  open_control_queue(*engine, tx, 8);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(own_deliveries(*shared->lock()).back(), ChatDelivery::NotSent);
}

TEST_F(RoomControlTest, KeptLinesAreBoundedAndGoWithTheCall) {
  engine->outgoing_data.reset();
  for (std::size_t i = 0; i <= kMaxWaitingControl; ++i) command(command::SendChat{.text = std::to_string(i)});
  auto deliveries = own_deliveries(*shared->lock());
  EXPECT_EQ(deliveries.back(), ChatDelivery::NotSent) << "the line past the bound is not kept";
  EXPECT_EQ(deliveries.front(), ChatDelivery::Waiting);
  drop_control_queue(*engine);
  deliveries = own_deliveries(*shared->lock());
  EXPECT_EQ(deliveries.front(), ChatDelivery::NotSent);
  EXPECT_TRUE(engine->waiting_control.empty());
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
  engine.outgoing_data.reset();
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
  engine->outgoing_data.reset();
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
  EXPECT_EQ(own_deliveries(*shared->lock()), std::vector<ChatDelivery>(4, ChatDelivery::Sent));
  EXPECT_TRUE(eventually([&] { return data.task.finished(); }));
}

// ---- strokes ----------------------------------------------------------------------------

std::vector<proto::StrokePoint> points(std::size_t n) {
  std::vector<proto::StrokePoint> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i * 2)};
  return out;
}

TEST_F(RoomControlTest, ReceivedStrokesAreBoundedPerMessageAndNeedAScreenOfSomebody) {
  receive(kAna, proto::Stroke{.owner = kBeto, .stroke_id = 1, .colour = 2, .points = points(257)});
  receive(kAna, proto::Stroke{.owner = key_of(0x55), .stroke_id = 2, .colour = 2, .points = points(3)});
  EXPECT_TRUE(shared->lock()->annotations.empty()) << "257 points, or a screen of nobody in the call";
  receive(kAna, proto::Stroke{.owner = kBeto, .stroke_id = 1, .colour = 2, .points = points(256)});
  receive(kAna, proto::Stroke{.owner = engine->own_key, .stroke_id = 1, .colour = 4, .points = points(2)});
  auto state = shared->lock();
  ASSERT_EQ(state->annotations[kBeto].size(), 1u);
  const AnnotationStroke& s = state->annotations[kBeto][0];
  EXPECT_EQ(s.points.size(), 256u);
  EXPECT_EQ(s.points[3], 3u | (6u << 16)) << "x low, y high";
  EXPECT_EQ(s.drawer, kAna);
  EXPECT_EQ(s.colour, 2);
  EXPECT_EQ(state->annotations[engine->own_key].size(), 1u) << "strokes over the user's own screen";
}

TEST(AddAnnotation, StrokesStopAtFourThousandPointsAndScreensAtThreeHundredStrokes) {
  std::map<PersonKey, std::vector<AnnotationStroke>> a;
  const std::vector<std::uint32_t> batch(256, 7);
  for (int i = 0; i < 16; ++i) add_annotation(a, kAna, kBeto, 5, 1, batch);  // 4096 points offered
  ASSERT_EQ(a[kAna].size(), 1u);
  EXPECT_EQ(a[kAna][0].points.size(), 4000u);
  add_annotation(a, kAna, kBeto, 5, 1, batch);
  EXPECT_EQ(a[kAna][0].points.size(), 4000u) << "a full stroke takes nothing";
  add_annotation(a, kAna, kBeto, 6, 1, std::vector<std::uint32_t>(4500, 1));
  EXPECT_EQ(a[kAna][1].points.size(), 4000u) << "a new stroke keeps its first 4000 points";

  for (std::uint32_t n = 7; n < 7 + 298; ++n) add_annotation(a, kAna, kAna, n, 0, batch);
  ASSERT_EQ(a[kAna].size(), 300u);
  add_annotation(a, kAna, kBeto, 5, 1, batch);  // extends, never evicts
  ASSERT_EQ(a[kAna].size(), 300u);
  add_annotation(a, kAna, kAna, 1000, 0, batch);
  ASSERT_EQ(a[kAna].size(), 300u) << "the 301st stroke removes the oldest";
  EXPECT_EQ(a[kAna].front().number, 6u);
  EXPECT_EQ(a[kAna].back().number, 1000u);
  EXPECT_TRUE(a[kBeto].empty()) << "other screens keep their own count";
}

TEST_F(RoomControlTest, ClearingAllNeedsTheScreensOwnerOrTheHost) {
  struct Case {
    const char* what;
    PersonKey sender;
    bool all;
    std::size_t left;  // of Ana's, Beto's and the host's strokes over Ana's screen
  };
  const Case cases[] = {
      {"owner clears all", kAna, true, 0},
      {"host clears all", kHost, true, 0},
      {"someone else asking for all clears only their own", kBeto, true, 2},
      {"owner without all clears only their own", kAna, false, 2},
  };
  for (const auto& c : cases) {
    {
      auto state = shared->lock();
      state->annotations.clear();
      for (const PersonKey& drawer : {kAna, kBeto, kHost}) add_annotation(state->annotations, kAna, drawer, 1, 0, {});
    }
    receive(c.sender, proto::ClearStrokes{.owner = kAna, .all = c.all});
    auto state = shared->lock();
    EXPECT_EQ(state->annotations[kAna].size(), c.left) << c.what;
    for (const auto& s : state->annotations[kAna]) EXPECT_NE(s.drawer, c.sender) << c.what;
  }
  // Without the call's room nobody is host.
  engine->room.reset();
  {
    auto state = shared->lock();
    for (const PersonKey& drawer : {kAna, kBeto}) add_annotation(state->annotations, kAna, drawer, 2, 0, {});
  }
  receive(kHost, proto::ClearStrokes{.owner = kAna, .all = true});
  auto state = shared->lock();
  EXPECT_EQ(state->annotations[kAna].size(), 3u) << "only the former host's own stroke goes";
  for (const auto& s : state->annotations[kAna]) EXPECT_NE(s.drawer, kHost);
}

TEST_F(RoomControlTest, OwnStrokesAndClearingsAreKeptAndSent) {
  command(command::AnnotationStroke{.points = {1u | 2u << 16, 3u}, .owner = kAna, .stroke_id = 9, .colour = 3});
  command(command::ClearAnnotations{.all = true, .owner = kBeto});
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<proto::Stroke>(out[0].message),
            (proto::Stroke{.owner = kAna, .stroke_id = 9, .colour = 3, .points = {{1, 2}, {3, 0}}}));
  EXPECT_EQ(std::get<proto::ClearStrokes>(out[1].message), (proto::ClearStrokes{.owner = kBeto, .all = true}));
  EXPECT_EQ(shared->lock()->annotations[kAna][0].drawer, engine->own_key);

  // Neither owner nor host: only the user's own strokes go.
  {
    auto state = shared->lock();
    add_annotation(state->annotations, kBeto, kBeto, 1, 0, {});
    add_annotation(state->annotations, kBeto, engine->own_key, 1, 0, {});
  }
  command(command::ClearAnnotations{.all = true, .owner = kBeto});
  ASSERT_EQ(shared->lock()->annotations[kBeto].size(), 1u);
  engine->host = true;
  command(command::ClearAnnotations{.all = true, .owner = kBeto});
  EXPECT_TRUE(shared->lock()->annotations[kBeto].empty());
}

// ---- host actions -----------------------------------------------------------------------

TEST_F(RoomControlTest, HostActionsComeOnlyFromTheInviter) {
  receive(kAna, proto::HostAction{proto::HostActionKind::Mute});
  receive(kAna, proto::HostAction{proto::HostActionKind::StopShare});
  {
    auto state = shared->lock();
    EXPECT_TRUE(state->mic_open) << "Ana is not the host";
    EXPECT_EQ(state->notice, "");
    EXPECT_TRUE(state->ui_events.empty());
  }
  receive(kHost, proto::HostAction{proto::HostActionKind::AskToSpeak});
  EXPECT_FALSE(shared->lock()->speak_requested) << "the microphone is open already";
  receive(kHost, proto::HostAction{proto::HostActionKind::Mute});
  {
    auto state = shared->lock();
    EXPECT_FALSE(state->mic_open);
    EXPECT_EQ(state->notice, kHostMutedText);
    ASSERT_EQ(state->ui_events.size(), 1u);
    EXPECT_EQ(std::get<ui_event::HostMessage>(state->ui_events[0]).text, kHostMutedText);
  }
  receive(kHost, proto::HostAction{proto::HostActionKind::AskToSpeak});
  {
    auto state = shared->lock();
    EXPECT_TRUE(state->speak_requested);
    EXPECT_TRUE(std::holds_alternative<ui_event::SpeakRequest>(state->ui_events.back()));
  }
  command(command::AnswerSpeakRequest{.open = true});
  {
    auto state = shared->lock();
    EXPECT_FALSE(state->speak_requested);
    EXPECT_TRUE(state->mic_open);
  }
  receive(kHost, proto::HostAction{proto::HostActionKind::StopShare});
  EXPECT_EQ(shared->lock()->notice, kHostStoppedShareText);

  engine->room.reset();  // the call's room is gone: nobody is host
  receive(kHost, proto::HostAction{proto::HostActionKind::Mute});
  EXPECT_TRUE(shared->lock()->mic_open);
}

TEST_F(RoomControlTest, OnlyTheHostSendsHostRequests) {
  command(command::HostRequest{.action = HostActionKind::Mute, .person = kAna});
  EXPECT_TRUE(sent().empty());
  engine->host = true;
  command(command::HostRequest{.action = HostActionKind::AskToSpeak, .person = kAna});
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destinations, std::vector<std::string>{identity_of(kAna)});
  EXPECT_EQ(std::get<proto::HostAction>(out[0].message).kind, HostActionKind::AskToSpeak);
}

// ---- cursors ----------------------------------------------------------------------------

TEST_F(RoomControlTest, CursorsOfSharingPeopleAndTheirPressTime) {
  receive(kAna, proto::Cursor{.x = 65535, .y = 0, .on_screen = true, .pressed = true});
  EXPECT_FALSE(row(kAna).cursor.has_value()) << "Ana shares no screen";
  shared->lock()->participants[0].shares_screen = true;

  const rt::MonoTime t0 = clock.now();
  receive(kAna, proto::Cursor{.x = 65535, .y = 32768, .on_screen = true, .pressed = true});
  auto c = row(kAna).cursor;
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->x, 1.0f);
  EXPECT_NEAR(c->y, 0.5f, 1e-4);
  EXPECT_TRUE(c->visible && c->pressed);
  EXPECT_EQ(c->pressed_at, t0) << "a first cursor held";

  clock.advance(std::chrono::milliseconds(100));
  receive(kAna, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = true});
  EXPECT_EQ(row(kAna).cursor->pressed_at, t0) << "still held";
  clock.advance(std::chrono::milliseconds(100));
  receive(kAna, proto::Cursor{.x = 1, .y = 1, .on_screen = false, .pressed = false});
  EXPECT_EQ(row(kAna).cursor->pressed_at, t0) << "released: kept";
  clock.advance(std::chrono::milliseconds(100));
  receive(kAna, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = true});
  EXPECT_EQ(row(kAna).cursor->pressed_at, clock.now()) << "pressed again";

  receive(kBeto, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = false});
  EXPECT_FALSE(row(kBeto).cursor.has_value());
  shared->lock()->participants[1].shares_screen = true;
  receive(kBeto, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = false});
  EXPECT_FALSE(row(kBeto).cursor->pressed_at.has_value()) << "a first cursor not held has no press";
}

TEST_F(RoomControlTest, ThePointerIsSentWhileSharingAndItsHidingAlways) {
  ASSERT_TRUE(handle_room_control_event(*engine, CursorMoved{.position = 5u | 6u << 16, .visible = true}));
  EXPECT_TRUE(sent().empty()) << "no share runs";
  handle_room_control_event(*engine, CursorMoved{.position = 0, .visible = false});
  share();
  handle_room_control_event(*engine, CursorMoved{.position = 5u | 6u << 16, .visible = true, .pressed = true});
  EXPECT_FALSE(handle_room_control_event(*engine, Tick{}));
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].destinations.empty());
  EXPECT_EQ(std::get<proto::Cursor>(out[0].message), (proto::Cursor{}));
  EXPECT_EQ(std::get<proto::Cursor>(out[1].message),
            (proto::Cursor{.x = 5, .y = 6, .on_screen = true, .pressed = true}));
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

// ---- remote control ---------------------------------------------------------------------

TEST_F(RoomControlTest, RequestsAndGrantsReachTheRows) {
  receive(kAna, proto::RequestControl{});
  EXPECT_FALSE(row(kAna).asks_control) << "not sharing";
  share();
  receive(kAna, proto::RequestControl{});
  EXPECT_TRUE(row(kAna).asks_control);
  {
    auto state = shared->lock();
    ASSERT_EQ(state->ui_events.size(), 1u);
    const auto& r = std::get<ui_event::ControlRequest>(state->ui_events[0]);
    EXPECT_EQ(r.name, "Ana");
    EXPECT_EQ(r.person, kAna);
  }
  receive(kBeto, proto::Grant{.mouse = true, .keyboard = false, .grant_flag_2 = false, .grant_flag_3 = true});
  EXPECT_EQ(row(kBeto).granted_to_me, (std::array<std::uint8_t, 4>{1, 0, 0, 1}));

  command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = kAna});
  EXPECT_FALSE(row(kAna).asks_control);
  EXPECT_EQ(row(kAna).granted_by_me, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  command(command::RequestControl{.person = kBeto});
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].destinations, std::vector<std::string>{identity_of(kAna)});
  EXPECT_EQ(std::get<proto::Grant>(out[0].message), (proto::Grant{.mouse = true, .keyboard = true}));
  EXPECT_EQ(out[1].destinations, std::vector<std::string>{identity_of(kBeto)});
  EXPECT_TRUE(std::holds_alternative<proto::RequestControl>(out[1].message));
}

TEST_F(RoomControlTest, InputPassesTheGateOnlyWhileSharingAndGranted) {
  const RemoteInput move = proto::MouseMove{10, 20};
  receive(kAna, proto::Input{move});
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kAna});
  receive(kAna, proto::Input{move});
  EXPECT_TRUE(injector->seen.empty()) << "not sharing";

  share(true, {5, 6, 300, 200});
  receive(kBeto, proto::Input{move});
  EXPECT_TRUE(injector->seen.empty()) << "Beto has no grant";
  receive(kAna, proto::Input{proto::Key{30, false, true}});
  EXPECT_TRUE(injector->seen.empty()) << "mouse only";
  receive(kAna, proto::Input{move});
  ASSERT_EQ(injector->seen.size(), 1u);
  EXPECT_EQ(injector->seen[0].area, (platform::ScreenRect{5, 6, 300, 200}));
  EXPECT_EQ(injector->seen[0].window, 77u) << "a window share is confined to its window";

  command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = kAna});
  for (std::uint16_t code : {91, 92, 128, 300}) receive(kAna, proto::Input{proto::Key{code, true, true}});
  EXPECT_EQ(injector->seen.size(), 1u) << "system keys and codes above 127 are refused";
  receive(kAna, proto::Input{proto::Key{127, false, true}});
  EXPECT_EQ(injector->seen.size(), 2u);

  engine->sharing->store(false);
  receive(kAna, proto::Input{move});
  EXPECT_EQ(injector->seen.size(), 2u) << "the share ended";
}

TEST_F(RoomControlTest, ABurstOfTwoHundredThenFiveHundredASecond) {
  share();
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kAna});
  for (int i = 0; i < 250; ++i) receive(kAna, proto::Input{proto::MouseMove{1, 1}});
  EXPECT_EQ(injector->seen.size(), 200u);
  clock.advance(std::chrono::milliseconds(10));
  for (int i = 0; i < 10; ++i) receive(kAna, proto::Input{proto::MouseMove{1, 1}});
  EXPECT_EQ(injector->seen.size(), 205u) << "10 ms refill five tokens";
}

TEST_F(RoomControlTest, HeldInputIsReleasedWhenControlEnds) {
  share();
  auto press_all = [&](const PersonKey& who) {
    command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = who});
    receive(who, proto::Input{proto::MouseButton{proto::MouseButtonKind::Left, true}});
    receive(who, proto::Input{proto::Key{42, false, true}});
    receive(who, proto::Input{proto::Key{29, true, true}});
    receive(who, proto::Input{proto::Key{29, true, false}});  // let go already
    injector->seen.clear();
  };
  const std::vector<platform::InputEvent> released{platform::ButtonEvent{platform::PointerButton::Left, false},
                                                   platform::KeyEvent{42, false, false}};
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"grant withdrawn",
       [&] {
         command(command::GrantControl{.flags = {0, 0, 0, 0}, .person = kAna});
       }},
      {"control cut for everyone", [&] { command(command::CutRemoteControl{}); }},
      {"the person left", [&] { remove_person(*engine, kAna); }},
      {"grant changed",
       [&] {
         command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kAna});
       }},
  };
  for (const auto& c : cases) {
    press_all(kAna);
    const int releases_of_all = injector->releases_of_all;
    c.end();
    flush_remote_input(*engine);
    EXPECT_EQ(injector->inputs(), released) << c.what;
    EXPECT_EQ(injector->releases_of_all, releases_of_all + 1) << c.what << ": and whatever the system still holds";
    injector->seen.clear();
    receive(kAna, proto::Input{proto::Key{30, false, true}});
    EXPECT_TRUE(injector->seen.empty()) << c.what << ": no more keys";
  }

  // Cutting control tells everyone and clears every row.
  EXPECT_EQ(shared->lock()->notice, kControlCutText);
  std::vector<Sent> out = sent();
  const auto cut = std::find_if(out.begin(), out.end(), [](const Sent& s) { return s.destinations.empty(); });
  ASSERT_NE(cut, out.end());
  EXPECT_EQ(std::get<proto::Grant>(cut->message), proto::Grant{});

  // A hang-up releases both people's keys and starts an empty grant table.
  press_all(kBeto);
  press_all(kHost);
  hang_up(*engine);
  flush_remote_input(*engine);
  EXPECT_EQ(injector->seen.size(), 4u);
  EXPECT_TRUE(proto::granted_peers(engine->remote_control).empty());
}

// A control message as the media room hands it over: `payload` sealed by `signer` and
// received from the participant whose identity is `participant`'s key.
struct MediaRoomMessage {
  proto::Identity signer;
  PersonKey participant;
};

TEST_F(RoomControlTest, TheMediaRoomTakesControlOnlyFromAdmittedPeopleWhoSignedIt) {
  const proto::Identity ana = test_identity(21), dora = test_identity(22), eva = test_identity(23);
  engine->signalling.roster = {{.key = ana.public_key(), .peer = 2, .name = "Ana"},
                               {.key = eva.public_key(), .peer = 3, .name = "Eva"}};
  std::uint64_t counter = 0;
  auto deliver = [&](const MediaRoomMessage& m, const std::string& text) {
    auto sealed = proto::seal_message(*engine->signalling.room_keys, m.signer, PersonKey{}, ++counter,
                                      static_cast<std::uint64_t>(clock.unix_seconds()),
                                      proto::RoomPayload{proto::Control{proto::Chat{.text = text}}});
    ASSERT_TRUE(sealed);
    room::ParticipantDetails details;
    details.identity = identity_of(m.participant);
    room::RemoteParticipant participant(std::make_shared<room::detail::ParticipantCore>(nullptr, details), nullptr);
    room::event::DataReceived data{std::make_shared<const std::string>(sealed->begin(), sealed->end()), "c",
                                   room::DataPacketKind::Reliable, participant};
    auto value = std::make_shared<MediaRoomEventValue>(MediaRoomEventValue{room::RoomEvent{std::move(data)}});
    ASSERT_TRUE(handle_media_room_event(*engine, MediaRoomEvent{.event = value, .attempt = engine->media_attempt}));
  };
  auto chat_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& c : shared->lock()->chat) texts.push_back(c.text);
    return texts;
  };

  deliver({ana, ana.public_key()}, "de Ana");
  EXPECT_EQ(chat_texts(), std::vector<std::string>{"de Ana"});
  deliver({dora, dora.public_key()}, "de Dora, que nadie admitió");
  deliver({ana, eva.public_key()}, "de Ana, entregado como de Eva");
  deliver({eva, ana.public_key()}, "de Eva, entregado como de Ana");
  EXPECT_EQ(chat_texts(), std::vector<std::string>{"de Ana"}) << "only what its admitted signer delivered";
  deliver({eva, eva.public_key()}, "de Eva");
  EXPECT_EQ(chat_texts(), (std::vector<std::string>{"de Ana", "de Eva"}));
}

}  // namespace
}  // namespace vokari::testkit
