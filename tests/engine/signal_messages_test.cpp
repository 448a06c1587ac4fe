// The signalling messages against the byte forms of the message tables. The test
// server's independent codec is held to the same bytes, so both sides agree on them.
#include "src/proto/signal_messages.h"

#include <gtest/gtest.h>

#include "testing/signal_server/wire.h"
#include "tests/support/hex.h"

namespace vokari::signal {
namespace {

using proto::testkit::hex;

// Consecutive bytes, so a shifted or reordered field cannot match by accident: room_of(0x10) is
// 10, 11 and so on up to 1F.
RoomId room_of(std::uint8_t first) {
  RoomId r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(first + i);
  return r;
}

// Same pattern for keys. Starting at 0x40, the 32 bytes end at 5F and share no value with the room
// above or with the signature, which begins at A0.
PublicKey key_of(std::uint8_t first) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ClientCase {
  const char* name;
  ClientMessage message;
  Bytes bytes;
};

// The order is part of the contract: other tests pick Open by index 3 and the relay to peer 300 by
// index 5, so new cases belong at the end.
std::vector<ClientCase> client_cases() {
  RoomId room = room_of(0x10);
  PublicKey key = key_of(0x40);
  proto::Signature sig{};
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes room_b(room.begin(), room.end()), key_b(key.begin(), key.end()), sig_b(sig.begin(), sig.end());
  // Numbers are written seven bits at a time, lowest first, with the high bit set on all but the
  // last byte. So 300 = 2 * 128 + 44 becomes AC 02, and 1700000000 becomes 80 E2 CF AA 06. The 40
  // after that time is the signature's length, 64.
  return {
      {"Ping", Ping{}, hex("04")},
      {"Reserved3", Reserved3{}, hex("03")},
      {"Join", Join{room}, concat({hex("00"), room_b})},
      {"Open", Open{room, key, 1700000000, sig}, concat({hex("01"), room_b, key_b, hex("80 E2 CF AA 06 40"), sig_b})},
      {"RelayToAll", Relay{std::nullopt, hex("AA BB CC")}, hex("02 00 03 AA BB CC")},
      {"RelayToPeer300", Relay{300u, hex("01")}, hex("02 01 AC 02 01 01")},
      {"Admit", Admit{5, key}, concat({hex("05 05"), key_b})},
  };
}

TEST(SignalMessages, ClientMessagesEncodeAsTheTablesSay) {
  for (const auto& c : client_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_client_message(c.message), c.bytes);
    // The test server reads the same bytes back as the same variant.
    auto read = testkit::sig::read_client(c.bytes);
    ASSERT_TRUE(std::holds_alternative<testkit::sig::ClientMsg>(read));
    // Compares positions in two separate variants, so both must list their alternatives in the
    // same order.
    EXPECT_EQ(std::get<testkit::sig::ClientMsg>(read).index(), c.message.index());
  }
  // Open adds up to 1 tag byte, 16 for the room, 32 for the key, 5 for the time, 1 for the
  // signature length and 64 for the signature.
  EXPECT_EQ(encode_client_message(client_cases()[3].message).size(), 119u);
}

TEST(SignalMessages, TestServerReadsOpenAndRelayFields) {
  auto cases = client_cases();
  auto open =
      std::get<testkit::sig::COpen>(std::get<testkit::sig::ClientMsg>(testkit::sig::read_client(cases[3].bytes)));
  EXPECT_EQ(open.time, 1700000000u);
  EXPECT_EQ(open.room, room_of(0x10));
  EXPECT_EQ(open.key, key_of(0x40));
  EXPECT_EQ(open.signature.size(), 64u);
  auto relay =
      std::get<testkit::sig::CRelay>(std::get<testkit::sig::ClientMsg>(testkit::sig::read_client(cases[5].bytes)));
  EXPECT_EQ(relay.to, 300u);
  EXPECT_EQ(relay.data, hex("01"));
  // A signature that is not 64 bytes is refused by the server's reader.
  Bytes short_sig = cases[3].bytes;
  // Offset 54 is the length byte after tag, room, key and time. It drops from 64 to 63 and one
  // signature byte is removed with it, so the message is complete and only the length is wrong.
  short_sig[1 + 16 + 32 + 5] = 0x3F;
  short_sig.pop_back();
  auto bad = testkit::sig::read_client(short_sig);
  ASSERT_TRUE(std::holds_alternative<testkit::sig::DecodeFailure>(bad));
  EXPECT_EQ(std::get<testkit::sig::DecodeFailure>(bad).code, 14);
}

// The same message in the types of both codecs, with the bytes between them: the client must
// decode the bytes to one, and the server must write the other as those bytes.
struct ServerCase {
  const char* name;
  ServerMessage message;
  testkit::sig::ServerMsg server_side;
  Bytes bytes;
};

TEST(SignalMessages, ServerMessagesDecodeAsTheTablesSay) {
  // In the longer welcome, 01 is the id, 02 the number of peers, and 02 and AC 02 the peers 2 and
  // 300. The next 01 says that ICE data follows: one URL of 6 bytes, then user name and credential
  // with a length of 1 each.
  std::vector<ServerCase> cases = {
      {"WelcomeAlone", Welcome{7, {}, std::nullopt}, testkit::sig::SWelcome{7, {}, std::nullopt}, hex("00 07 00 00")},
      {"WelcomeWithPeersAndIce", Welcome{1, {2, 300}, IceServers{{"turn:a"}, "u", "p"}},
       testkit::sig::SWelcome{1, {2, 300}, testkit::sig::Ice{{"turn:a"}, "u", "p"}},
       hex("00 01 02 02 AC 02 01 01 06 74 75 72 6E 3A 61 01 75 01 70")},
      {"PeerJoined", PeerJoined{128}, testkit::sig::SPeerJoined{128}, hex("01 80 01")},
      {"PeerLeft", PeerLeft{3}, testkit::sig::SPeerLeft{3}, hex("02 03")},
      {"Relayed", Relayed{4, hex("01 02")}, testkit::sig::SRelayed{4, hex("01 02")}, hex("03 04 02 01 02")},
      {"IceUpdateNone", IceUpdate{std::nullopt}, testkit::sig::SIceUpdate{std::nullopt}, hex("04 00")},
      {"Pong", Pong{}, testkit::sig::SPong{}, hex("05")},
      {"Error10", Error{ServerErrorCode::NoMediaRoom}, testkit::sig::SError{10}, hex("06 0A")},
      {"MediaRoom", MediaRoom{"ab", "t"}, testkit::sig::SMediaRoom{"ab", "t"}, hex("07 02 61 62 01 74")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_server_message(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << proto::code(decoded.error());
    EXPECT_EQ(*decoded, c.message);
    EXPECT_EQ(testkit::sig::write_server(c.server_side), c.bytes);
    // Bytes after a complete message are ignored.
    Bytes longer = c.bytes;
    longer.push_back(0xFF);
    auto again = decode_server_message(longer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c.message);
  }
}

TEST(SignalMessages, ServerMessageDecodeFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
  };
  // Code 4 is input that ends too early, 5 a number too large, 8 text that is not UTF-8, 9 a
  // presence byte other than 0 or 1, and 14 an unknown tag or error code. In FF FF FF FF 10 the
  // last byte sets bit 32, one more than fits. The peer count FF FF 03 is 65535 with a single byte
  // left.
  std::vector<Case> cases = {
      {"empty", {}, 4},
      {"tag 8", hex("08"), 14},
      {"error code 11", hex("06 0B"), 14},
      {"ice presence 2", hex("04 02"), 9},
      {"welcome ice presence 2", hex("00 01 00 02"), 9},
      {"token past the end", hex("07 01 61 05 74 74"), 4},
      {"url not utf-8", hex("07 02 C3 28 00"), 8},
      {"ice username not utf-8", hex("04 01 00 01 FF 00"), 8},
      {"peer varint too long", hex("01 FF FF FF FF 10"), 5},
      {"relayed data past the end", hex("03 01 05 01 02"), 4},
      {"peer list count beyond input", hex("00 01 FF FF 03 01"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_server_message(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(proto::code(decoded.error()), c.code);
  }
}

TEST(SignalMessages, ErrorTextsFollowTheCodes) {
  EXPECT_EQ(server_error_text(ServerErrorCode::RoomFull), "La sala está llena");
  // Codes 2 to 6 have no text of their own and share the general refusal.
  for (int c = 2; c <= 6; ++c)
    EXPECT_EQ(server_error_text(static_cast<ServerErrorCode>(c)), "El servidor rechazó la conexión");
  EXPECT_EQ(server_error_text(ServerErrorCode::NoSuchRoom), "La sala no existe o quien te invitó aún no entra");
  EXPECT_EQ(server_error_text(ServerErrorCode::OpenNotAllowed),
            "Para abrir salas, entra primero a una llamada con quien ya usa Vokari");
}

TEST(SignalMessages, DescriptionsHideTokensAndCredentials) {
  std::string d = describe(ServerMessage{MediaRoom{"wss://m", "secret-token"}});
  EXPECT_EQ(d.find("secret-token"), std::string::npos);
  d = describe(ServerMessage{Welcome{1, {}, IceServers{{"turn:x"}, "user", "pass"}}});
  EXPECT_EQ(d.find("pass"), std::string::npos);
  // The search covers the whole description, so even a field label containing "user" or "pass"
  // would fail here.
  EXPECT_EQ(d.find("user"), std::string::npos);
}

}  // namespace
}  // namespace vokari::signal
