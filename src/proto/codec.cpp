/*
 * Writes and reads the compact format around one varint routine on each side, which integers,
 * lengths and tags all pass through. Signed values are zigzag-mapped before writing and mapped
 * back after reading. Byte strings, texts and signatures are a length followed by that many bytes,
 * and the reader compares the length with the unread input before it touches them. A failed read
 * does not rewind: the position stays after whatever was already consumed, such as a length.
 */
#include "src/proto/codec.h"

namespace vokari::proto {

namespace {

// Moves the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. The arithmetic right shift yields all ones for a negative value, which flips
// the doubled bits.
template <class U, class S>
U zigzag(S v) {
  constexpr unsigned bits = sizeof(S) * 8;
  return static_cast<U>(static_cast<U>(v) << 1) ^ static_cast<U>(v >> (bits - 1));
}

// The low bit selects the mask: 3 gives 1 xor all ones, which is -2, and 2 gives 1 xor 0, which is
// 1.
template <class S, class U>
S unzigzag(U v) {
  return static_cast<S>(static_cast<U>(v >> 1) ^ static_cast<U>(-static_cast<U>(v & 1)));
}

}  // namespace

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation mark, lowest group first: 300 is
    // written as AC 02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::i16(std::int16_t v) { varint(zigzag<std::uint16_t>(v)); }
void Writer::i32(std::int32_t v) { varint(zigzag<std::uint32_t>(v)); }

void Writer::bytes(ByteView b) {
  count(b.size());
  raw(b);
}

void Writer::text(std::string_view s) {
  count(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::signature(const Signature& sig) {
  count(sig.size());
  raw(sig);
}

// Leading groups add seven bits each until a byte without the continuation bit ends the value.
// Longer spellings within the byte limit are accepted too, so 80 00 reads as 0.
Decoded<std::uint64_t> Reader::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
    const std::uint8_t b = data_[pos_++];
    if (i + 1 == max_bytes) {
      // The last permitted byte holds only the bits that still fit the width, and
      // never a continuation bit.
      if (b > last_max) return std::unexpected(DecodeError::BadVarint);
      return value | (static_cast<std::uint64_t>(b) << (7 * i));
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
}

Decoded<std::uint8_t> Reader::byte() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
  return data_[pos_++];
}

Decoded<bool> Reader::boolean() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
  const std::uint8_t b = data_[pos_++];
  if (b > 1) return std::unexpected(DecodeError::BadBool);
  return b == 1;
}

Decoded<bool> Reader::presence() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
  const std::uint8_t b = data_[pos_++];
  if (b > 1) return std::unexpected(DecodeError::BadPresence);
  return b == 1;
}

Decoded<std::uint16_t> Reader::u16() {
  // The limits follow from the width: two bytes carry 14 of 16 bits, leaving 2 for the third
  // (0x03). Likewise u32 has 4 bits left in its fifth byte (0x0F) and u64 has 1 in its tenth
  // (0x01).
  auto v = varint(3, 0x03);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Decoded<std::uint32_t> Reader::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::uint64_t> Reader::u64() { return varint(10, 0x01); }

Decoded<std::int16_t> Reader::i16() {
  auto v = u16();
  if (!v) return std::unexpected(v.error());
  return unzigzag<std::int16_t>(*v);
}

Decoded<std::int32_t> Reader::i32() {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  return unzigzag<std::int32_t>(*v);
}

Decoded<std::uint32_t> Reader::tag(std::uint32_t last) {
  auto v = u32();
  if (!v) return v;
  if (*v > last) return std::unexpected(DecodeError::BadTag);
  return v;
}

Decoded<ByteView> Reader::bytes_view() {
  auto n = count();
  if (!n) return std::unexpected(n.error());
  // A length the input cannot back fails before anything is reserved.
  if (*n > remaining()) return std::unexpected(DecodeError::Truncated);
  // Narrowing is lossless here, since the length was just found to be no larger than the unread
  // input.
  const auto len = static_cast<std::size_t>(*n);
  // The result points into the reader's input and is valid only as long as that buffer is.
  const ByteView out = data_.subspan(pos_, len);
  pos_ += len;
  return out;
}

Decoded<Bytes> Reader::bytes() {
  auto v = bytes_view();
  if (!v) return std::unexpected(v.error());
  return Bytes(v->begin(), v->end());
}

Decoded<std::string> Reader::text() {
  auto n = count();
  if (!n) return std::unexpected(n.error());
  if (*n > remaining()) return std::unexpected(DecodeError::Truncated);
  const auto len = static_cast<std::size_t>(*n);
  std::string_view body(reinterpret_cast<const char*>(data_.data()) + pos_, len);
  // The position moves only after this check, so on bad UTF-8 it stays at the start of the text's
  // body.
  if (!is_valid_utf8(body)) return std::unexpected(DecodeError::BadUtf8);
  pos_ += len;
  return std::string(body);
}

Decoded<Signature> Reader::signature() {
  auto b = bytes_view();
  if (!b) return std::unexpected(b.error());
  // The length is on the wire although it is fixed, so it must be checked before the copy into the
  // array.
  if (b->size() != 64) return std::unexpected(DecodeError::BadTag);
  Signature sig{};
  std::copy(b->begin(), b->end(), sig.begin());
  return sig;
}

Decoded<std::uint64_t> read_varint(Reader& r) { return r.u64(); }

}  // namespace vokari::proto
