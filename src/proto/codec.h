#pragma once
// The compact binary encoding of every message the program defines for itself
// (signalling messages, envelopes, room payloads).
//
// The encoding is not self-describing: a value is its parts in declared order, with no
// field names, type marks, padding or version. Integers are unsigned LEB128 varints,
// signed ones zigzag-mapped first. Where a message ends is decided by its carrier.
//
// Writing: a `Writer` appends to a caller's byte buffer and cannot fail.
// Reading: a `Reader` walks a byte view; every read returns the value or the first
// `DecodeError` and advances only past what it consumed. Bytes after a complete value
// are left unread.
//
//   Bytes out;
//   Writer w(out);
//   w.tag(1); w.raw(room_id); w.u64(time); w.signature(sig);
//
//   Reader r(bytes);
//   VOKARI_TRY(tag, r.tag(5));
//   VOKARI_TRY(room, r.raw<16>());

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/proto/types.h"
#include "utils/utf8.h"  // is_valid_utf8: texts are checked with it

namespace vokari::proto {

// The decoding failures; the numbers are the codes the protocol reports.
enum class DecodeError : std::uint8_t {
  Truncated = 4,    // the input ended inside a value
  BadVarint = 5,    // a varint longer than its type allows, or whose last byte does not fit
  BadBool = 6,      // a bool byte other than 0 or 1
  BadUtf8 = 8,      // a text that is not valid UTF-8
  BadPresence = 9,  // an optional's presence byte other than 0 or 1
  BadTag = 14,      // a variant or enumeration index beyond the last, or a 64-byte value of another length
};

constexpr int code(DecodeError e) { return static_cast<int>(e); }

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Appends values in the compact encoding to a byte buffer. Varints are always written in
// their shortest form.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void byte(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i16(std::int16_t v);
  void i32(std::int32_t v);
  // A length or element count.
  void count(std::uint64_t n) { varint(n); }
  // The index of a tagged variant or enumeration.
  void tag(std::uint32_t index) { varint(index); }
  // A fixed-size byte array: the bytes, no length.
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A byte string: length, then the bytes.
  void bytes(ByteView bytes);
  // A text: byte length, then the UTF-8 bytes. The caller hands in valid UTF-8.
  void text(std::string_view s);
  // A 64-byte value (a signature): written as a byte string of length 64.
  void signature(const Signature& sig);
  // Optional presence byte.
  void presence(bool present) { out_.push_back(present ? 1 : 0); }

  template <class T, class F>
  void optional(const std::optional<T>& v, F&& write_value) {
    presence(v.has_value());
    if (v) write_value(*this, *v);
  }

  template <class T, class F>
  void list(std::span<const T> items, F&& write_item) {
    count(items.size());
    for (const T& item : items) write_item(*this, item);
  }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& write_item) {
    list(std::span<const T>(items), std::forward<F>(write_item));
  }

  // Unsigned LEB128, shortest form.
  void varint(std::uint64_t v);

  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

// Reads values in the compact encoding from a byte view, front to back.
class Reader {
 public:
  explicit Reader(ByteView input) : data_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  // The unread rest of the input.
  ByteView rest() const { return data_.subspan(pos_); }

  Decoded<std::uint8_t> byte();
  Decoded<bool> boolean();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::int16_t> i16();
  Decoded<std::int32_t> i32();
  // A length or element count (a u64 varint).
  Decoded<std::uint64_t> count() { return u64(); }
  // A variant or enumeration index; `last` is the highest index the type has.
  Decoded<std::uint32_t> tag(std::uint32_t last);
  // A fixed-size byte array of N bytes.
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> raw() {
    if (remaining() < N) return std::unexpected(DecodeError::Truncated);
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = data_[pos_ + i];
    pos_ += N;
    return out;
  }
  Decoded<Bytes> bytes();
  // The same without a copy: a view into the input.
  Decoded<ByteView> bytes_view();
  Decoded<std::string> text();
  Decoded<Signature> signature();
  // An optional's presence byte: false when absent, true when the value follows.
  Decoded<bool> presence();

  // A list: count, then `count` elements read by `read_item(Reader&) -> Decoded<T>`.
  // Storage is reserved ahead only when the count does not exceed the unread bytes, and
  // then for at most `max_reserve` elements; a count the input cannot back ends in an
  // error when the input runs out.
  template <class T, class F>
  Decoded<std::vector<T>> list(F&& read_item, std::size_t max_reserve = kDefaultReserve / sizeof(T)) {
    auto n = count();
    if (!n) return std::unexpected(n.error());
    std::vector<T> out;
    if (*n <= remaining()) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, max_reserve)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      Decoded<T> item = read_item(*this);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }

  template <class T, class F>
  Decoded<std::optional<T>> optional(F&& read_value) {
    auto present = presence();
    if (!present) return std::unexpected(present.error());
    Decoded<std::optional<T>> out(std::in_place);
    if (!*present) return out;
    Decoded<T> v = read_value(*this);
    if (!v) return std::unexpected(v.error());
    out->emplace(std::move(*v));
    return out;
  }

  // Reserve limit of lists, in bytes of element storage.
  static constexpr std::size_t kDefaultReserve = 1u << 20;

 private:
  // Reads a varint of at most `max_bytes` bytes whose last permitted byte may hold at
  // most `last_max`.
  Decoded<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max);

  ByteView data_;
  std::size_t pos_ = 0;
};

// One varint of up to 10 bytes as a u64 (the form of every length, count and u64 field).
Decoded<std::uint64_t> read_varint(Reader& r);

}  // namespace vokari::proto

// Reads `expr` (a Decoded<T>) into a new variable `name`, or returns its error from the
// enclosing function (which returns some Decoded<U> or std::expected<U, DecodeError>).
#define VOKARI_TRY(name, expr)                                                 \
  auto name##_vokari_try_ = (expr);                                            \
  if (!name##_vokari_try_) return std::unexpected(name##_vokari_try_.error()); \
  auto name = std::move(*name##_vokari_try_)
