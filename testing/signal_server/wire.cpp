/*
 * Decodes client messages from bytes and encodes server messages to bytes for the test signalling
 * server. read_client walks the input with an In cursor, picks the message by its leading varint
 * tag, and turns a Fail thrown anywhere below it into a DecodeFailure, so no Fail reaches the
 * caller. write_server does the reverse with an Out buffer, using the variant's index as the tag.
 * Integers are little-endian base-128 varints, and variable-length fields carry their length in
 * front.
 */
#include "testing/signal_server/wire.h"

#include <type_traits>

namespace vokari::testkit::sig {
namespace {

struct Fail {
  int code;
};

// A forward-only cursor over bytes it does not own. pos_ never passes the end, since byte and
// bytes both check before they advance.
class In {
 public:
  explicit In(std::span<const std::uint8_t> b) : b_(b) {}

  std::uint8_t byte() {
    if (pos_ >= b_.size()) throw Fail{4};
    return b_[pos_++];
  }

  // Unsigned varint of `bits` width (16, 32 or 64).
  std::uint64_t uvar(int bits) {
    // A 32-bit value takes at most (32 + 6) / 7 = 5 bytes and a 64-bit one 10. The last byte holds
    // only the bits left over: 32 - 28 = 4 bits, so last_max is 15, and for 64 bits it is 1.
    const int max_bytes = (bits + 6) / 7;
    const unsigned last_max = (1u << (bits - 7 * (max_bytes - 1))) - 1;
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      std::uint8_t c = byte();
      if (i == max_bytes - 1) {
        // This also refuses a set continuation bit in the last byte, as 0x80 is above every
        // last_max.
        if (c > last_max) throw Fail{5};
        return v | (static_cast<std::uint64_t>(c) << (7 * i));
      }
      // Low groups come first: 0xAC 0x02 gives 44, then 44 + (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) return v;
    }
    throw Fail{5};  // not reached
  }

  template <std::size_t N>
  std::array<std::uint8_t, N> raw() {
    std::array<std::uint8_t, N> a{};
    for (auto& x : a) x = byte();
    return a;
  }

  Bytes bytes() {
    std::uint64_t n = uvar(64);
    // Comparing with the bytes left, rather than adding n to pos_, cannot overflow for a huge n,
    // and it refuses a false length before anything is allocated.
    if (n > b_.size() - pos_) throw Fail{4};
    Bytes out(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }

  bool present() {
    std::uint8_t c = byte();
    if (c > 1) throw Fail{9};
    return c == 1;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

class Out {
 public:
  void uvar(std::uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low seven bits plus the continuation bit: 300 is written as 0xAC, then
      // 0x02.
      b_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    b_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(std::span<const std::uint8_t> d) {
    uvar(d.size());
    b_.insert(b_.end(), d.begin(), d.end());
  }
  void text(const std::string& s) {
    uvar(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
  }
  void ice(const std::optional<Ice>& ice) {
    if (!ice) {
      b_.push_back(0);
      return;
    }
    b_.push_back(1);
    uvar(ice->urls.size());
    for (const auto& u : ice->urls) text(u);
    text(ice->username);
    text(ice->credential);
  }
  // Moves the buffer out, so the writer is finished after this call.
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

}  // namespace

std::variant<ClientMsg, DecodeFailure> read_client(std::span<const std::uint8_t> data) {
  In in(data);
  try {
    switch (in.uvar(32)) {
      case 0: return ClientMsg{CJoin{in.raw<16>()}};
      case 1: {
        COpen o;
        o.room = in.raw<16>();
        o.key = in.raw<32>();
        o.time = in.uvar(64);
        o.signature = in.bytes();
        // Only the length is checked here; whether the signature matches is left to the caller.
        if (o.signature.size() != 64) return DecodeFailure{14};
        return ClientMsg{std::move(o)};
      }
      case 2: {
        CRelay r;
        // A presence byte of 0 leaves `to` empty, and the data follows directly.
        if (in.present()) r.to = static_cast<std::uint32_t>(in.uvar(32));
        r.data = in.bytes();
        return ClientMsg{std::move(r)};
      }
      case 3: return ClientMsg{CReserved3{}};
      case 4: return ClientMsg{CPing{}};
      case 5: {
        CAdmit a;
        a.peer = static_cast<std::uint32_t>(in.uvar(32));
        a.key = in.raw<32>();
        return ClientMsg{a};
      }
      default: return DecodeFailure{14};
    }
  } catch (const Fail& f) {
    return DecodeFailure{f.code};
  }
}

Bytes write_server(const ServerMsg& m) {
  Out out;
  // The order of types in ServerMsg is therefore part of the wire format: SWelcome is tag 0 and
  // SMediaRoom tag 7. Reordering the variant changes the protocol.
  out.uvar(m.index());
  // SPong matches no branch, because its tag is the whole message.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SWelcome>) {
          out.uvar(v.you);
          out.uvar(v.peers.size());
          for (auto p : v.peers) out.uvar(p);
          out.ice(v.ice);
        } else if constexpr (std::is_same_v<T, SPeerJoined> || std::is_same_v<T, SPeerLeft>) {
          out.uvar(v.peer);
        } else if constexpr (std::is_same_v<T, SRelayed>) {
          out.uvar(v.from);
          out.bytes(v.data);
        } else if constexpr (std::is_same_v<T, SIceUpdate>) {
          out.ice(v.ice);
        } else if constexpr (std::is_same_v<T, SError>) {
          out.uvar(v.code);
        } else if constexpr (std::is_same_v<T, SMediaRoom>) {
          out.text(v.url);
          out.text(v.token);
        }
      },
      m);
  return out.take();
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace vokari::testkit::sig
