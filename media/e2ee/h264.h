#pragma once
// The H.264 (Annex B) bitstream as frame encryption needs it: NAL units split as the media
// library's packetizer splits them, the clear part of a slice header, and the emulation
// prevention that keeps encrypted regions free of start-code patterns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/bytes.h"

namespace vokari::media {

using ::vokari::Bytes;
using ::vokari::ByteView;

struct NalUnit {
  std::size_t start_code = 0;  // offset of the start code
  std::size_t payload = 0;     // offset of the NAL header
  std::size_t end = 0;         // one past the last byte of the NAL unit
};
// NAL units of an Annex-B buffer, split exactly as the media library's packetizer splits
// them (a zero byte before 00 00 01 belongs to the start code).
std::vector<NalUnit> find_nal_units(ByteView buffer);
// The same into `units` (cleared first), for callers that reuse the vector.
void find_nal_units(ByteView buffer, std::vector<NalUnit>& units);

// Bytes of a slice NAL unit (type 1 or 5, header included) up to and including the byte
// that ends pic_parameter_set_id; nothing when the slice header cannot be read.
std::optional<std::size_t> slice_clear_length(ByteView nal);

// Emulation prevention of an encrypted region that follows `preceding_zeros` (0..2) zero
// bytes: a 03 goes after every 00 00 that is followed by a byte up to 03, and a final 03
// is appended when the region's last byte is 00 or 03, so the region never ends in a zero
// that a following start code could take.
void escape_region(Bytes& out, ByteView raw, int preceding_zeros);
std::optional<Bytes> unescape_region(ByteView escaped, int preceding_zeros);

// ---- the pieces of escaping, for writers that escape in place ---------------------------

// The first p with p[0] == p[1] == 0 in [p, end), or `end`.
const std::uint8_t* find_zero_pair(const std::uint8_t* p, const std::uint8_t* end);
// The forms of that search this processor can run, widest first; find_zero_pair uses the
// first.
using ZeroPairScan = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* end);
std::vector<ZeroPairScan> zero_pair_scans();
// Whether a NAL header is that of a slice (type 1 or 5).
bool is_slice(std::uint8_t nal_header);
// The zero bytes (0 to 2) that end `b`.
int trailing_zeros(ByteView b);
// Where escape_region puts its 03s in [p, end) after `zeros` zero bytes: before the bytes
// at the offsets (from `base`) appended to `at`, and at `end` for the final one.
void collect_escapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                     std::vector<std::size_t>& at);
// The same for a region that is written piece by piece: each piece is scanned as soon as
// it is written (the zeros that end one piece carry into the next), and `finish` adds the
// final 03 at the region's end. The offsets come out as collect_escapes gives them for the
// whole region.
class EscapeScan {
 public:
  explicit EscapeScan(int preceding_zeros) : zeros_(preceding_zeros) {}
  void scan(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, std::vector<std::size_t>& at);
  // `end` is one past the region's last byte.
  void finish(const std::uint8_t* base, const std::uint8_t* end, std::vector<std::size_t>& at) const;

 private:
  int zeros_;
  bool any_ = false;
};
// Inserts a 03 before each offset of `at` (ascending) in the first `size` bytes of `out`,
// which has room for them.
void insert_escapes(std::uint8_t* out, std::size_t size, const std::vector<std::size_t>& at);
// The emulation-prevention bytes of the escaped region [p, end) after `zeros` zero bytes:
// their offsets from `base` are appended to `drops` (the final 03 included). False when
// the region is not one that escape_region writes.
bool collect_unescapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                       std::vector<std::size_t>& drops);

// ---- reading an encrypted frame in one walk ---------------------------------------------

// One NAL unit of an encrypted H.264 frame: its clear part (all of it but for slices) and,
// for a slice, its emulation-prevention bytes (a range of the drops list, offsets in the
// frame) and the length of its encrypted region without them.
struct EscapedNal {
  NalUnit unit;
  std::size_t clear = 0;
  bool slice = false;
  std::size_t drops_begin = 0, drops_end = 0;
  std::size_t raw_length = 0;
  std::size_t region_begin() const { return unit.payload + clear; }
};
enum class WalkFault : std::uint8_t { None, SliceHeader, NoSlice, Escaping };
// Splits `frame` into NAL units as find_nal_units does, reads each slice's clear part as
// slice_clear_length does and collects the emulation-prevention bytes of each encrypted
// region as collect_unescapes does, all in one walk over the frame. A fault says which
// rule failed first in that order (an unreadable slice header, no slice, a region that
// escape_region cannot have written).
WalkFault walk_encrypted_frame(ByteView frame, std::vector<EscapedNal>& units, std::vector<std::size_t>& drops);

// Calls `f(pointer, length)` for the pieces of [from, to) of a region's unescaped bytes:
// the region [begin, end) of `base` without the bytes at the offsets [drops, drops_end).
template <class F>
void for_raw_pieces(const std::uint8_t* base, std::size_t begin, std::size_t end, const std::size_t* drops,
                    const std::size_t* drops_end, std::size_t from, std::size_t to, F&& f) {
  std::size_t raw = 0;  // unescaped offset of `begin`
  std::size_t at = begin;
  for (const std::size_t* d = drops;; ++d) {
    const std::size_t piece_end = d == drops_end ? end : *d;
    const std::size_t n = piece_end - at;
    const std::size_t lo = from > raw ? from : raw, hi = to < raw + n ? to : raw + n;
    if (lo < hi) f(base + at + (lo - raw), hi - lo);
    raw += n;
    if (d == drops_end || raw >= to) return;
    at = piece_end + 1;
  }
}

}  // namespace vokari::media
