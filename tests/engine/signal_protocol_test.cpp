// The room protocol through the test signalling server, without media: a host opens, a
// guest joins and knocks with a sealed Hello, the host opens it and admits the guest, and
// the server hands the guest its media credentials.
#include <gtest/gtest.h>

#include "src/engine/engine_time.h"
#include "src/proto/keys.h"
#include "src/proto/sealed.h"
#include "src/proto/signatures.h"
#include "tests/engine/signal_fixture.h"

namespace vokari::test {
namespace {

using signal::ServerMessage;

// The server messages a client got, keep-alive answers left out.
std::vector<ServerMessage> server_messages(const ClientRun& run) {
  std::vector<ServerMessage> out;
  for (const auto& e : run.log.events())
    if (auto* s = std::get_if<engine::Server>(&e); s && !std::holds_alternative<signal::Pong>(s->message))
      out.push_back(s->message);
  return out;
}

template <class M>
std::vector<M> of_kind(const ClientRun& run) {
  std::vector<M> out;
  for (const auto& m : server_messages(run))
    if (auto* x = std::get_if<M>(&m)) out.push_back(*x);
  return out;
}

template <class M>
M wait_for(const ClientRun& run, std::size_t n = 1) {
  EXPECT_TRUE(run.log.wait_server<M>(n)) << "no message of the expected kind";
  auto all = of_kind<M>(run);
  return all.size() >= n ? all[n - 1] : M{};
}

proto::RoomSecret secret_of(std::uint8_t b) {
  proto::RoomSecret s{};
  s.fill(b);
  return s;
}

// The test server's time is the system's.
std::uint64_t now_seconds() { return rt::unix_seconds(std::chrono::system_clock::now()); }

signal::Open open_request(const proto::Identity& who, const proto::RoomId& room, std::uint64_t time) {
  return signal::Open{room, who.public_key(), time, proto::sign_open_room(who, room, time)};
}

class SignalProtocol : public ::testing::Test {
 protected:
  std::unique_ptr<ServerSetup> setup = ServerSetup::make();
  Motor motor;
  proto::Identity host = proto::generate_identity();
  proto::Identity guest = proto::generate_identity();
  proto::RoomKeys keys = proto::derive_room_keys(secret_of(0x42));
  engine::MessageCounter guest_counter{std::chrono::system_clock::now()};
};

TEST_F(SignalProtocol, HostOpensGuestKnocksHostAdmits) {
  ClientRun& h = motor.start_client(motor.manual(), setup->address, setup->tls);
  h.outbound.send(open_request(host, keys.room_id, now_seconds()));
  auto host_welcome = wait_for<signal::Welcome>(h);
  EXPECT_TRUE(host_welcome.peers.empty());
  auto host_media = wait_for<signal::MediaRoom>(h);
  EXPECT_EQ(host_media.url, "wss://127.0.0.1:7880");
  EXPECT_EQ(host_media.token, testkit::mint_media_token("test media secret", keys.room_id, host.public_key()));

  ClientRun& g = motor.start_client(motor.manual(), setup->address, setup->tls);
  g.outbound.send(signal::Join{keys.room_id});
  auto guest_welcome = wait_for<signal::Welcome>(g);
  EXPECT_EQ(guest_welcome.peers, std::vector<std::uint32_t>{host_welcome.you});
  EXPECT_EQ(wait_for<signal::PeerJoined>(h).peer, guest_welcome.you);
  EXPECT_TRUE(of_kind<signal::MediaRoom>(g).empty());  // not admitted yet

  // The guest's greeting, sealed to everyone, relayed to the host.
  // It names the connection the server gave the guest.
  const proto::RoomPayload hello{proto::Hello{"Ana", guest_welcome.you}};
  auto sealed = proto::seal_message(keys, guest, proto::PublicKey{}, guest_counter.next(), now_seconds(), hello);
  ASSERT_TRUE(sealed.has_value());
  g.outbound.send(signal::Relay{std::nullopt, *sealed});
  auto relayed = wait_for<signal::Relayed>(h);
  EXPECT_EQ(relayed.from, guest_welcome.you);
  proto::ReplayTable relay_table;
  auto opened = proto::open_sealed(keys, host.public_key(), now_seconds(), relay_table, relayed.data);
  ASSERT_TRUE(opened.has_value()) << proto::code(opened.error());
  EXPECT_EQ(opened->sender, guest.public_key());
  EXPECT_EQ(std::get<proto::Hello>(opened->payload).name, "Ana");
  EXPECT_TRUE(of_kind<signal::Relayed>(g).empty());  // not echoed to the sender

  // The host admits: the server gives the guest its media credentials.
  h.outbound.send(signal::Admit{relayed.from, opened->sender});
  auto guest_media = wait_for<signal::MediaRoom>(g);
  EXPECT_EQ(guest_media.url, "wss://127.0.0.1:7880");
  EXPECT_EQ(guest_media.token, testkit::mint_media_token("test media secret", keys.room_id, guest.public_key()));

  // The same relayed message, replayed by the server, is refused.
  ASSERT_TRUE(setup->server->send(host_welcome.you, testkit::sig::SRelayed{relayed.from, relayed.data}));
  auto replayed = wait_for<signal::Relayed>(h, 2);
  auto again = proto::open_sealed(keys, host.public_key(), now_seconds(), relay_table, replayed.data);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), proto::SealError::Replay);

  // A guest leaving reaches the host.
  g.outbound.reset();
  EXPECT_EQ(wait_for<signal::PeerLeft>(h).peer, guest_welcome.you);
}

TEST_F(SignalProtocol, RelayToOnePeerAndAdmitOnlyFromTheOpener) {
  ClientRun& h = motor.start_client(motor.manual(), setup->address, setup->tls);
  h.outbound.send(open_request(host, keys.room_id, now_seconds()));
  auto hw = wait_for<signal::Welcome>(h);
  ClientRun& g1 = motor.start_client(motor.manual(), setup->address, setup->tls);
  g1.outbound.send(signal::Join{keys.room_id});
  auto w1 = wait_for<signal::Welcome>(g1);
  ClientRun& g2 = motor.start_client(motor.manual(), setup->address, setup->tls);
  g2.outbound.send(signal::Join{keys.room_id});
  auto w2 = wait_for<signal::Welcome>(g2);
  EXPECT_EQ(w2.peers.size(), 2u);

  // A guest's Admit is not the opener's: nothing is handed out.
  g1.outbound.send(signal::Admit{w2.you, guest.public_key()});
  // Relay to one peer reaches that peer only; it also proves the Admit was handled.
  g1.outbound.send(signal::Relay{w2.you, {1, 2, 3}});
  auto r = wait_for<signal::Relayed>(g2);
  EXPECT_EQ(r.from, w1.you);
  EXPECT_EQ(r.data, (proto::Bytes{1, 2, 3}));
  EXPECT_TRUE(of_kind<signal::MediaRoom>(g2).empty());
  // To everyone else: both others get it, in order after what came before.
  g2.outbound.send(signal::Relay{std::nullopt, {9}});
  EXPECT_EQ(wait_for<signal::Relayed>(h).data, proto::Bytes{9});
  EXPECT_EQ(wait_for<signal::Relayed>(g1).data, proto::Bytes{9});
  EXPECT_EQ(of_kind<signal::Relayed>(h).size(), 1u);
  (void)hw;
}

TEST_F(SignalProtocol, ServerRefusals) {
  const std::uint64_t server_now = 1'800'000'000;
  auto s = ServerSetup::make({"localhost"}, [=] { return server_now; });
  proto::Identity other = proto::generate_identity();
  struct Case {
    const char* name;
    signal::ClientMessage first;
    std::optional<signal::ServerErrorCode> error;  // none: welcomed
  };
  auto open_at = [&](std::uint64_t t) { return open_request(host, keys.room_id, t); };
  auto forged = open_at(server_now);
  forged.signature[0] ^= 1;
  auto other_room = proto::derive_room_keys(secret_of(7)).room_id;
  std::vector<Case> cases;
  cases.push_back({"join before the room exists", signal::Join{keys.room_id}, signal::ServerErrorCode::NoSuchRoom});
  cases.push_back({"forged signature", forged, signal::ServerErrorCode::Refused2});
  cases.push_back({"time 301 s behind", open_at(server_now - 301), signal::ServerErrorCode::Refused3});
  cases.push_back({"time 301 s ahead", open_at(server_now + 301), signal::ServerErrorCode::Refused3});
  cases.push_back({"time 300 s ahead", open_at(server_now + 300), std::nullopt});
  cases.push_back({"same key takes over", open_at(server_now - 300), std::nullopt});
  cases.push_back({"another key", open_request(other, keys.room_id, server_now), signal::ServerErrorCode::Refused2});
  cases.push_back({"guest joins", signal::Join{keys.room_id}, std::nullopt});
  cases.push_back({"unknown room", signal::Join{other_room}, signal::ServerErrorCode::NoSuchRoom});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun& run = motor.start_client(motor.manual(), s->address, s->tls);
    run.outbound.send(c.first);
    ASSERT_TRUE(run.log.wait([](const auto& events) {
      return std::any_of(events.begin(), events.end(), [](const auto& e) {
        auto* s = std::get_if<engine::Server>(&e);
        return s && (std::holds_alternative<signal::Error>(s->message) ||
                     std::holds_alternative<signal::Welcome>(s->message));
      });
    }));
    if (c.error) {
      ASSERT_EQ(of_kind<signal::Error>(run).size(), 1u);
      EXPECT_EQ(of_kind<signal::Error>(run)[0].code, *c.error);
    } else {
      EXPECT_TRUE(of_kind<signal::Error>(run).empty());
    }
  }
}

TEST_F(SignalProtocol, ScriptedErrorAnswersTheFirstMessage) {
  setup->server->answer_with_error(0);
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  run.outbound.send(open_request(host, keys.room_id, now_seconds()));
  EXPECT_EQ(wait_for<signal::Error>(run).code, signal::ServerErrorCode::RoomFull);
  EXPECT_TRUE(of_kind<signal::Welcome>(run).empty());
}

TEST_F(SignalProtocol, JoinIsRefusedWhileTheOpenerIsAway) {
  ClientRun& h = motor.start_client(motor.manual(), setup->address, setup->tls);
  h.outbound.send(open_request(host, keys.room_id, now_seconds()));
  auto hw = wait_for<signal::Welcome>(h);
  ClientRun& g = motor.start_client(motor.manual(), setup->address, setup->tls);
  g.outbound.send(signal::Join{keys.room_id});
  wait_for<signal::Welcome>(g);
  // The host's connection ends; the guest stays, but a newcomer is turned away.
  h.outbound.reset();
  EXPECT_EQ(wait_for<signal::PeerLeft>(g).peer, hw.you);
  ClientRun& late = motor.start_client(motor.manual(), setup->address, setup->tls);
  late.outbound.send(signal::Join{keys.room_id});
  EXPECT_EQ(wait_for<signal::Error>(late).code, signal::ServerErrorCode::NoSuchRoom);
  // The host comes back with the same key and takes the room over.
  ClientRun& h2 = motor.start_client(motor.manual(), setup->address, setup->tls);
  h2.outbound.send(open_request(host, keys.room_id, now_seconds()));
  auto hw2 = wait_for<signal::Welcome>(h2);
  EXPECT_EQ(hw2.peers.size(), 1u);
  wait_for<signal::MediaRoom>(h2);
}

}  // namespace
}  // namespace vokari::test
