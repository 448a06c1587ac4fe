#pragma once
// Messages of the program's own signalling server, in the compact binary encoding. One
// message travels as one binary WebSocket message.
//
// The client only encodes `ClientMessage` and only decodes `ServerMessage`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/proto/codec.h"
#include "src/proto/types.h"

namespace vokari::signal {

using proto::Bytes;
using proto::ByteView;
using proto::DecodeError;
using proto::PublicKey;
using proto::RoomId;

// ---- client to server (the variant order is the wire tag) ----

struct Join {
  RoomId room{};
};

struct Open {
  RoomId room{};
  PublicKey key{};               // the sender's Ed25519 public key
  std::uint64_t time = 0;        // the sender's clock, Unix seconds
  proto::Signature signature{};  // open-room signature over room and time
};

struct Relay {
  std::optional<std::uint32_t> to;  // absent: everyone else in the room
  Bytes data;                       // one sealed message
};

// Tag 3 is reserved and never sent.
struct Reserved3 {};

struct Ping {};

struct Admit {
  std::uint32_t peer = 0;
  PublicKey key{};
};

using ClientMessage = std::variant<Join, Open, Relay, Reserved3, Ping, Admit>;

// ---- server to client ----

struct IceServers {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServers&) const = default;
};

struct Welcome {
  std::uint32_t you = 0;
  std::vector<std::uint32_t> peers;
  std::optional<IceServers> ice;
  bool operator==(const Welcome&) const = default;
};

struct PeerJoined {
  std::uint32_t peer = 0;
  bool operator==(const PeerJoined&) const = default;
};

struct PeerLeft {
  std::uint32_t peer = 0;
  bool operator==(const PeerLeft&) const = default;
};

struct Relayed {
  std::uint32_t from = 0;
  Bytes data;
  bool operator==(const Relayed&) const = default;
};

struct IceUpdate {
  std::optional<IceServers> ice;
  bool operator==(const IceUpdate&) const = default;
};

struct Pong {
  bool operator==(const Pong&) const = default;
};

// The server's refusal reasons, 0 to 10.
enum class ServerErrorCode : std::uint8_t {
  RoomFull = 0,
  NoMoreRooms = 1,
  Refused2 = 2,
  Refused3 = 3,
  Refused4 = 4,
  Refused5 = 5,
  Refused6 = 6,
  TooManyConnections = 7,
  NoSuchRoom = 8,
  OpenNotAllowed = 9,
  NoMediaRoom = 10,
};
inline constexpr std::uint32_t kLastServerErrorCode = 10;

struct Error {
  ServerErrorCode code = ServerErrorCode::RoomFull;
  bool operator==(const Error&) const = default;
};

struct MediaRoom {
  std::string url;
  std::string token;  // access token: never logged
  bool operator==(const MediaRoom&) const = default;
};

using ServerMessage = std::variant<Welcome, PeerJoined, PeerLeft, Relayed, IceUpdate, Pong, Error, MediaRoom>;

// The text shown to the user for a server error.
std::string_view server_error_text(ServerErrorCode code);

// Appends the encoding of `message` to `out` and returns it.
Bytes encode_client_message(const ClientMessage& message);

// Decodes one server message; bytes after it are ignored.
proto::Decoded<ServerMessage> decode_server_message(ByteView input);

// The `IceServers` record reader.
proto::Decoded<IceServers> decode_ice_servers(proto::Reader& r);

// A one-line description for debug logs; access tokens, credentials and message
// contents are never printed.
std::string describe(const ServerMessage& message);
std::string describe(const ClientMessage& message);

}  // namespace vokari::signal
