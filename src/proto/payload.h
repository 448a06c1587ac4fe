#pragma once
// What participants of a room say to each other: one `RoomPayload` inside every sealed
// message. In-call messages travel as `Control`, carrying one `RoomControl`.
//
// Each variant's index in its std::variant is its wire tag.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/proto/codec.h"
#include "src/proto/types.h"

namespace vokari::proto {

// ---- Remote input -------------------------------------------------------------------

enum class MouseButtonKind : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct MouseMove {
  std::uint16_t x = 0;  // 0 to 65535 across the shared screen
  std::uint16_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  MouseButtonKind button = MouseButtonKind::Left;
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct Wheel {
  std::int16_t dx = 0;  // unit: 120 per notch
  std::int16_t dy = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  std::uint16_t scan_code = 0;
  bool extended = false;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};

using RemoteInput = std::variant<MouseMove, MouseButton, Wheel, Key>;

// ---- In-call control messages --------------------------------------------------------

enum class HostActionKind : std::uint8_t { Mute = 0, AskToSpeak = 1, StopShare = 2 };

struct StrokePoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const StrokePoint&) const = default;
};

struct Reserved0 {
  bool a = false;
  bool operator==(const Reserved0&) const = default;
};
struct Reserved1 {
  bool a = false;
  bool b = false;
  bool operator==(const Reserved1&) const = default;
};
struct RequestControl {
  bool operator==(const RequestControl&) const = default;
};
struct Grant {
  bool mouse = false;
  bool keyboard = false;
  bool grant_flag_2 = false;
  bool grant_flag_3 = false;
  bool operator==(const Grant&) const = default;
};
struct Input {
  RemoteInput input;
  bool operator==(const Input&) const = default;
};
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct Reserved6 {
  std::string text;
  bool operator==(const Reserved6&) const = default;
};
struct FileOffer {
  std::uint32_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileOffer&) const = default;
};
struct FileAnswer {
  std::uint32_t transfer_id = 0;
  bool accepted = false;
  bool operator==(const FileAnswer&) const = default;
};
struct FileDone {
  std::uint32_t transfer_id = 0;
  std::array<std::uint8_t, 32> sha256{};
  bool operator==(const FileDone&) const = default;
};
struct Cursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool on_screen = false;
  bool pressed = false;
  bool operator==(const Cursor&) const = default;
};
struct Stroke {
  PublicKey owner{};
  std::uint32_t stroke_id = 0;
  std::uint8_t colour = 0;
  std::vector<StrokePoint> points;
  bool operator==(const Stroke&) const = default;
};
struct ClearStrokes {
  PublicKey owner{};
  bool all = false;
  bool operator==(const ClearStrokes&) const = default;
};
struct HostAction {
  HostActionKind kind = HostActionKind::Mute;
  bool operator==(const HostAction&) const = default;
};

// The addressee took the sealed message that carried `counter` (sent back for chat lines,
// so that their sender learns who has them).
struct Receipt {
  std::uint64_t counter = 0;
  bool operator==(const Receipt&) const = default;
};

// The receiver of a file has written `bytes` of it so far (sent back as chunks arrive, so
// that the sender keeps only a little of the file on its way and its other messages never
// queue behind much of it, wherever the link is slow).
struct FileAck {
  std::uint32_t transfer_id = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FileAck&) const = default;
};

using RoomControl = std::variant<Reserved0, Reserved1, RequestControl, Grant, Input, Chat, Reserved6, FileOffer,
                                 FileAnswer, FileDone, Cursor, Stroke, ClearStrokes, HostAction, Receipt, FileAck>;

// ---- Room payload ---------------------------------------------------------------------

struct RosterEntry {
  PublicKey key{};
  std::uint32_t peer = 0;  // peer number on the signalling server
  std::string name;
  bool operator==(const RosterEntry&) const = default;
};

// A guest's greeting. `peer` binds it to the connection that sends it: the peer number the
// signalling server gave the sender (its `Welcome`). The host takes a greeting only from
// the connection it names, so a greeting relayed by anyone else admits nobody. It follows
// the name on the wire and is absent in greetings of older clients, which hosts refuse
// (and which older hosts read without it).
struct Hello {
  std::string name;
  std::optional<std::uint32_t> peer = std::nullopt;
  bool operator==(const Hello&) const = default;
};
struct Roster {
  std::vector<RosterEntry> entries;
  bool operator==(const Roster&) const = default;
};
struct Reject {
  bool operator==(const Reject&) const = default;
};
struct Reserved3 {
  std::string text;
  bool operator==(const Reserved3&) const = default;
};
struct Reserved4 {
  std::string text;
  bool operator==(const Reserved4&) const = default;
};
struct Reserved5 {
  std::string a;
  std::int32_t b = 0;
  std::string c;
  bool operator==(const Reserved5&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct Control {
  RoomControl control;
  bool operator==(const Control&) const = default;
};
struct HelloRequest {
  bool operator==(const HelloRequest&) const = default;
};

using RoomPayload = std::variant<Hello, Roster, Reject, Reserved3, Reserved4, Reserved5, Leave, Control, HelloRequest>;

// ---- Wire form -------------------------------------------------------------------------

void encode_room_payload(Writer& w, const RoomPayload& p);
Bytes encode_room_payload(const RoomPayload& p);
Decoded<RoomPayload> decode_room_payload(Reader& r);
Decoded<RoomPayload> decode_room_payload(ByteView bytes);

void encode_room_control(Writer& w, const RoomControl& c);
Decoded<RoomControl> decode_room_control(Reader& r);

void encode_remote_input(Writer& w, const RemoteInput& in);
Decoded<RemoteInput> decode_remote_input(Reader& r);

void encode_roster_entry(Writer& w, const RosterEntry& e);
Decoded<RosterEntry> decode_roster_entry(Reader& r);

void encode_grant(Writer& w, const Grant& g);
Decoded<Grant> decode_grant(Reader& r);

void encode_stroke_points(Writer& w, const std::vector<StrokePoint>& points);
Decoded<std::vector<StrokePoint>> decode_stroke_points(Reader& r);

}  // namespace vokari::proto
