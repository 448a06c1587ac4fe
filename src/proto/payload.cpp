/*
 * Converts room messages between their C++ variants and wire bytes. Encoding writes a variant's
 * index as a tag, then the fields of the alternative it holds; decoding reads the tag, picks the
 * matching case and reads the same fields in the same order. The variants nest, each with its own
 * tag: a mouse move inside a control message is written as tags 7, 4 and 0, then x and y. Fields
 * carry no names, so an encoder and its decoder must change together.
 */
#include "src/proto/payload.h"

#include <type_traits>

#include "utils/overload.h"

namespace vokari::proto {

namespace {

constexpr std::size_t kRosterReserve = 16384;
constexpr std::size_t kPointReserve = 262144;

}  // namespace

// ---- Remote input -------------------------------------------------------------------

void encode_remote_input(Writer& w, const RemoteInput& in) {
  // The index is the tag, so a new alternative belongs at the end of RemoteInput: inserting one
  // earlier would renumber those after it.
  w.tag(static_cast<std::uint32_t>(in.index()));
  // std::visit needs a lambda for each alternative, so one left out here fails to compile; the
  // switch in the decoder has no such check.
  std::visit(Overload{
                 [&](const MouseMove& m) {
                   w.u16(m.x);
                   w.u16(m.y);
                 },
                 [&](const MouseButton& m) {
                   w.tag(static_cast<std::uint32_t>(m.button));
                   w.boolean(m.pressed);
                 },
                 [&](const Wheel& m) {
                   w.i16(m.dx);
                   w.i16(m.dy);
                 },
                 [&](const Key& k) {
                   w.u16(k.scan_code);
                   w.boolean(k.extended);
                   w.boolean(k.pressed);
                 },
             },
             in);
}

Decoded<RemoteInput> decode_remote_input(Reader& r) {
  // The bound is the last index, 3 for four alternatives, and default stands for it. A fifth
  // alternative needs a higher bound and a case of its own, or its tag would be read as a Key.
  VOKARI_TRY(tag, r.tag(3));
  switch (tag) {
    case 0: {
      // Each 16-bit value is a valid position, since 0 to 65535 spans the shared screen, so x and
      // y need no range check.
      VOKARI_TRY(x, r.u16());
      VOKARI_TRY(y, r.u16());
      return MouseMove{x, y};
    }
    case 1: {
      VOKARI_TRY(button, r.tag(2));
      VOKARI_TRY(pressed, r.boolean());
      // The cast checks nothing itself; the bound 2 above is Middle, the largest enumerator, and
      // has to grow with the enum.
      return MouseButton{static_cast<MouseButtonKind>(button), pressed};
    }
    case 2: {
      VOKARI_TRY(dx, r.i16());
      VOKARI_TRY(dy, r.i16());
      return Wheel{dx, dy};
    }
    default: {
      VOKARI_TRY(scan_code, r.u16());
      VOKARI_TRY(extended, r.boolean());
      VOKARI_TRY(pressed, r.boolean());
      return Key{scan_code, extended, pressed};
    }
  }
}

// ---- Parts -----------------------------------------------------------------------------

void encode_roster_entry(Writer& w, const RosterEntry& e) {
  w.raw(e.key);
  w.u32(e.peer);
  w.text(e.name);
}

Decoded<RosterEntry> decode_roster_entry(Reader& r) {
  VOKARI_TRY(key, r.raw<32>());
  VOKARI_TRY(peer, r.u32());
  VOKARI_TRY(name, r.text());
  return RosterEntry{key, peer, std::move(name)};
}

void encode_grant(Writer& w, const Grant& g) {
  w.boolean(g.mouse);
  w.boolean(g.keyboard);
  w.boolean(g.grant_flag_2);
  w.boolean(g.grant_flag_3);
}

Decoded<Grant> decode_grant(Reader& r) {
  VOKARI_TRY(mouse, r.boolean());
  VOKARI_TRY(keyboard, r.boolean());
  VOKARI_TRY(f2, r.boolean());
  VOKARI_TRY(f3, r.boolean());
  // Four booleans in a row are matched only by position: swapping two here or in encode_grant
  // still compiles, but could turn a keyboard grant into a mouse grant.
  return Grant{mouse, keyboard, f2, f3};
}

void encode_stroke_points(Writer& w, const std::vector<StrokePoint>& points) {
  w.list(points, [](Writer& w, const StrokePoint& p) {
    w.u16(p.x);
    w.u16(p.y);
  });
}

Decoded<std::vector<StrokePoint>> decode_stroke_points(Reader& r) {
  return r.list<StrokePoint>(
      [](Reader& r) -> Decoded<StrokePoint> {
        VOKARI_TRY(x, r.u16());
        VOKARI_TRY(y, r.u16());
        return StrokePoint{x, y};
      },
      kPointReserve);
}

// ---- Control ---------------------------------------------------------------------------

void encode_room_control(Writer& w, const RoomControl& c) {
  // The Reserved alternatives hold index positions too. Removing Reserved0 would move Chat from
  // tag 5 to 4, which the decoder's switch reads as Input.
  w.tag(static_cast<std::uint32_t>(c.index()));
  std::visit(Overload{
                 [&](const Reserved0& m) { w.boolean(m.a); },
                 [&](const Reserved1& m) {
                   w.boolean(m.a);
                   w.boolean(m.b);
                 },
                 [&](const RequestControl&) {},
                 [&](const Grant& g) { encode_grant(w, g); },
                 [&](const Input& m) { encode_remote_input(w, m.input); },
                 [&](const Chat& m) { w.text(m.text); },
                 [&](const Reserved6& m) { w.text(m.text); },
                 [&](const FileOffer& m) {
                   w.u32(m.transfer_id);
                   w.text(m.name);
                   w.u64(m.size);
                 },
                 [&](const FileAnswer& m) {
                   w.u32(m.transfer_id);
                   w.boolean(m.accepted);
                 },
                 [&](const FileDone& m) {
                   w.u32(m.transfer_id);
                   w.raw(m.sha256);
                 },
                 [&](const Cursor& m) {
                   w.u16(m.x);
                   w.u16(m.y);
                   w.boolean(m.on_screen);
                   w.boolean(m.pressed);
                 },
                 [&](const Stroke& m) {
                   w.raw(m.owner);
                   w.u32(m.stroke_id);
                   w.byte(m.colour);
                   encode_stroke_points(w, m.points);
                 },
                 [&](const ClearStrokes& m) {
                   // The owner is written even when all is set, because the decoder reads it
                   // before it knows the flag.
                   w.raw(m.owner);
                   w.boolean(m.all);
                 },
                 [&](const HostAction& m) { w.tag(static_cast<std::uint32_t>(m.kind)); },
                 [&](const Receipt& m) { w.u64(m.counter); },
                 [&](const FileAck& m) {
                   w.u32(m.transfer_id);
                   w.u64(m.bytes);
                 },
             },
             c);
}

Decoded<RoomControl> decode_room_control(Reader& r) {
  VOKARI_TRY(tag, r.tag(15));
  switch (tag) {
    case 0: {
      VOKARI_TRY(a, r.boolean());
      return Reserved0{a};
    }
    case 1: {
      VOKARI_TRY(a, r.boolean());
      VOKARI_TRY(b, r.boolean());
      return Reserved1{a, b};
    }
    case 2: return RequestControl{};
    case 3: {
      VOKARI_TRY(g, decode_grant(r));
      return g;
    }
    case 4: {
      VOKARI_TRY(in, decode_remote_input(r));
      // RemoteInput holds only small numbers and flags, so a copy is cheap; messages with text or
      // points are moved instead.
      return Input{in};
    }
    case 5: {
      VOKARI_TRY(text, r.text());
      return Chat{std::move(text)};
    }
    case 6: {
      VOKARI_TRY(text, r.text());
      return Reserved6{std::move(text)};
    }
    case 7: {
      VOKARI_TRY(id, r.u32());
      VOKARI_TRY(name, r.text());
      VOKARI_TRY(size, r.u64());
      return FileOffer{id, std::move(name), size};
    }
    case 8: {
      VOKARI_TRY(id, r.u32());
      VOKARI_TRY(accepted, r.boolean());
      return FileAnswer{id, accepted};
    }
    case 9: {
      VOKARI_TRY(id, r.u32());
      VOKARI_TRY(digest, r.raw<32>());
      return FileDone{id, digest};
    }
    case 10: {
      VOKARI_TRY(x, r.u16());
      VOKARI_TRY(y, r.u16());
      VOKARI_TRY(on_screen, r.boolean());
      VOKARI_TRY(pressed, r.boolean());
      return Cursor{x, y, on_screen, pressed};
    }
    case 11: {
      VOKARI_TRY(owner, r.raw<32>());
      VOKARI_TRY(id, r.u32());
      VOKARI_TRY(colour, r.byte());
      VOKARI_TRY(points, decode_stroke_points(r));
      return Stroke{owner, id, colour, std::move(points)};
    }
    case 12: {
      VOKARI_TRY(owner, r.raw<32>());
      VOKARI_TRY(all, r.boolean());
      return ClearStrokes{owner, all};
    }
    case 13: {
      VOKARI_TRY(kind, r.tag(2));
      return HostAction{static_cast<HostActionKind>(kind)};
    }
    case 14: {
      VOKARI_TRY(counter, r.u64());
      return Receipt{counter};
    }
    // Tags 0 to 14 have cases, which leaves FileAck: 4096 bytes written of transfer 3 arrive as
    // tag 15, then 3, then 4096.
    default: {
      VOKARI_TRY(id, r.u32());
      VOKARI_TRY(bytes, r.u64());
      return FileAck{id, bytes};
    }
  }
}

// ---- Payload ---------------------------------------------------------------------------

void encode_room_payload(Writer& w, const RoomPayload& p) {
  w.tag(static_cast<std::uint32_t>(p.index()));
  std::visit(Overload{
                 [&](const Hello& m) {
                   w.text(m.name);
                   // No flag tells whether a peer follows; an absent one is simply left out, and
                   // the decoder infers that from the payload ending after the name. A further
                   // field after an optional peer would be mistaken for it.
                   if (m.peer) w.u32(*m.peer);
                 },
                 [&](const Roster& m) { w.list(m.entries, encode_roster_entry); },
                 [&](const Reject&) {},
                 [&](const Reserved3& m) { w.text(m.text); },
                 [&](const Reserved4& m) { w.text(m.text); },
                 [&](const Reserved5& m) {
                   w.text(m.a);
                   w.i32(m.b);
                   w.text(m.c);
                 },
                 [&](const Leave&) {},
                 [&](const Control& m) { encode_room_control(w, m.control); },
                 [&](const HelloRequest&) {},
             },
             p);
}

// A Writer appends to the buffer it is given. This overload starts with an empty one, while seal()
// uses the other to write the payload behind the room it keeps for the signed prefix.
Bytes encode_room_payload(const RoomPayload& p) {
  Bytes out;
  Writer w(out);
  encode_room_payload(w, p);
  return out;
}

Decoded<RoomPayload> decode_room_payload(Reader& r) {
  VOKARI_TRY(tag, r.tag(8));
  switch (tag) {
    case 0: {
      VOKARI_TRY(name, r.text());
      // The reader must cover this payload alone: with other data behind a greeting that has no
      // peer, those bytes would be read as the peer number.
      if (r.remaining() == 0) return Hello{std::move(name), std::nullopt};
      VOKARI_TRY(peer, r.u32());
      return Hello{std::move(name), peer};
    }
    case 1: {
      VOKARI_TRY(entries, r.list<RosterEntry>(decode_roster_entry, kRosterReserve));
      return Roster{std::move(entries)};
    }
    case 2: return Reject{};
    case 3: {
      VOKARI_TRY(text, r.text());
      return Reserved3{std::move(text)};
    }
    case 4: {
      VOKARI_TRY(text, r.text());
      return Reserved4{std::move(text)};
    }
    case 5: {
      VOKARI_TRY(a, r.text());
      VOKARI_TRY(b, r.i32());
      VOKARI_TRY(c, r.text());
      return Reserved5{std::move(a), b, std::move(c)};
    }
    case 6: return Leave{};
    case 7: {
      VOKARI_TRY(control, decode_room_control(r));
      return Control{std::move(control)};
    }
    default: return HelloRequest{};
  }
}

// Decodes one payload from the start of the bytes without checking that the reader reached the
// end. The result owns its strings and vectors, so it does not depend on the input buffer
// afterwards.
Decoded<RoomPayload> decode_room_payload(ByteView bytes) {
  Reader r(bytes);
  return decode_room_payload(r);
}

}  // namespace vokari::proto
