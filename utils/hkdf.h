#pragma once
// SHA-256 and HKDF-SHA256 (RFC 5869), the program's one implementation of each.

#include <array>
#include <cstdint>
#include <span>

#include "utils/bytes.h"

namespace vokari {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data`.
Sha256Digest sha256(ByteView data);

// SHA-256 of data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  // The digest of everything fed so far; the state then starts again empty.
  Sha256Digest finish();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

// HKDF-SHA256 extract step: the pseudorandom key.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
// HKDF-SHA256 expand step: fills `out` (at most 255 * 32 bytes) from `prk` and `info`.
// Returns false only when the length is out of range.
bool hkdf_sha256_expand(const Sha256Digest& prk, ByteView info, std::span<std::uint8_t> out);
// Both steps in one call; the same conditions.
bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

}  // namespace vokari
