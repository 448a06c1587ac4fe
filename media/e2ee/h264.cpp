#include "media/e2ee/h264.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vokari::media {

namespace {

// The first i with p[i] == p[i + 1] == 0 (both before `end`), or `end`. Start codes and
// the patterns that need escaping all begin with two zero bytes, which are rare in
// compressed or encrypted data, so whole blocks are tested at once.
using ZeroPairScan = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*);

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

// Zero in byte i exactly when p[i] and p[i + 1] are both zero (32 bytes).
__attribute__((target("avx2"))) inline __m256i zero_pairs_avx2(const std::uint8_t* p) {
  return _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
}

__attribute__((target("avx2"))) const std::uint8_t* zero_pair_avx2(const std::uint8_t* p, const std::uint8_t* end) {
  const __m256i zero = _mm256_setzero_si256();
  // Each block reads 129 bytes: p[0..128].
  while (end - p >= 129) {
    const __m256i a = zero_pairs_avx2(p), b = zero_pairs_avx2(p + 32), c = zero_pairs_avx2(p + 64),
                  d = zero_pairs_avx2(p + 96);
    const __m256i m = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, zero)) != 0) {
      const __m256i parts[4] = {a, b, c, d};
      for (int i = 0; i < 4; ++i) {
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(parts[i], zero)));
        if (bits != 0) return p + 32 * i + __builtin_ctz(bits);
      }
    }
    p += 128;
  }
  return zero_pair_sse2(p, end);
}

ZeroPairScan choose_zero_pair_scan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? zero_pair_avx2 : zero_pair_sse2;
}

}  // namespace

const std::uint8_t* find_zero_pair(const std::uint8_t* p, const std::uint8_t* end) {
  static const ZeroPairScan scan = choose_zero_pair_scan();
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

std::optional<std::size_t> slice_clear_length(ByteView nal) {
  if (nal.size() < 2 || !is_slice(nal[0])) return std::nullopt;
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
