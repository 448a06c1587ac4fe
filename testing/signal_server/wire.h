#pragma once
// The test signalling server's own reading of client messages and writing of server
// messages. Written from the message tables independently of the client's codec, so one
// mistake cannot pass on both sides.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vokari::testkit::sig {

using Bytes = std::vector<std::uint8_t>;
using RoomId = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 32>;

// Client to server.
struct CJoin {
  RoomId room{};
};
struct COpen {
  RoomId room{};
  PublicKey key{};
  std::uint64_t time = 0;
  Bytes signature;
};
struct CRelay {
  std::optional<std::uint32_t> to;
  Bytes data;
};
struct CReserved3 {};
struct CPing {};
struct CAdmit {
  std::uint32_t peer = 0;
  PublicKey key{};
};
using ClientMsg = std::variant<CJoin, COpen, CRelay, CReserved3, CPing, CAdmit>;

// Server to client.
struct Ice {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
struct SWelcome {
  std::uint32_t you = 0;
  std::vector<std::uint32_t> peers;
  std::optional<Ice> ice;
};
struct SPeerJoined {
  std::uint32_t peer = 0;
};
struct SPeerLeft {
  std::uint32_t peer = 0;
};
struct SRelayed {
  std::uint32_t from = 0;
  Bytes data;
};
struct SIceUpdate {
  std::optional<Ice> ice;
};
struct SPong {};
struct SError {
  std::uint32_t code = 0;
};
struct SMediaRoom {
  std::string url;
  std::string token;
};
using ServerMsg = std::variant<SWelcome, SPeerJoined, SPeerLeft, SRelayed, SIceUpdate, SPong, SError, SMediaRoom>;

// Reads one client message; bytes after it are ignored. Returns the decoding failure
// code (4 end of input, 5 varint too long, 9 bad presence byte, 14 unknown tag or a
// signature that is not 64 bytes) when it does not decode.
struct DecodeFailure {
  int code;
};
std::variant<ClientMsg, DecodeFailure> read_client(std::span<const std::uint8_t> in);

// Writes one server message.
Bytes write_server(const ServerMsg& m);

// Lower-case hexadecimal of `b`.
std::string hex(std::span<const std::uint8_t> b);

}  // namespace vokari::testkit::sig
