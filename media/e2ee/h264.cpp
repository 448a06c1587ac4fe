#include "media/e2ee/h264.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vokari::media {

namespace {

// The first i with p[i] == p[i + 1] == 0 (both before `end`), or `end`. Start codes and
// the patterns that need escaping all begin with two zero bytes, which are rare in
// compressed or encrypted data, so whole blocks are tested at once.

const std::uint8_t* zero_pair_tail(const std::uint8_t* p, const std::uint8_t* end) {
  for (; end - p >= 2; ++p)
    if (p[0] == 0 && p[1] == 0) return p;
  return end;
}

const std::uint8_t* zero_pair_sse2(const std::uint8_t* p, const std::uint8_t* end) {
  const __m128i zero = _mm_setzero_si128();
  // Each block reads 33 bytes: p[0..32).
  while (end - p >= 33) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, b), zero)) != 0) {
      const unsigned ma = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
      const unsigned mb = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)));
      const std::uint32_t m = ma | mb << 16;
      return p + __builtin_ctz(m);
    }
    p += 32;
  }
  return zero_pair_tail(p, end);
}

// Bit i set exactly when p[i] is zero (64 bytes).
__attribute__((target("avx2"))) inline std::uint64_t zero_bytes_avx2(const std::uint8_t* p) {
  const __m256i zero = _mm256_setzero_si256();
  const auto lo = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero)));
  const auto hi = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), zero)));
  return std::uint64_t{lo} | std::uint64_t{hi} << 32;
}

// Each byte is loaded once, into a mask of its zeros, and the pairs are found in the mask
// (a byte's neighbour is the next bit). The loads then stay within their blocks: reading
// every block again one byte on, as the other searches do, costs a second load per block
// and a split one at every cache line. Nothing here leaves the search through code
// without VEX encoding, which would otherwise run with the upper halves dirty.
__attribute__((target("avx2"))) const std::uint8_t* zero_pair_avx2(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* const start = p;
  std::uint64_t carry = 0;  // 1 when the byte before p is zero (p past start only)
  while (end - p >= 128) {
    const std::uint64_t m0 = zero_bytes_avx2(p), m1 = zero_bytes_avx2(p + 64);
    const std::uint64_t across = carry & m0;  // the pair p[-1], p[0]
    const std::uint64_t pairs0 = m0 & ((m0 >> 1) | (m1 << 63));
    const std::uint64_t pairs1 = m1 & (m1 >> 1);
    if ((across | pairs0 | pairs1) != 0) {
      if (across != 0) return p - 1;
      if (pairs0 != 0) return p + __builtin_ctzll(pairs0);
      return p + 64 + __builtin_ctzll(pairs1);
    }
    carry = m1 >> 63;
    p += 128;
  }
  if (end - start >= 64) {
    while (end - p >= 64) {
      const std::uint64_t m = zero_bytes_avx2(p);
      const std::uint64_t pairs = m & (m >> 1);
      if ((carry & m) != 0) return p - 1;
      if (pairs != 0) return p + __builtin_ctzll(pairs);
      carry = m >> 63;
      p += 64;
    }
    // The last 64 bytes, over some already searched: no pair lies wholly among those, so
    // the first pair of the mask is the first from p - 1 on.
    const std::uint8_t* const q = end - 64;
    const std::uint64_t m = zero_bytes_avx2(q);
    const std::uint64_t pairs = m & (m >> 1);
    return pairs != 0 ? q + __builtin_ctzll(pairs) : end;
  }
  return zero_pair_tail(p, end);
}

// Zero in byte i exactly when p[i] and p[i + 1] are both zero (64 bytes).
__attribute__((target("avx512f,avx512bw"))) inline __m512i zero_pairs_avx512(const std::uint8_t* p) {
  return _mm512_or_si512(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1));
}

__attribute__((target("avx512f,avx512bw"))) const std::uint8_t* zero_pair_avx512(const std::uint8_t* p,
                                                                                 const std::uint8_t* end) {
  // Each block reads 257 bytes: p[0..256].
  while (end - p >= 257) {
    const __m512i a = zero_pairs_avx512(p), b = zero_pairs_avx512(p + 64), c = zero_pairs_avx512(p + 128),
                  d = zero_pairs_avx512(p + 192);
    const __m512i m = _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, d));
    if (_mm512_testn_epi8_mask(m, m) != 0) {
      const __m512i parts[4] = {a, b, c, d};
      for (int i = 0; i < 4; ++i) {
        const std::uint64_t bits = _mm512_testn_epi8_mask(parts[i], parts[i]);
        if (bits != 0) return p + 64 * i + __builtin_ctzll(bits);
      }
    }
    p += 256;
  }
  while (end - p >= 65) {
    const __m512i a = zero_pairs_avx512(p);
    const std::uint64_t bits = _mm512_testn_epi8_mask(a, a);
    if (bits != 0) return p + __builtin_ctzll(bits);
    p += 64;
  }
  // The last 2 to 64 bytes at once: bytes past `end` are not read, and count as nonzero.
  if (end - p < 2) return end;  // callers may step past the end
  const auto left = static_cast<std::size_t>(end - p);
  const __m512i ones = _mm512_set1_epi8(-1);
  const __mmask64 whole = left == 64 ? ~0ull : (1ull << left) - 1;
  const __m512i a =
      _mm512_or_si512(_mm512_mask_loadu_epi8(ones, whole, p), _mm512_mask_loadu_epi8(ones, whole >> 1, p + 1));
  const std::uint64_t bits = _mm512_testn_epi8_mask(a, a);
  return bits != 0 ? p + __builtin_ctzll(bits) : end;
}

}  // namespace

std::vector<ZeroPairScan> zero_pair_scans() {
  __builtin_cpu_init();
  std::vector<ZeroPairScan> scans;
  if (__builtin_cpu_supports("avx512bw")) scans.push_back(zero_pair_avx512);
  if (__builtin_cpu_supports("avx2")) scans.push_back(zero_pair_avx2);
  scans.push_back(zero_pair_sse2);
  return scans;
}

const std::uint8_t* find_zero_pair(const std::uint8_t* p, const std::uint8_t* end) {
  static const ZeroPairScan scan = zero_pair_scans().front();
  return scan(p, end);
}

void find_nal_units(ByteView b, std::vector<NalUnit>& units) {
  units.clear();
  if (b.size() < 3) return;
  // A start code 00 00 01 counts when at least one byte follows it.
  const std::uint8_t* const base = b.data();
  const std::uint8_t* const limit = base + b.size() - 1;  // the 01 lies before this
  const std::uint8_t* p = base;
  while (true) {
    p = find_zero_pair(p, limit);
    if (p == limit) break;
    if (p[2] > 1) {
      p += 3;
    } else if (p[2] == 1) {
      const std::size_t at = static_cast<std::size_t>(p - base);
      NalUnit u{at, at + 3, 0};
      if (u.start_code > 0 && b[u.start_code - 1] == 0) --u.start_code;
      if (!units.empty()) units.back().end = u.start_code;
      units.push_back(u);
      p += 3;
    } else {
      ++p;
    }
  }
  if (!units.empty()) units.back().end = b.size();
}

std::vector<NalUnit> find_nal_units(ByteView b) {
  std::vector<NalUnit> units;
  find_nal_units(b, units);
  return units;
}

namespace {

// Reads the bits of a NAL unit's payload, skipping emulation-prevention bytes, and keeps
// the offset just past the last byte it took bits from.
class RbspReader {
 public:
  RbspReader(ByteView nal, std::size_t start) : d_(nal), pos_(start) {}

  std::optional<int> bit() {
    if (bits_ == 0 && !load()) return std::nullopt;
    --bits_;
    return (cur_ >> bits_) & 1;
  }
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto b = bit();
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < zeros; ++i) {
      auto b = bit();
      if (!b) return std::nullopt;
      value = (value << 1) | static_cast<std::uint64_t>(*b);
    }
    return static_cast<std::uint32_t>((1ull << zeros) - 1 + value);
  }
  std::size_t consumed_end() const { return consumed_end_; }

 private:
  bool load() {
    while (pos_ < d_.size()) {
      std::uint8_t b = d_[pos_++];
      if (zeros_ >= 2 && b == 3) {
        zeros_ = 0;
        continue;
      }
      zeros_ = b == 0 ? zeros_ + 1 : 0;
      cur_ = b;
      bits_ = 8;
      consumed_end_ = pos_;
      return true;
    }
    return false;
  }

  ByteView d_;
  std::size_t pos_;
  int zeros_ = 0;
  std::uint8_t cur_ = 0;
  int bits_ = 0;
  std::size_t consumed_end_ = 0;
};

}  // namespace

bool is_slice(std::uint8_t nal_header) {
  const int type = nal_header & 0x1f;
  return type == 1 || type == 5;
}

int trailing_zeros(ByteView b) {
  int n = 0;
  for (auto it = b.rbegin(); it != b.rend() && *it == 0 && n < 2; ++it) ++n;
  return n;
}

namespace {

// The three numbers when they lie in the four bytes after the NAL header and no
// emulation-prevention byte can be among those (no two zeros in a row before the fourth):
// the clear length, as RbspReader finds it. None when that does not hold.
std::optional<std::size_t> short_slice_clear_length(ByteView nal) {
  if (nal.size() < 5 || (nal[1] == 0 && nal[2] == 0) || (nal[2] == 0 && nal[3] == 0)) return std::nullopt;
  const std::uint32_t word =
      std::uint32_t{nal[1]} << 24 | std::uint32_t{nal[2]} << 16 | std::uint32_t{nal[3]} << 8 | std::uint32_t{nal[4]};
  int used = 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t rest = used < 32 ? word << used : 0;
    if (rest == 0) return std::nullopt;
    const int zeros = __builtin_clz(rest);
    if (used + 2 * zeros + 1 > 32) return std::nullopt;
    value = ((rest << zeros) >> (31 - zeros)) - 1;
    used += 2 * zeros + 1;
  }
  if (value > 255) return std::nullopt;  // pic_parameter_set_id; the full reading refuses it too
  return 1 + static_cast<std::size_t>((used + 7) / 8);
}

}  // namespace

std::optional<std::size_t> slice_clear_length(ByteView nal) {
  if (nal.size() < 2 || !is_slice(nal[0])) return std::nullopt;
  if (auto quick = short_slice_clear_length(nal)) return quick;
  RbspReader r(nal, 1);
  if (!r.ue() || !r.ue()) return std::nullopt;  // first_mb_in_slice, slice_type
  auto pps = r.ue();                            // pic_parameter_set_id
  if (!pps || *pps > 255) return std::nullopt;
  return r.consumed_end();
}

void EscapeScan::scan(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end,
                      std::vector<std::size_t>& at) {
  if (p == end) return;
  any_ = true;
  int zeros = zeros_;
  while (p < end) {
    if (zeros == 0) {
      // Nothing to escape before the next two zeros in a row.
      const std::uint8_t* const pair = find_zero_pair(p, end);
      if (pair == end) {
        // No pair in [p, end): only a last zero can carry into the next piece.
        zeros = end[-1] == 0 ? 1 : 0;
        break;
      }
      p = pair;
    }
    const std::uint8_t b = *p;
    if (zeros >= 2 && b <= 3) {
      at.push_back(static_cast<std::size_t>(p - base));
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    ++p;
  }
  zeros_ = zeros;
}

void EscapeScan::finish(const std::uint8_t* base, const std::uint8_t* end, std::vector<std::size_t>& at) const {
  if (any_ && (end[-1] == 0 || end[-1] == 3)) at.push_back(static_cast<std::size_t>(end - base));
}

void collect_escapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                     std::vector<std::size_t>& at) {
  EscapeScan scan(zeros);
  scan.scan(base, p, end, at);
  scan.finish(base, end, at);
}

bool collect_unescapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                       std::vector<std::size_t>& drops) {
  if (p == end) return true;
  const std::size_t first = drops.size();
  const bool appended = end[-1] == 3;
  const std::uint8_t* const body_end = appended ? end - 1 : end;
  const std::uint8_t* const body = p;
  while (p < body_end) {
    if (zeros == 0) {
      p = find_zero_pair(p, body_end);
      if (p == body_end) break;
    }
    const std::uint8_t b = *p++;
    if (zeros >= 2) {
      if (b == 3) {
        // An emulation-prevention byte always protects a following byte up to 03.
        if (p >= body_end || *p > 3) return false;
        drops.push_back(static_cast<std::size_t>(p - 1 - base));
        zeros = 0;
        continue;
      }
      if (b <= 2) return false;  // a start-code pattern inside the region
    }
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // The writer appends the final 03 exactly when the region ends in 00 or 03 (a dropped
  // byte is never the body's last: it protects a following one).
  const std::size_t raw = static_cast<std::size_t>(body_end - body) - (drops.size() - first);
  const bool must_append = raw > 0 && (body_end[-1] == 0 || body_end[-1] == 3);
  if (appended != must_append) return false;
  if (appended) drops.push_back(static_cast<std::size_t>(body_end - base));
  return true;
}

namespace {

// Ends `u` at `end`: checks its slice header and its region's last bytes as
// collect_unescapes does. `drops` holds the region's candidates from its walk: every 03
// that followed exactly two zeros (counting those that end the clear part) and came
// before a byte up to 03 or the end of the frame.
WalkFault close_unit(const std::uint8_t* base, EscapedNal& u, std::size_t end, std::vector<std::size_t>& drops) {
  u.unit.end = end;
  if (!u.slice) {
    u.clear = end - u.unit.payload;
    return WalkFault::None;
  }
  if (u.clear > end - u.unit.payload) return WalkFault::SliceHeader;  // read past the unit
  const std::size_t begin = u.region_begin();
  u.drops_end = drops.size();
  if (begin == end) return WalkFault::None;
  // The writer appends a final 03 exactly when the raw region ends in 00 or 03; a 03 at
  // the end is that one, never a dropped byte (a dropped byte protects a following one).
  const bool appended = base[end - 1] == 3;
  if (appended && u.drops_end > u.drops_begin && drops.back() == end - 1) drops.pop_back();
  u.drops_end = drops.size();
  const std::size_t body_end = appended ? end - 1 : end;
  // A 03 right before the appended one would protect a byte outside the body.
  if (appended && u.drops_end > u.drops_begin && drops.back() + 1 >= body_end) return WalkFault::Escaping;
  const std::size_t raw = body_end - begin - (u.drops_end - u.drops_begin);
  const bool must_append = raw > 0 && (base[body_end - 1] == 0 || base[body_end - 1] == 3);
  if (appended != must_append) return WalkFault::Escaping;
  if (appended) drops.push_back(body_end);
  u.drops_end = drops.size();
  u.raw_length = end - begin - (u.drops_end - u.drops_begin);
  return WalkFault::None;
}

}  // namespace

WalkFault walk_encrypted_frame(ByteView frame, std::vector<EscapedNal>& units, std::vector<std::size_t>& drops) {
  units.clear();
  drops.clear();
  const std::uint8_t* const base = frame.data();
  const std::size_t n = frame.size();
  WalkFault fault = WalkFault::None;  // the first escaping fault; header faults come first
  bool header_fault = false;
  auto close_last = [&](std::size_t end) {
    const WalkFault f = close_unit(base, units.back(), end, drops);
    if (f == WalkFault::SliceHeader) header_fault = true;
    if (f == WalkFault::Escaping && fault == WalkFault::None) fault = f;
  };
  // The walk visits each run of two or more zero bytes once: a run that a 01 follows is a
  // start code (as find_nal_units takes it, even as the frame's last bytes); any other run
  // inside a slice's encrypted region is checked and its 03 noted. Between runs nothing
  // matters to either.
  std::size_t at = 0;
  while (n >= 2) {
    const std::uint8_t* const pair = find_zero_pair(base + at, base + n);
    if (pair == base + n) break;
    const std::size_t p = static_cast<std::size_t>(pair - base);
    std::size_t q = p + 2;
    while (q < n && base[q] == 0) ++q;
    if (q < n && base[q] == 1) {
      // A start code: its zero before 00 00 01 belongs to it.
      const std::size_t start_code = q - p >= 3 ? q - 3 : q - 2;
      if (!units.empty()) close_last(start_code);
      EscapedNal u;
      u.unit = NalUnit{start_code, q + 1, 0};
      if (q + 1 < n && is_slice(base[q + 1])) {
        u.slice = true;
        // Read against the rest of the frame; a header that runs past its unit is
        // refused when the unit ends.
        const auto clear = slice_clear_length(frame.subspan(q + 1));
        if (clear) {
          u.clear = *clear;
        } else {
          header_fault = true;
          u.clear = n;  // no region: nothing in this unit is checked
        }
        u.drops_begin = drops.size();
      }
      units.push_back(u);
      at = q + 1;
      continue;
    }
    if (!units.empty() && units.back().slice && q < n && fault == WalkFault::None) {
      const EscapedNal& u = units.back();
      const std::size_t begin = u.region_begin();
      // Only the last two zeros of the clear part count for the region.
      if (q >= begin && u.clear != n) {
        const std::size_t zeros = q - std::max(p, begin >= 2 ? begin - 2 : 0);
        const std::uint8_t next = base[q];
        if (zeros >= 3 || next <= 2) {
          fault = WalkFault::Escaping;  // a start-code pattern inside the region
        } else if (next == 3) {
          // An emulation-prevention byte, or the final 03 when it ends the unit.
          if (q + 1 < n && base[q + 1] > 3)
            fault = WalkFault::Escaping;
          else
            drops.push_back(q);
        }
      }
    }
    if (q >= n) break;
    at = q + 1;
  }
  if (!units.empty()) close_last(n);
  if (header_fault) return WalkFault::SliceHeader;
  if (std::none_of(units.begin(), units.end(), [](const EscapedNal& u) { return u.slice; })) return WalkFault::NoSlice;
  return fault;
}

void insert_escapes(std::uint8_t* out, std::size_t size, const std::vector<std::size_t>& at) {
  std::size_t end = size;
  for (std::size_t j = at.size(); j > 0; --j) {
    const std::size_t e = at[j - 1];
    std::memmove(out + e + j, out + e, end - e);
    out[e + j - 1] = 3;
    end = e;
  }
}

void escape_region(Bytes& out, ByteView raw, int zeros) {
  thread_local std::vector<std::size_t> at;
  at.clear();
  collect_escapes(raw.data(), raw.data(), raw.data() + raw.size(), zeros, at);
  const std::size_t base = out.size();
  out.resize(base + raw.size() + at.size());
  if (!raw.empty()) std::memcpy(out.data() + base, raw.data(), raw.size());
  insert_escapes(out.data() + base, raw.size(), at);
}

std::optional<Bytes> unescape_region(ByteView escaped, int zeros) {
  thread_local std::vector<std::size_t> drops;
  drops.clear();
  const std::uint8_t* const b = escaped.data();
  if (!collect_unescapes(b, b, b + escaped.size(), zeros, drops)) return std::nullopt;
  Bytes out;
  out.reserve(escaped.size() - drops.size());
  for_raw_pieces(b, 0, escaped.size(), drops.data(), drops.data() + drops.size(), 0, escaped.size(),
                 [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

}  // namespace vokari::media
