// Ed25519 point decoding (RFC 8032 section 5.1.3) over arithmetic modulo p = 2^255 - 19.
// Neither crypto library exposes the plain decoding rule, so it is written here.
//
// Field elements are five 51-bit limbs (radix 2^51), multiplied through 128-bit products.

#include <array>
#include <cstdint>

#include "src/proto/crypto.h"

namespace vokari::proto {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = r << 8 | p[i];
  return r;
}

// The low 255 bits of 32 little-endian bytes.
Fe fe_from_bytes(const std::uint8_t* s) {
  const std::uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
  return Fe{{w0 & kMask, (w0 >> 51 | w1 << 13) & kMask, (w1 >> 38 | w2 << 26) & kMask, (w2 >> 25 | w3 << 39) & kMask,
             (w3 >> 12) & kMask}};
}

// Carries every limb below 2^51 (the top carry folds back times 19), leaving a value
// below 2^255 that is congruent to the input.
Fe carry(Fe a) {
  for (;;) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask;
    }
    const std::uint64_t top = a.v[4] >> 51;
    if (top == 0) return a;
    a.v[4] &= kMask;
    a.v[0] += 19 * top;
  }
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

// a - b for carried inputs (limbs below 2^52): adds 4p first so no limb goes negative.
Fe sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t four_p0 = 0x1FFFFFFFFFFFB4, four_pi = 0x1FFFFFFFFFFFFC;
  Fe r;
  r.v[0] = a.v[0] + four_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + four_pi - b.v[i];
  return carry(r);
}

// Carries the five 128-bit column sums of a product into limbs below 2^51 (the second
// may pass it by a few bits: still a valid input for mul, sq, add and sub).
Fe reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r{{(std::uint64_t)r0 & kMask, (std::uint64_t)r1 & kMask, (std::uint64_t)r2 & kMask, (std::uint64_t)r3 & kMask,
        (std::uint64_t)r4 & kMask}};
  const u128 top = r4 >> 51;  // below 2^64 / 19 for carried inputs
  u128 low = (u128)r.v[0] + top * 19;
  r.v[0] = (std::uint64_t)low & kMask;
  r.v[1] += (std::uint64_t)(low >> 51);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  return reduce(
      (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1,
      (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2,
      (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3,
      (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4,
      (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
          (u128)a.v[4] * b.v[0]);
}

// a^2: the products of mul with the symmetric pairs counted once, doubled.
Fe sq(const Fe& a) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, a3_19 = 19 * a3, a4_19 = 19 * a4;
  return reduce((u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19,
                (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19,
                (u128)d0 * a2 + (u128)a1 * a1 + (u128)(2 * a3) * a4_19,
                (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19, (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2);
}

// a^(2^n).
Fe sq_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

// a^(2^252 - 3) = a^((p - 5) / 8) by the usual addition chain: 250 squarings and 11
// multiplications.
Fe pow_p58(const Fe& a) {
  Fe t0 = sq(a);                    // a^2
  Fe t1 = mul(a, sq_times(t0, 2));  // a^9
  t0 = mul(t0, t1);                 // a^11
  t0 = mul(t1, sq(t0));             // a^31 = a^(2^5 - 1)
  t0 = mul(sq_times(t0, 5), t0);    // a^(2^10 - 1)
  t1 = mul(sq_times(t0, 10), t0);   // a^(2^20 - 1)
  t1 = mul(sq_times(t1, 20), t1);   // a^(2^40 - 1)
  t0 = mul(sq_times(t1, 10), t0);   // a^(2^50 - 1)
  t1 = mul(sq_times(t0, 50), t0);   // a^(2^100 - 1)
  t1 = mul(sq_times(t1, 100), t1);  // a^(2^200 - 1)
  t0 = mul(sq_times(t1, 50), t0);   // a^(2^250 - 1)
  return mul(sq_times(t0, 2), a);   // a^(2^252 - 3)
}

// a^e, with the exponent as 32 little-endian bytes.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r{{1, 0, 0, 0, 0}};
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if (e[bit / 8] >> (bit % 8) & 1) r = mul(r, a);
  }
  return r;
}

// The canonical value below p, as 32 little-endian bytes.
std::array<std::uint8_t, 32> to_bytes(Fe a) {
  a = carry(a);
  // Now below 2^255 (every limb below 2^51); subtract p once if the value reaches it:
  // value >= p exactly when value + 19 >= 2^255.
  Fe t = a;
  t.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask;
  }
  if (t.v[4] >> 51) {
    t.v[4] &= kMask;
    a = t;
  }
  std::uint64_t w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38, a.v[2] >> 26 | a.v[3] << 25,
                        a.v[3] >> 39 | a.v[4] << 12};
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

bool equal(const Fe& a, const Fe& b) { return to_bytes(a) == to_bytes(b); }
bool is_zero(const Fe& a) { return equal(a, Fe{{0, 0, 0, 0, 0}}); }

// Exponents for the constants: p - 2 (inversion), (p - 1) / 4 = 2^253 - 5 (gives sqrt(-1)
// from 2).
std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  e.fill(0xFF);
  e[0] = low;
  e[31] = high;
  return e;
}

struct Constants {
  Fe one{{1, 0, 0, 0, 0}};
  Fe d;        // -121665 / 121666
  Fe sqrt_m1;  // 2^((p-1)/4), a square root of -1
  Constants() {
    const Fe zero{{0, 0, 0, 0, 0}};
    const Fe inv = pow(Fe{{121666, 0, 0, 0, 0}}, exponent(0xEB, 0x7F));
    d = mul(sub(zero, Fe{{121665, 0, 0, 0, 0}}), inv);
    sqrt_m1 = pow(Fe{{2, 0, 0, 0, 0}}, exponent(0xFB, 0x1F));
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

}  // namespace

bool ed25519_point_decodes(const PublicKey& key) {
  const Constants& c = constants();
  // 1. y is the low 255 bits and must be below p; the top bit is the sign of x.
  const bool sign = key[31] >> 7;
  std::array<std::uint8_t, 32> y_bytes = key;
  y_bytes[31] &= 0x7F;
  // y >= p = 2^255 - 19 only when bytes 1..30 are all FF, the top byte is 7F and the
  // lowest byte is ED or more.
  bool high_all_ones = y_bytes[31] == 0x7F;
  for (int i = 1; i < 31 && high_all_ones; ++i) high_all_ones = y_bytes[i] == 0xFF;
  if (high_all_ones && y_bytes[0] >= 0xED) return false;
  const Fe y = fe_from_bytes(y_bytes.data());

  // 2. x^2 = (y^2 - 1) / (d y^2 + 1) = u / v; candidate x = u v^3 (u v^7)^((p-5)/8).
  const Fe y2 = sq(y);
  const Fe u = sub(y2, c.one);
  const Fe v = add(mul(c.d, y2), c.one);
  const Fe v3 = mul(sq(v), v);
  const Fe v7 = mul(sq(v3), v);
  Fe x = mul(mul(u, v3), pow_p58(mul(u, v7)));

  // 3. v x^2 must be u, or -u (then x times sqrt(-1)); otherwise no square root exists.
  const Fe vx2 = mul(v, sq(x));
  if (!equal(vx2, u)) {
    const Fe zero{{0, 0, 0, 0, 0}};
    if (!equal(vx2, sub(zero, u))) return false;
    x = mul(x, c.sqrt_m1);
  }
  // 4. x = 0 has no negative form.
  if (is_zero(x) && sign) return false;
  return true;
}

}  // namespace vokari::proto
