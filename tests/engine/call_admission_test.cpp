// Admission through the test signalling server on loopback: several engines in one
// process, one manual clock for all of them and the server, so that sealed times and
// the open request agree and the rejoin window can be passed without waiting.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "src/engine/admission.h"
#include "src/engine/feature_entries.h"
#include "src/proto/sealed.h"
#include "utils/net/wss_address.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/engine_inputs.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using signal::Join;
using signal::MediaRoom;
using signal::Relay;
using signal::Relayed;
using signal::Welcome;

// One engine with its loop and the count of relayed messages it has handled.
struct Party {
  SharedCallHandle shared;
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallCommand> commands;
  rt::JoinHandle<void> loop;
  rt::QueueSender<CallEvent> events;  // posts to the engine as its tasks do
  std::atomic<int> relayed{0};
  std::atomic<int> reconnects{0};       // ReconnectSignal events handled
  std::atomic<int> closes{0};           // SignalClosed events handled
  std::atomic<std::uint64_t> marks{0};  // the last marker handled
  std::uint64_t marks_sent = 0;
  PersonKey key{};

  // A progress report of no transfer: the engine finds no offer and changes nothing.
  static constexpr std::uint32_t kMarker = 0xFFFF'FFFF;

  SharedCallState state() { return *shared->lock(); }
  CallPhase phase() { return shared->lock()->phase; }
  void send(CallCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
  bool wait_phase(CallPhase p) {
    return eventually([&] { return phase() == p; });
  }
  // Sends a marker down the event queue and waits until the loop has handled it: every
  // event sent before it has then been handled too.
  bool settle() {
    const std::uint64_t n = ++marks_sent;
    if (!events.send(FileProgress{.person = {}, .bytes_done = n, .transfer_id = kMarker})) return false;
    return eventually([&] { return marks.load() >= n; }, std::chrono::seconds(60));
  }
};

std::vector<PersonKey> row_keys(const SharedCallState& s) {
  std::vector<PersonKey> keys;
  for (const auto& r : s.participants) keys.push_back(r.key);
  return keys;
}

std::vector<std::string> joined_names(const SharedCallState& s) {
  std::vector<std::string> names;
  for (const auto& e : s.ui_events) {
    if (auto* j = std::get_if<ui_event::Joined>(&e)) names.push_back(j->name);
  }
  return names;
}

bool knocks(const SharedCallState& s, const PersonKey& key) {
  return std::any_of(s.knocking.begin(), s.knocking.end(), [&](const KnockEntry& k) { return k.key == key; });
}

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup = test::ServerSetup::make({"localhost"}, [this] { return static_cast<std::uint64_t>(clock.unix_seconds()); });
  }

  void TearDown() override {
    for (auto& p : parties) {
      p->commands.reset();
      p->events = {};
    }
    for (auto& p : parties) EXPECT_TRUE(eventually([&] { return p->loop.finished(); }));
    // Every engine released its connection: the server sees nobody left.
    EXPECT_TRUE(eventually([&] { return setup->server->peers().empty(); }));
    parties.clear();
  }

  Party& start(std::uint8_t seed, std::string address = {}) {
    auto p = std::make_unique<Party>();
    const proto::Identity id = test_identity(seed);
    p->key = id.public_key();
    p->shared = std::make_shared<SharedCall>(SharedCallState::initial(p->key));
    EngineInputs in = test_engine_inputs(id, address.empty() ? setup->address : address, p->shared, setup->tls);
    p->engine = std::make_unique<CallEngine>(std::move(in), clock);
    p->events = p->engine->event_sender;
    auto [tx, rx] = rt::make_queue<CallCommand>();
    p->commands = std::move(tx);
    LoopOptions options;
    options.on_event = [party = p.get()](const CallEvent& e) {
      auto* s = std::get_if<Server>(&e);
      if (s && std::holds_alternative<Relayed>(s->message)) party->relayed.fetch_add(1);
      if (std::holds_alternative<ReconnectSignal>(e)) party->reconnects.fetch_add(1);
      if (std::holds_alternative<SignalClosed>(e)) party->closes.fetch_add(1);
      auto* mark = std::get_if<FileProgress>(&e);
      if (mark && mark->transfer_id == Party::kMarker) party->marks.store(mark->bytes_done);
    };
    p->loop = rt::spawn(pool.get_executor(), engine_loop(*p->engine, std::move(rx), std::move(options)), "loop");
    parties.push_back(std::move(p));
    return *parties.back();
  }

  // A host in call in a new room; returns its invitation link.
  std::string open_room(Party& host, std::string name = "Ana") {
    host.send(command::OpenRoom{.name = std::move(name)});
    EXPECT_TRUE(host.wait_phase(CallPhase::InCall));
    return host.state().invite_link;
  }

  void knock(Party& host, Party& guest, const std::string& link, std::string name) {
    guest.send(command::JoinLink{.link = link, .name = std::move(name)});
    ASSERT_TRUE(guest.wait_phase(CallPhase::WaitingAdmission));
    ASSERT_TRUE(eventually([&] { return knocks(host.state(), guest.key); }));
  }

  // Admit messages the server received.
  std::size_t admits() const {
    auto frames = setup->server->frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const ReceivedFrame& f) {
      return f.kind == FrameKind::Binary && !f.data.empty() && f.data[0] == 5;
    }));
  }

  // A host and an admitted guest, both in call.
  std::string call_of_two(Party& host, Party& guest) {
    const std::string link = open_room(host);
    knock(host, guest, link, "Beto");
    host.send(command::AdmitPerson{.person = guest.key});
    EXPECT_TRUE(guest.wait_phase(CallPhase::InCall));
    EXPECT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
    return link;
  }

  // The room keys of `link`, as anyone who holds the link derives them.
  proto::RoomKeys keys_of_link(const std::string& link) {
    const auto address = net::parse_wss_address(setup->address);
    EXPECT_TRUE(address);
    const proto::LinkHosts hosts{.signalling_host = address ? address->host_header : "", .second_host = ""};
    auto parsed = proto::parse_invite_link(link, hosts);
    EXPECT_TRUE(parsed);
    return proto::derive_room_keys(parsed ? parsed->secret : proto::RoomSecret{});
  }

  // A bare connection in the room of `keys`: its peer number.
  static std::uint32_t join_bare(test::ClientRun& run, const proto::RoomKeys& keys) {
    EXPECT_TRUE(run.outbound.send(Join{.room = keys.room_id}));
    EXPECT_TRUE(run.log.wait_server<Welcome>());
    for (const auto& e : run.log.events()) {
      if (auto* s = std::get_if<Server>(&e)) {
        if (auto* w = std::get_if<Welcome>(&s->message)) return w->you;
      }
    }
    return 0;
  }

  // A greeting of `who`, sealed to everyone.
  Bytes greeting(const proto::RoomKeys& keys, const proto::Identity& who, std::uint64_t counter, proto::Hello hello) {
    const auto now = static_cast<std::uint64_t>(clock.unix_seconds());
    auto sealed = proto::seal_message(keys, who, PersonKey{}, counter, now, proto::RoomPayload{std::move(hello)});
    EXPECT_TRUE(sealed);
    return sealed ? std::move(*sealed) : Bytes{};
  }

  // Advances the clock in small steps until `done` holds.
  bool advance_until(const std::function<bool()>& done) {
    return eventually(
        [&] {
          clock.advance(100ms);
          return done();
        },
        60s);
  }

  rt::ManualClock clock;  // outlives the runtime and every task on it
  std::unique_ptr<test::ServerSetup> setup;
  asio::thread_pool pool{4};
  std::vector<std::unique_ptr<Party>> parties;
};

TEST_F(AdmissionTest, AdmittedGuestAndHostShareTheRoster) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = open_room(host, "Ana");
  ASSERT_FALSE(link.empty());
  EXPECT_TRUE(host.state().is_host);

  knock(host, guest, link, "  Beto\n");
  const auto waiting = host.state().knocking;
  ASSERT_EQ(waiting.size(), 1u);       // not yet the second guest
  EXPECT_EQ(waiting[0].name, "Beto");  // cleaned
  EXPECT_FALSE(guest.state().is_host);
  EXPECT_TRUE(guest.state().invite_link.empty());
  // A second guest knocks too, and is still waiting when the roster without it arrives.
  Party& other = start(3);
  knock(host, other, link, "Caro");
  ASSERT_EQ(other.relayed.load(), 0);

  host.send(command::AdmitPerson{.person = guest.key});
  ASSERT_TRUE(guest.wait_phase(CallPhase::InCall));
  ASSERT_TRUE(eventually([&] { return other.relayed.load() == 1; }));
  EXPECT_EQ(other.phase(), CallPhase::WaitingAdmission);
  EXPECT_TRUE(other.state().participants.empty());
  ASSERT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return guest.state().participants.size() == 1; }));

  const auto h = host.state();
  const auto g = guest.state();
  ASSERT_EQ(h.knocking.size(), 1u);
  EXPECT_EQ(h.knocking[0].key, other.key);
  EXPECT_EQ(row_keys(h), std::vector<PersonKey>{guest.key});
  EXPECT_EQ(row_keys(g), std::vector<PersonKey>{host.key});
  EXPECT_EQ(h.participants[0].name, "Beto");
  EXPECT_EQ(g.participants[0].name, "Ana");
  EXPECT_EQ(joined_names(h), std::vector<std::string>{"Beto"});
  EXPECT_EQ(joined_names(g), std::vector<std::string>{"Ana"});

  // The host's admission reached the server: it hands the guest media credentials.
  EXPECT_TRUE(eventually([&] { return admits() == 1; }));
}

TEST_F(AdmissionTest, RejectedGuestGetsTheRefusal) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = open_room(host);
  knock(host, guest, link, "Beto");

  host.send(command::RejectPerson{.person = guest.key});
  ASSERT_TRUE(guest.wait_phase(CallPhase::Rejected));
  EXPECT_TRUE(host.state().knocking.empty());
  EXPECT_TRUE(host.state().participants.empty());
  // The refused guest's connection is released.
  EXPECT_TRUE(eventually([&] { return setup->server->peers().size() == 1; }));
  EXPECT_EQ(guest.phase(), CallPhase::Rejected);
}

TEST_F(AdmissionTest, KnockGoesWhenTheKnockerLeaves) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = open_room(host);
  knock(host, guest, link, "Beto");
  guest.send(command::HangUp{});
  ASSERT_TRUE(guest.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(eventually([&] { return host.state().knocking.empty(); }));
  EXPECT_TRUE(host.state().participants.empty());
}

TEST_F(AdmissionTest, KnocksBeyondSixteenAreDropped) {
  Party& host = start(1);
  const std::string link = open_room(host);
  std::vector<Party*> guests;
  for (std::uint8_t i = 0; i < 17; ++i) guests.push_back(&start(static_cast<std::uint8_t>(10 + i)));
  for (Party* g : guests) g->send(command::JoinLink{.link = link, .name = "Invitado"});
  for (Party* g : guests) ASSERT_TRUE(g->wait_phase(CallPhase::WaitingAdmission));
  // Every guest's greeting has reached the host.
  ASSERT_TRUE(eventually([&] { return host.relayed.load() >= 17; }));

  auto s = host.state();
  ASSERT_EQ(s.knocking.size(), kMaxKnocking);
  Party* dropped = nullptr;
  for (Party* g : guests) {
    if (!knocks(s, g->key)) dropped = g;
  }
  ASSERT_NE(dropped, nullptr);

  // Admitting one makes room, but the dropped knock does not come back by itself.
  host.send(command::AdmitPerson{.person = s.knocking[0].key});
  ASSERT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
  s = host.state();
  EXPECT_EQ(s.knocking.size(), kMaxKnocking - 1);
  EXPECT_FALSE(knocks(s, dropped->key));
}

TEST_F(AdmissionTest, AGreetingKnocksOnlyFromTheConnectionItNames) {
  Party& host = start(1);
  const std::string link = open_room(host);
  const proto::RoomKeys keys = keys_of_link(link);
  test::Motor motor;
  auto& vera_run = motor.start_client(motor.manual(), setup->address, setup->tls);
  auto& mallory_run = motor.start_client(motor.manual(), setup->address, setup->tls);
  const std::uint32_t vera_peer = join_bare(vera_run, keys);
  const std::uint32_t mallory_peer = join_bare(mallory_run, keys);
  ASSERT_NE(vera_peer, mallory_peer);
  const proto::Identity vera = test_identity(50);
  const proto::Identity old_client = test_identity(51);
  const PersonKey vera_key = vera.public_key();

  // Vera's greeting reaches another connection first, which relays it as its own; and a
  // greeting that names no connection comes from an older client.
  const Bytes hello = greeting(keys, vera, 1, proto::Hello{"Vera", vera_peer});
  ASSERT_TRUE(mallory_run.outbound.send(Relay{.to = std::nullopt, .data = hello}));
  ASSERT_TRUE(mallory_run.outbound.send(
      Relay{.to = std::nullopt, .data = greeting(keys, old_client, 1, proto::Hello{"Viejo", std::nullopt})}));
  ASSERT_TRUE(eventually([&] { return host.relayed.load() >= 2; }));
  EXPECT_TRUE(host.state().knocking.empty()) << "nobody knocks with a greeting relayed by another connection";

  // Vera's own copy still knocks, for her connection, and admitting her admits it.
  ASSERT_TRUE(vera_run.outbound.send(Relay{.to = std::nullopt, .data = hello}));
  ASSERT_TRUE(eventually([&] { return knocks(host.state(), vera_key); }));
  const auto s = host.state();
  ASSERT_EQ(s.knocking.size(), 1u);
  EXPECT_EQ(s.knocking[0].peer, vera_peer);
  host.send(command::AdmitPerson{.person = vera_key});
  EXPECT_TRUE(vera_run.log.wait_server<MediaRoom>()) << "the server admitted Vera's connection";
  EXPECT_EQ(mallory_run.log.server_count<MediaRoom>(), 0u);
  vera_run.outbound.reset();
  mallory_run.outbound.reset();
  EXPECT_TRUE(vera_run.wait_ended());
  EXPECT_TRUE(mallory_run.wait_ended());
}

TEST_F(AdmissionTest, AConnectionKnocksOnceItsNewestGreetingReplacingTheOlder) {
  Party& host = start(1);
  const std::string link = open_room(host);
  const proto::RoomKeys keys = keys_of_link(link);
  test::Motor motor;
  auto& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  const std::uint32_t peer = join_bare(run, keys);
  // Sixteen made-up people from one connection.
  for (std::uint8_t i = 0; i < kMaxKnocking; ++i) {
    const proto::Identity made_up = test_identity(static_cast<std::uint8_t>(100 + i));
    Bytes hello = greeting(keys, made_up, 1, proto::Hello{"X", peer});
    ASSERT_TRUE(run.outbound.send(Relay{.to = std::nullopt, .data = std::move(hello)}));
  }
  ASSERT_TRUE(eventually([&] { return host.relayed.load() >= static_cast<int>(kMaxKnocking); }));
  auto s = host.state();
  ASSERT_EQ(s.knocking.size(), 1u);
  const auto newest = static_cast<std::uint8_t>(100 + kMaxKnocking - 1);
  EXPECT_EQ(s.knocking[0].key, test_identity(newest).public_key()) << "the newest greeting";

  Party& guest = start(2);
  knock(host, guest, link, "Beto");
  EXPECT_EQ(host.state().knocking.size(), 2u);
  run.outbound.reset();
  EXPECT_TRUE(run.wait_ended());
}

TEST_F(AdmissionTest, RosterAndRejectNotSignedByTheInviterAreIgnored) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = open_room(host);
  knock(host, guest, link, "Beto");

  // Someone else who holds the link joins the room and forges the host's decisions.
  const auto address = net::parse_wss_address(setup->address);
  ASSERT_TRUE(address);
  const proto::LinkHosts hosts{.signalling_host = address->host_header, .second_host = ""};
  auto parsed = proto::parse_invite_link(link, hosts);
  ASSERT_TRUE(parsed);
  const proto::RoomKeys keys = proto::derive_room_keys(parsed->secret);
  const proto::Identity mallory = test_identity(99);
  test::Motor motor;
  auto& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  ASSERT_TRUE(run.outbound.send(Join{.room = keys.room_id}));
  ASSERT_TRUE(run.log.wait_server<Welcome>());

  const std::uint64_t now = static_cast<std::uint64_t>(clock.unix_seconds());
  const proto::Roster roster{.entries = {{.key = guest.key, .peer = 2, .name = "Beto"},
                                         {.key = mallory.public_key(), .peer = 3, .name = "Ana"}}};
  const PersonKey everyone{};
  for (std::uint64_t counter = 1;
       const proto::RoomPayload& payload : {proto::RoomPayload(roster), proto::RoomPayload(proto::Reject{})}) {
    auto sealed = proto::seal_message(keys, mallory, everyone, counter++, now, payload);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(run.outbound.send(Relay{.to = std::nullopt, .data = std::move(*sealed)}));
  }
  ASSERT_TRUE(eventually([&] { return guest.relayed.load() >= 2; }));
  EXPECT_EQ(guest.phase(), CallPhase::WaitingAdmission);
  EXPECT_TRUE(guest.state().participants.empty());

  // The real host's roster still counts.
  host.send(command::AdmitPerson{.person = guest.key});
  EXPECT_TRUE(guest.wait_phase(CallPhase::InCall));
  run.outbound.reset();
  EXPECT_TRUE(run.wait_ended());
}

TEST_F(AdmissionTest, LeaverRejoinsWithoutKnockingWithinTheWindowOnly) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = call_of_two(host, guest);

  const auto leave = [&] {
    guest.send(command::HangUp{});
    ASSERT_TRUE(guest.wait_phase(CallPhase::Idle));
    ASSERT_TRUE(eventually([&] { return host.state().participants.empty(); }));
    ASSERT_TRUE(eventually([&] { return setup->server->peers().size() == 1; }));
  };

  leave();
  clock.advance(899s);
  guest.send(command::JoinLink{.link = link, .name = "Beto"});
  ASSERT_TRUE(guest.wait_phase(CallPhase::InCall));
  ASSERT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
  EXPECT_TRUE(host.state().knocking.empty());

  leave();
  clock.advance(900s);
  knock(host, guest, link, "Beto");
  EXPECT_EQ(guest.phase(), CallPhase::WaitingAdmission);
  EXPECT_TRUE(host.state().participants.empty());
}

TEST_F(AdmissionTest, FailuresBeforeTheCallShowTheirTexts) {
  Party& party = start(1);
  const std::vector<std::pair<std::uint32_t, std::string>> table = {
      {0, "La sala está llena"},
      {1, "El servidor no acepta más salas por ahora"},
      {2, "El servidor rechazó la conexión"},
      {3, "El servidor rechazó la conexión"},
      {4, "El servidor rechazó la conexión"},
      {5, "El servidor rechazó la conexión"},
      {6, "El servidor rechazó la conexión"},
      {7, "Demasiadas conexiones desde tu red"},
      {8, "La sala no existe o quien te invitó aún no entra"},
      {9, "Para abrir salas, entra primero a una llamada con quien ya usa Vokari"},
      {10, "El servidor no tiene sala de medios"},
  };
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    setup->server->answer_with_error(code);
    party.send(command::OpenRoom{.name = "Ana"});
    ASSERT_TRUE(party.wait_phase(CallPhase::Failed));
    EXPECT_EQ(party.state().failure_text, text);
    party.send(command::HangUp{});
    ASSERT_TRUE(party.wait_phase(CallPhase::Idle));
    EXPECT_TRUE(party.state().failure_text.empty());
  }
  setup->server->answer_with_error(std::nullopt);

  party.send(command::JoinLink{.link = "https://localhost/#no-es-un-enlace", .name = "Ana"});
  ASSERT_TRUE(party.wait_phase(CallPhase::Failed));
  EXPECT_EQ(party.state().failure_text, "Ese enlace no es válido");
}

TEST_F(AdmissionTest, FourthFailedConnectionBeforeTheCallEndsIt) {
  // The server takes the connections but never completes a handshake: every attempt
  // ends at the 10 s limit.
  setup->server->set_stall_handshakes(true);
  Party& party = start(1);
  party.send(command::OpenRoom{.name = "Ana"});
  for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(setup->server->wait_tcp_accepts(attempt)) << attempt;
    ASSERT_EQ(party.phase(), CallPhase::Connecting) << attempt;
    // The connect limit, then the retry delay of 2, 4, 6 s (advanced in small steps so
    // that nothing due is skipped).
    ASSERT_TRUE(eventually(
        [&] {
          clock.advance(500ms);
          return setup->server->tcp_accepts() > attempt || party.phase() == CallPhase::Failed;
        },
        60s))
        << attempt << ": accepts " << setup->server->tcp_accepts();
  }
  ASSERT_TRUE(party.wait_phase(CallPhase::Failed));
  EXPECT_EQ(party.state().failure_text, "No se pudo conectar al servidor");
  // No further attempt after the failure: every retry comes through the loop as a
  // ReconnectSignal, and the marker after each second shows what the loop has handled.
  ASSERT_TRUE(party.settle());
  const int reconnects = party.reconnects.load();
  for (int i = 0; i < 100; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(party.settle()) << "second " << i;
  }
  EXPECT_EQ(party.reconnects.load(), reconnects) << "a retry after the failure";
  EXPECT_EQ(party.phase(), CallPhase::Failed);
  EXPECT_EQ(setup->server->tcp_accepts(), 4u);
  setup->server->set_stall_handshakes(false);
}

TEST_F(AdmissionTest, DroppedConnectionsComeBackWithRosterAndAdmission) {
  Party& host = start(1);
  Party& guest = start(2);
  call_of_two(host, guest);
  ASSERT_TRUE(eventually([&] { return admits() == 1; }));
  const auto connections = setup->server->peers();
  ASSERT_EQ(connections.size(), 2u);

  // The guest's connection drops; it comes back after the retry delay, greets, and the
  // host admits it again without anyone asking.
  const std::size_t timers = clock.pending_timers();
  const int closes = guest.closes.load();
  ASSERT_TRUE(setup->server->close_abruptly(connections[1]));
  ASSERT_TRUE(eventually([&] { return setup->server->peers().size() == 1; }));
  // The guest has handled the close and armed its retry timer, which has not fired.
  ASSERT_TRUE(eventually([&] { return guest.closes.load() > closes; }, 60s)) << "the close never reached the guest";
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > timers; }, 60s))
      << "no retry timer; timers pending: " << clock.pending_timers() << ", server peers "
      << setup->server->peers().size();
  ASSERT_TRUE(guest.settle());
  EXPECT_EQ(setup->server->peers().size(), 1u) << "reconnected before the retry delay";
  ASSERT_TRUE(advance_until([&] { return admits() == 2; }));
  EXPECT_EQ(guest.phase(), CallPhase::InCall);
  ASSERT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
  EXPECT_TRUE(host.state().knocking.empty());

  // The host's connection drops; back on the server it asks for greetings and admits
  // the guest again from its roster.
  ASSERT_TRUE(setup->server->close_abruptly(connections[0]));
  ASSERT_TRUE(eventually([&] { return setup->server->peers().size() == 1; }));
  ASSERT_TRUE(advance_until([&] { return admits() == 3; }));
  EXPECT_EQ(host.phase(), CallPhase::InCall);
  EXPECT_EQ(guest.phase(), CallPhase::InCall);
  EXPECT_EQ(row_keys(host.state()), std::vector<PersonKey>{guest.key});
  EXPECT_EQ(row_keys(guest.state()), std::vector<PersonKey>{host.key});
}

TEST_F(AdmissionTest, HostReopeningItsRoomFromTheLinkKeepsItsRoster) {
  Party& host = start(1);
  Party& guest = start(2);
  const std::string link = call_of_two(host, guest);

  host.send(command::HangUp{});
  ASSERT_TRUE(host.wait_phase(CallPhase::Idle));
  EXPECT_TRUE(host.state().participants.empty());
  EXPECT_TRUE(host.state().invite_link.empty());

  // The user's own link opens the room as its host; the guest still there is admitted
  // again by its greeting.
  host.send(command::JoinLink{.link = link, .name = "Ana"});
  ASSERT_TRUE(host.wait_phase(CallPhase::InCall));
  EXPECT_TRUE(host.state().is_host);
  EXPECT_EQ(host.state().invite_link, link);
  ASSERT_TRUE(eventually([&] { return admits() == 2; }));
  ASSERT_TRUE(eventually([&] { return host.state().participants.size() == 1; }));
  EXPECT_EQ(row_keys(host.state()), std::vector<PersonKey>{guest.key});
  EXPECT_TRUE(host.state().knocking.empty());
}

TEST_F(AdmissionTest, AFailedOrEndedCallStaysEnded) {
  Party& party = start(1);
  setup->server->answer_with_error(7);
  party.send(command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(party.wait_phase(CallPhase::Failed));
  setup->server->answer_with_error(std::nullopt);
  const std::size_t accepts = setup->server->tcp_accepts();

  // The server also ended the connection after its error: no retry follows, and the
  // failure is not replaced by a call a later attempt would open.
  ASSERT_TRUE(party.settle());
  const int reconnects = party.reconnects.load();
  ASSERT_TRUE(party.events.send(SignalClosed{}));
  ASSERT_TRUE(party.events.send(ReconnectSignal{}));
  ASSERT_TRUE(party.settle());
  for (int i = 0; i < 300; ++i) clock.advance(100ms);
  ASSERT_TRUE(party.settle());
  EXPECT_EQ(party.reconnects.load(), reconnects + 1) << "only the signal sent here";
  EXPECT_EQ(setup->server->tcp_accepts(), accepts);
  EXPECT_EQ(party.phase(), CallPhase::Failed);
  EXPECT_EQ(party.state().failure_text, "Demasiadas conexiones desde tu red");

  // A welcome still queued from a connection of a call that was hung up changes nothing.
  party.send(command::HangUp{});
  ASSERT_TRUE(party.wait_phase(CallPhase::Idle));
  ASSERT_TRUE(party.events.send(Server{.message = Welcome{.you = 1, .peers = {}, .ice = std::nullopt}}));
  ASSERT_TRUE(party.events.send(SignalClosed{}));
  ASSERT_TRUE(party.settle());
  EXPECT_EQ(party.phase(), CallPhase::Idle);
  EXPECT_EQ(setup->server->tcp_accepts(), accepts);
}

}  // namespace
}  // namespace vokari::testkit
