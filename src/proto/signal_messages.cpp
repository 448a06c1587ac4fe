/*
 * Turns client messages into their binary form for the signalling server and turns the server's
 * bytes back into typed messages. Encoding writes the variant's position as a tag and then the
 * fields in a fixed order; decoding reads the tag first and uses it to choose which fields follow.
 * The position of a type in its variant and the order of reads and writes are therefore the
 * protocol itself. The remaining functions give people text: a Spanish sentence for a server
 * refusal, and short log lines in which secrets become a redaction mark or are left out.
 */
#include "src/proto/signal_messages.h"

#include <type_traits>

#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::signal {
namespace {

// Shared by the welcome and the later update, so both read the record alike. The nested result
// keeps "no servers given" apart from "could not be decoded".
proto::Decoded<std::optional<IceServers>> read_optional_ice(proto::Reader& r) {
  return r.optional<IceServers>([](proto::Reader& rr) { return decode_ice_servers(rr); });
}

}  // namespace

// Codes 2 to 6 share one general sentence, and the final return gives the same sentence for a
// value outside the enumerators. The views point at string literals, so they stay valid for the
// whole run.
std::string_view server_error_text(ServerErrorCode code) {
  switch (code) {
    case ServerErrorCode::RoomFull: return "La sala está llena";
    case ServerErrorCode::NoMoreRooms: return "El servidor no acepta más salas por ahora";
    case ServerErrorCode::Refused2:
    case ServerErrorCode::Refused3:
    case ServerErrorCode::Refused4:
    case ServerErrorCode::Refused5:
    case ServerErrorCode::Refused6: return "El servidor rechazó la conexión";
    case ServerErrorCode::TooManyConnections: return "Demasiadas conexiones desde tu red";
    case ServerErrorCode::NoSuchRoom: return "La sala no existe o quien te invitó aún no entra";
    case ServerErrorCode::OpenNotAllowed:
      return "Para abrir salas, entra primero a una llamada con quien ya usa Vokari";
    case ServerErrorCode::NoMediaRoom: return "El servidor no tiene sala de medios";
  }
  return "El servidor rechazó la conexión";
}

Bytes encode_client_message(const ClientMessage& message) {
  Bytes out;
  proto::Writer w(out);
  // The index is the wire tag, so Join is 0 and Admit is 5. Reserved3 writes no fields but must
  // keep its place: without it Ping would move from 4 to 3 and Admit from 5 to 4.
  w.tag(static_cast<std::uint32_t>(message.index()));
  std::visit(Overload{
                 [&](const Join& m) { w.raw(m.room); },
                 [&](const Open& m) {
                   w.raw(m.room);
                   w.raw(m.key);
                   w.u64(m.time);
                   w.signature(m.signature);
                 },
                 [&](const Relay& m) {
                   w.optional(m.to, [](proto::Writer& ww, std::uint32_t v) { ww.u32(v); });
                   w.bytes(m.data);
                 },
                 [&](const Reserved3&) {},
                 [&](const Ping&) {},
                 [&](const Admit& m) {
                   w.u32(m.peer);
                   w.raw(m.key);
                 },
             },
             message);
  return out;
}

// The three reads follow the wire order; swapping the two texts would still decode but exchange
// user name and credential.
proto::Decoded<IceServers> decode_ice_servers(proto::Reader& r) {
  VOKARI_TRY(urls, r.list<std::string>([](proto::Reader& rr) { return rr.text(); }));
  VOKARI_TRY(username, r.text());
  VOKARI_TRY(credential, r.text());
  return IceServers{std::move(urls), std::move(username), std::move(credential)};
}

proto::Decoded<ServerMessage> decode_server_message(ByteView input) {
  proto::Reader r(input);
  // 7 is the highest tag, the index of MediaRoom. A new server message needs this bound raised and
  // a case of its own, because the default branch takes whatever is left to be tag 7.
  VOKARI_TRY(tag, r.tag(7));
  switch (tag) {
    case 0: {
      VOKARI_TRY(you, r.u32());
      VOKARI_TRY(peers, r.list<std::uint32_t>([](proto::Reader& rr) { return rr.u32(); }));
      VOKARI_TRY(ice, read_optional_ice(r));
      return Welcome{you, std::move(peers), std::move(ice)};
    }
    case 1: {
      VOKARI_TRY(peer, r.u32());
      return PeerJoined{peer};
    }
    case 2: {
      VOKARI_TRY(peer, r.u32());
      return PeerLeft{peer};
    }
    case 3: {
      VOKARI_TRY(from, r.u32());
      VOKARI_TRY(data, r.bytes());
      return Relayed{from, std::move(data)};
    }
    case 4: {
      VOKARI_TRY(ice, read_optional_ice(r));
      // An update without a record is still a valid message and yields an empty `ice`.
      return IceUpdate{std::move(ice)};
    }
    case 5: return Pong{};
    case 6: {
      // The codes run from 0 to 10 without gaps, so a tag within this bound always casts to a
      // declared enumerator.
      VOKARI_TRY(code, r.tag(kLastServerErrorCode));
      return Error{static_cast<ServerErrorCode>(code)};
    }
    default: {  // 7, the last tag
      VOKARI_TRY(url, r.text());
      VOKARI_TRY(token, r.text());
      return MediaRoom{std::move(url), std::move(token)};
    }
  }
}

std::string describe(const ServerMessage& message) {
  return std::visit(
      Overload{
          [](const Welcome& m) {
            // Shows whether servers came with the welcome, but not their addresses or credentials.
            return "Welcome{you " + std::to_string(m.you) + ", " + std::to_string(m.peers.size()) + " peers, ice " +
                   std::string(m.ice ? log::kRedacted : "none") + "}";
          },
          [](const PeerJoined& m) { return "PeerJoined{" + std::to_string(m.peer) + "}"; },
          [](const PeerLeft& m) { return "PeerLeft{" + std::to_string(m.peer) + "}"; },
          [](const Relayed& m) {
            return "Relayed{from " + std::to_string(m.from) + ", " + std::to_string(m.data.size()) + " bytes}";
          },
          [](const IceUpdate& m) { return "IceUpdate{" + std::string(m.ice ? log::kRedacted : "none") + "}"; },
          [](const Pong&) { return std::string("Pong"); },
          [](const Error& m) { return "Error{" + std::to_string(static_cast<int>(m.code)) + "}"; },
          [](const MediaRoom& m) { return "MediaRoom{" + m.url + ", token " + std::string(log::kRedacted) + "}"; },
      },
      message);
}

// Room ids, keys and signatures are left out, so a Join is logged by its name alone.
std::string describe(const ClientMessage& message) {
  return std::visit(Overload{
                        [](const Join&) { return std::string("Join"); },
                        [](const Open& m) { return "Open{time " + std::to_string(m.time) + "}"; },
                        [](const Relay& m) {
                          // An absent target prints as "all": 120 bytes for everyone give
                          // "Relay{to all, 120 bytes}".
                          return "Relay{to " + (m.to ? std::to_string(*m.to) : std::string("all")) + ", " +
                                 std::to_string(m.data.size()) + " bytes}";
                        },
                        [](const Reserved3&) { return std::string("Reserved3"); },
                        [](const Ping&) { return std::string("Ping"); },
                        [](const Admit& m) { return "Admit{" + std::to_string(m.peer) + "}"; },
                    },
                    message);
}

}  // namespace vokari::signal
