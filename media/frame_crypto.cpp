#include "media/frame_crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/fault.h"

namespace vokari::media {

EncryptionAlgorithm encryption_algorithm_from_code(int code) {
  return code == 1 ? EncryptionAlgorithm::AesCbc : EncryptionAlgorithm::AesGcm;
}

std::string_view to_string(FrameCryptionState state) {
  switch (state) {
    case FrameCryptionState::New: return "New";
    case FrameCryptionState::Ok: return "Ok";
    case FrameCryptionState::EncryptionFailed: return "EncryptionFailed";
    case FrameCryptionState::DecryptionFailed: return "DecryptionFailed";
    case FrameCryptionState::MissingKey: return "MissingKey";
    case FrameCryptionState::KeyRatcheted: return "KeyRatcheted";
    case FrameCryptionState::InternalError: return "InternalError";
  }
  return "?";
}

KeyProviderOptions default_key_provider_options() {
  KeyProviderOptions o;
  o.ratchet_salt.assign(kDefaultRatchetSalt.begin(), kDefaultRatchetSalt.end());
  o.ratchet_window_size = 16;
  o.failure_tolerance = -1;
  o.key_ring_size = 16;
  o.discard_frame_when_cryptor_not_ready = false;
  return o;
}

// ---- primitives -------------------------------------------------------------------------

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == out.size()) return;
  if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
    std::size_t n = std::fread(out.data() + done, 1, out.size() - done, f);
    std::fclose(f);
    if (n == out.size() - done) return;
  }
  fault_stop("no secure random source");
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  Bytes out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fault_stop("HKDF not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) fault_stop("HKDF not available");
  char digest[] = "SHA256";
  // OpenSSL refuses an empty key; HKDF treats an empty one like any other, but a slot never
  // holds one (set_shared_key refuses it).
  static const std::uint8_t kZero = 0;
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? &kZero : ikm.data()),
      ikm.empty() ? 1 : ikm.size());
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<std::uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) {
    EVP_KDF_CTX_free(ctx);
    fault_stop("HKDF derivation failed");
  }
  EVP_KDF_CTX_free(ctx);
  return out;
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool gcm_seal(const AesKey& key, ByteView iv, ByteView aad, ByteView plaintext, Bytes& out) {
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    return false;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()) != 1) return false;
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  std::size_t base = out.size();
  out.resize(base + plaintext.size() + kTagLength);
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, out.data() + base, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1)
    return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + base + plaintext.size(), &fin) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLength,
                          out.data() + base + plaintext.size()) != 1)
    return false;
  return true;
}

bool gcm_open(const AesKey& key, ByteView iv, ByteView aad, ByteView sealed, Bytes& out) {
  if (sealed.size() < kTagLength) return false;
  std::size_t ct_len = sealed.size() - kTagLength;
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    return false;
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()) != 1) return false;
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  std::size_t base = out.size();
  out.resize(base + ct_len);
  if (ct_len > 0 && EVP_DecryptUpdate(c.ctx, out.data() + base, &len, sealed.data(),
                                      static_cast<int>(ct_len)) != 1) {
    out.resize(base);
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLength,
                          const_cast<std::uint8_t*>(sealed.data() + ct_len)) != 1) {
    out.resize(base);
    return false;
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + base + ct_len, &fin) != 1) {
    // Never hand out unauthenticated plaintext.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(base), out.end(), 0);
    out.resize(base);
    return false;
  }
  return true;
}

// ---- key ring ---------------------------------------------------------------------------

namespace {
int clamp_ring_size(std::int32_t size) {
  if (size < 1) return 1;
  if (size > kMaxKeyRingSize) return kMaxKeyRingSize;
  return size;
}
}  // namespace

KeyRing::KeyRing(KeyProviderOptions options)
    : options_(std::move(options)), ring_size_(clamp_ring_size(options_.key_ring_size)) {
  slots_.resize(static_cast<std::size_t>(ring_size_));
}

AesKey KeyRing::derive_aes_key(ByteView material, ByteView salt) {
  Bytes k = hkdf_sha256(material, salt, kFrameKeyLabel, 32);
  AesKey key;
  std::copy(k.begin(), k.end(), key.begin());
  std::fill(k.begin(), k.end(), 0);
  return key;
}

Bytes KeyRing::ratchet_material(ByteView material, ByteView salt) {
  return hkdf_sha256(material, salt, kRatchetLabel, 32);
}

bool KeyRing::set_shared_key(std::int32_t index, ByteView key) {
  if (index < 0 || index >= ring_size_ || key.empty()) return false;
  SlotKey k;
  k.material.assign(key.begin(), key.end());
  k.aes_key = derive_aes_key(key, options_.ratchet_salt);
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  k.generation = next_generation_++;
  slot.key = std::move(k);
  slot.failures = 0;
  slot.disabled = false;
  current_index_ = index;
  return true;
}

std::optional<Bytes> KeyRing::ratchet_shared_key(std::int32_t index) {
  if (index < 0 || index >= ring_size_) return std::nullopt;
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot.key) return std::nullopt;
  SlotKey k;
  k.material = ratchet_material(slot.key->material, options_.ratchet_salt);
  k.aes_key = derive_aes_key(k.material, options_.ratchet_salt);
  k.generation = next_generation_++;
  slot.key = std::move(k);
  slot.failures = 0;
  slot.disabled = false;
  return slot.key->material;
}

std::optional<Bytes> KeyRing::export_shared_key(std::int32_t index) const {
  if (index < 0 || index >= ring_size_) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot.key) return std::nullopt;
  return slot.key->material;
}

std::int32_t KeyRing::current_key_index() const {
  std::lock_guard lock(mutex_);
  return current_index_;
}

void KeyRing::set_sif_trailer(ByteView trailer) {
  std::lock_guard lock(mutex_);
  sif_trailer_.assign(trailer.begin(), trailer.end());
}

Bytes KeyRing::sif_trailer() const {
  std::lock_guard lock(mutex_);
  return sif_trailer_;
}

bool KeyRing::has_sif_trailer(ByteView frame) const {
  std::lock_guard lock(mutex_);
  if (sif_trailer_.empty() || frame.size() < sif_trailer_.size()) return false;
  return std::equal(sif_trailer_.begin(), sif_trailer_.end(),
                    frame.end() - static_cast<std::ptrdiff_t>(sif_trailer_.size()));
}

std::optional<SlotKey> KeyRing::key(std::uint32_t index) const {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[index];
  if (!slot.key || slot.disabled) return std::nullopt;
  return slot.key;
}

std::expected<void, OpenOutcome> KeyRing::seal_to(std::uint32_t index, ByteView iv, ByteView aad,
                                                  ByteView plaintext, Bytes& out) const {
  if (index >= static_cast<std::uint32_t>(ring_size_))
    return std::unexpected(OpenOutcome::UnknownKeyIndex);
  std::optional<SlotKey> k = key(index);
  if (!k) return std::unexpected(OpenOutcome::MissingKey);
  out.reserve(out.size() + plaintext.size() + kFrameTrailerLength);
  if (!gcm_seal(k->aes_key, iv, aad, plaintext, out)) return std::unexpected(OpenOutcome::Failed);
  return {};
}

std::expected<Bytes, OpenOutcome> KeyRing::seal(std::uint32_t index, ByteView iv, ByteView aad,
                                                ByteView plaintext) const {
  Bytes out;
  if (auto r = seal_to(index, iv, aad, plaintext, out); !r) return std::unexpected(r.error());
  return out;
}

OpenResult KeyRing::open(std::uint32_t index, ByteView iv, ByteView aad, ByteView sealed) {
  OpenResult result;
  if (index >= static_cast<std::uint32_t>(ring_size_)) {
    result.outcome = OpenOutcome::UnknownKeyIndex;
    return result;
  }
  std::optional<SlotKey> k = key(index);
  if (!k) {
    result.outcome = OpenOutcome::MissingKey;
    return result;
  }
  if (gcm_open(k->aes_key, iv, aad, sealed, result.plaintext)) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    if (slot.key && slot.key->generation == k->generation) slot.failures = 0;
    result.outcome = OpenOutcome::Ok;
    return result;
  }
  // The sender may have ratcheted: try the next keys of the chain within the window.
  Bytes material = k->material;
  for (int step = 0; step < options_.ratchet_window_size; ++step) {
    material = ratchet_material(material, options_.ratchet_salt);
    AesKey candidate = derive_aes_key(material, options_.ratchet_salt);
    if (gcm_open(candidate, iv, aad, sealed, result.plaintext)) {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[index];
      if (slot.key && slot.key->generation == k->generation) {
        SlotKey adopted;
        adopted.material = std::move(material);
        adopted.aes_key = candidate;
        adopted.generation = next_generation_++;
        slot.key = std::move(adopted);
        slot.failures = 0;
        slot.disabled = false;
      }
      result.outcome = OpenOutcome::Ratcheted;
      return result;
    }
  }
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[index];
  if (slot.key && slot.key->generation == k->generation) {
    ++slot.failures;
    if (options_.failure_tolerance >= 0 && slot.failures > options_.failure_tolerance)
      slot.disabled = true;
  }
  result.outcome = OpenOutcome::Failed;
  return result;
}

// ---- frame layout -----------------------------------------------------------------------

std::string_view to_string(LayoutError error) {
  switch (error) {
    case LayoutError::ShortFrame: return "frame too short";
    case LayoutError::BadIvLength: return "IV length is not 12";
    case LayoutError::UnknownKeyIndex: return "unknown key index";
  }
  return "?";
}

std::expected<ParsedTail, LayoutError> parse_frame_tail(ByteView frame, int ring_size) {
  if (frame.size() < kFrameTrailerLength) return std::unexpected(LayoutError::ShortFrame);
  const std::size_t n = frame.size();
  if (frame[n - 2] != kIvLength) return std::unexpected(LayoutError::BadIvLength);
  const std::uint8_t key_index = frame[n - 1];
  if (key_index >= ring_size) return std::unexpected(LayoutError::UnknownKeyIndex);
  ParsedTail t;
  t.tail.iv = frame.subspan(n - 2 - kIvLength, kIvLength);
  t.tail.key_index = key_index;
  t.sealed_end = n - 2 - kIvLength;
  return t;
}

std::expected<ParsedFrame, LayoutError> parse_frame_layout(ByteView frame, std::size_t header_length,
                                                           int ring_size) {
  auto tail = parse_frame_tail(frame, ring_size);
  if (!tail) return std::unexpected(tail.error());
  const std::size_t header = std::min(header_length, frame.size() - kFrameTrailerLength);
  ParsedFrame p;
  p.header = frame.first(header);
  p.sealed = frame.subspan(header, tail->sealed_end - header);
  p.tail = tail->tail;
  return p;
}

void write_frame_tail(Bytes& out, ByteView iv, std::uint8_t key_index) {
  out.insert(out.end(), iv.begin(), iv.end());
  out.push_back(static_cast<std::uint8_t>(iv.size()));
  out.push_back(key_index);
}

// ---- codecs -----------------------------------------------------------------------------

FrameCodec frame_codec_from_name(std::string_view name, bool audio) {
  if (audio) return FrameCodec::Audio;
  auto eq = [&](std::string_view other) {
    return name.size() == other.size() &&
           std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (eq("VP8")) return FrameCodec::Vp8;
  if (eq("VP9")) return FrameCodec::Vp9;
  if (eq("H264")) return FrameCodec::H264;
  if (eq("AV1") || eq("AV1X")) return FrameCodec::Av1;
  return FrameCodec::OtherVideo;
}

bool looks_like_annex_b(ByteView f) {
  if (f.size() >= 3 && f[0] == 0 && f[1] == 0 && f[2] == 1) return true;
  return f.size() >= 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1;
}

std::size_t clear_header_length(FrameCodec codec, ByteView frame) {
  std::size_t n = 0;
  switch (codec) {
    case FrameCodec::Audio: n = 1; break;
    case FrameCodec::Vp8:
    case FrameCodec::OtherVideo:
      // Bit 0 of the first byte is 0 on a key frame; the key frame's first 10 bytes hold
      // the frame tag, start code and picture size that the depacketizer reads.
      n = frame.empty() ? 0 : ((frame[0] & 0x01) == 0 ? 10 : 3);
      break;
    case FrameCodec::Vp9:
    case FrameCodec::Av1:
    case FrameCodec::H264: n = 0; break;
  }
  return std::min(n, frame.size());
}

// ---- H.264 ------------------------------------------------------------------------------

std::vector<NalUnit> find_nal_units(ByteView b) {
  std::vector<NalUnit> units;
  if (b.size() < 3) return units;
  const std::size_t end = b.size() - 3;
  for (std::size_t i = 0; i < end;) {
    if (b[i + 2] > 1) {
      i += 3;
    } else if (b[i + 2] == 1) {
      if (b[i + 1] == 0 && b[i] == 0) {
        NalUnit u{i, i + 3, 0};
        if (u.start_code > 0 && b[u.start_code - 1] == 0) --u.start_code;
        if (!units.empty()) units.back().end = u.start_code;
        units.push_back(u);
      }
      i += 3;
    } else {
      ++i;
    }
  }
  if (!units.empty()) units.back().end = b.size();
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

bool is_slice(std::uint8_t nal_header) {
  const int type = nal_header & 0x1f;
  return type == 1 || type == 5;
}

int trailing_zeros(ByteView b) {
  int n = 0;
  for (auto it = b.rbegin(); it != b.rend() && *it == 0 && n < 2; ++it) ++n;
  return n;
}

void put_u32(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

FrameCryptError err(FrameCryptionState state, std::string reason) {
  return FrameCryptError{state, std::move(reason)};
}

FrameCryptError from_outcome(OpenOutcome o, bool encrypting) {
  switch (o) {
    case OpenOutcome::MissingKey: return err(FrameCryptionState::MissingKey, "no key");
    case OpenOutcome::UnknownKeyIndex:
      return err(encrypting ? FrameCryptionState::EncryptionFailed
                            : FrameCryptionState::DecryptionFailed,
                 std::string(to_string(LayoutError::UnknownKeyIndex)));
    default:
      return encrypting ? err(FrameCryptionState::EncryptionFailed, "encryption failed")
                        : err(FrameCryptionState::DecryptionFailed, "authentication failed");
  }
}

FrameCryptError from_layout(LayoutError e) {
  return err(FrameCryptionState::DecryptionFailed, std::string(to_string(e)));
}

}  // namespace

std::optional<std::size_t> slice_clear_length(ByteView nal) {
  if (nal.size() < 2 || !is_slice(nal[0])) return std::nullopt;
  RbspReader r(nal, 1);
  if (!r.ue() || !r.ue()) return std::nullopt;  // first_mb_in_slice, slice_type
  auto pps = r.ue();                           // pic_parameter_set_id
  if (!pps || *pps > 255) return std::nullopt;
  return r.consumed_end();
}

namespace {

// Runs the escaping state machine over `raw`, skipping zero-free stretches with memchr;
// `emit(chunk_begin, chunk_end)` copies raw bytes, `emit_epb()` writes one 03.
template <class Copy, class Epb>
void escape_walk(ByteView raw, int zeros, Copy&& copy, Epb&& epb) {
  const std::uint8_t* p = raw.data();
  const std::uint8_t* const end = p + raw.size();
  while (p < end) {
    if (zeros == 0) {
      // Nothing to escape before the next zero byte.
      const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      const std::uint8_t* stop = z ? static_cast<const std::uint8_t*>(z) : end;
      copy(p, stop);
      p = stop;
      if (p == end) break;
    }
    const std::uint8_t b = *p;
    if (zeros >= 2 && b <= 3) {
      epb();
      zeros = 0;
    }
    copy(p, p + 1);
    ++p;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (!raw.empty() && (raw.back() == 0 || raw.back() == 3)) epb();
}

}  // namespace

void escape_region(Bytes& out, ByteView raw, int zeros) {
  std::size_t size = 0;
  escape_walk(
      raw, zeros, [&](const std::uint8_t* a, const std::uint8_t* b) { size += static_cast<std::size_t>(b - a); },
      [&] { ++size; });
  const std::size_t base = out.size();
  out.resize(base + size);
  std::uint8_t* w = out.data() + base;
  escape_walk(
      raw, zeros,
      [&](const std::uint8_t* a, const std::uint8_t* b) {
        std::memcpy(w, a, static_cast<std::size_t>(b - a));
        w += b - a;
      },
      [&] { *w++ = 3; });
}

std::optional<Bytes> unescape_region(ByteView escaped, int zeros) {
  Bytes out;
  if (escaped.empty()) return out;
  const bool appended = escaped.back() == 3;
  if (appended) escaped = escaped.first(escaped.size() - 1);
  out.resize(escaped.size());
  std::uint8_t* w = out.data();
  const std::uint8_t* p = escaped.data();
  const std::uint8_t* const end = p + escaped.size();
  while (p < end) {
    if (zeros == 0) {
      const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      const std::uint8_t* stop = z ? static_cast<const std::uint8_t*>(z) : end;
      std::memcpy(w, p, static_cast<std::size_t>(stop - p));
      w += stop - p;
      p = stop;
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    if (zeros >= 2) {
      if (b == 3) {
        // An emulation-prevention byte always protects a following byte up to 03.
        if (p >= end || *p > 3) return std::nullopt;
        zeros = 0;
        continue;
      }
      if (b <= 2) return std::nullopt;  // a start-code pattern inside the region
    }
    *w++ = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  // The writer appends the final 03 exactly when the region ends in 00 or 03.
  const bool must_append = !out.empty() && (out.back() == 0 || out.back() == 3);
  if (appended != must_append || (appended && out.empty())) return std::nullopt;
  return out;
}

// ---- frame encryption -------------------------------------------------------------------

IvSequence::IvSequence() {
  fill_random(prefix_);
  std::array<std::uint8_t, 4> start{};
  fill_random(start);
  counter_.store((std::uint64_t{start[0]} << 24) | (std::uint64_t{start[1]} << 16) |
                 (std::uint64_t{start[2]} << 8) | std::uint64_t{start[3]});
}

std::array<std::uint8_t, kIvLength> IvSequence::next() {
  std::array<std::uint8_t, kIvLength> iv{};
  std::copy(prefix_.begin(), prefix_.end(), iv.begin());
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return iv;
}

std::expected<Bytes, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs,
                                                    FrameCodec codec, std::uint8_t key_index,
                                                    ByteView frame) {
  if (codec != FrameCodec::Audio && (codec == FrameCodec::H264 || looks_like_annex_b(frame)))
    return encrypt_h264_frame(keys, ivs, key_index, frame);
  const std::size_t header = clear_header_length(codec, frame);
  const auto iv = ivs.next();
  auto sealed = keys.seal(key_index, iv, frame.first(header), frame.subspan(header));
  if (!sealed) return std::unexpected(from_outcome(sealed.error(), true));
  Bytes out;
  out.reserve(frame.size() + kFrameTrailerLength);
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header));
  out.insert(out.end(), sealed->begin(), sealed->end());
  write_frame_tail(out, iv, key_index);
  return out;
}

std::expected<DecryptedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec,
                                                             ByteView frame) {
  if (codec != FrameCodec::Audio && (codec == FrameCodec::H264 || looks_like_annex_b(frame)))
    return decrypt_h264_frame(keys, frame);
  auto parsed = parse_frame_layout(frame, clear_header_length(codec, frame), keys.ring_size());
  if (!parsed) return std::unexpected(from_layout(parsed.error()));
  OpenResult r = keys.open(parsed->tail.key_index, parsed->tail.iv, parsed->header, parsed->sealed);
  if (r.outcome != OpenOutcome::Ok && r.outcome != OpenOutcome::Ratcheted)
    return std::unexpected(from_outcome(r.outcome, false));
  DecryptedFrame out;
  out.ratcheted = r.outcome == OpenOutcome::Ratcheted;
  out.data.reserve(parsed->header.size() + r.plaintext.size());
  out.data.insert(out.data.end(), parsed->header.begin(), parsed->header.end());
  out.data.insert(out.data.end(), r.plaintext.begin(), r.plaintext.end());
  return out;
}

namespace {

// One NAL unit of an H.264 frame with the length of its clear part.
struct NalPlan {
  NalUnit unit;
  std::size_t clear = 0;  // bytes of the NAL unit (from its header) that stay clear
  bool slice = false;
};

std::optional<std::vector<NalPlan>> plan_nal_units(ByteView frame) {
  std::vector<NalPlan> plan;
  for (const NalUnit& u : find_nal_units(frame)) {
    NalPlan p{u, u.end - u.payload, false};
    ByteView nal = frame.subspan(u.payload, u.end - u.payload);
    if (!nal.empty() && is_slice(nal[0])) {
      auto clear = slice_clear_length(nal);
      if (!clear) return std::nullopt;
      p.clear = *clear;
      p.slice = true;
    }
    plan.push_back(p);
  }
  return plan;
}

}  // namespace

std::expected<Bytes, FrameCryptError> encrypt_h264_frame(const KeyRing& keys, IvSequence& ivs,
                                                         std::uint8_t key_index, ByteView frame) {
  auto plan = plan_nal_units(frame);
  if (!plan) return std::unexpected(err(FrameCryptionState::EncryptionFailed, "unreadable slice header"));
  const auto last_slice = std::find_if(plan->rbegin(), plan->rend(), [](const NalPlan& p) { return p.slice; });
  if (last_slice == plan->rend())
    return std::unexpected(err(FrameCryptionState::EncryptionFailed, "no slice in the frame"));

  // Scratch buffers of this thread: large frames would otherwise pay for fresh pages on
  // every call.
  thread_local Bytes aad;
  thread_local Bytes plaintext;
  thread_local Bytes sealed;
  aad.clear();
  plaintext.clear();
  sealed.clear();
  for (const NalPlan& p : *plan) {
    ByteView nal = frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
    put_u32(aad, p.clear);
    put_u32(aad, nal.size() - p.clear);
    aad.insert(aad.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(p.clear));
    if (p.slice) plaintext.insert(plaintext.end(), nal.begin() + static_cast<std::ptrdiff_t>(p.clear), nal.end());
  }
  const auto iv = ivs.next();
  if (auto sealed_ok = keys.seal_to(key_index, iv, aad, plaintext, sealed); !sealed_ok)
    return std::unexpected(from_outcome(sealed_ok.error(), true));
  write_frame_tail(sealed, iv, key_index);

  Bytes out;
  out.reserve(frame.size() + kFrameTrailerLength + 64);
  std::size_t ct = 0;
  const NalPlan* last = &*last_slice;
  for (const NalPlan& p : *plan) {
    ByteView nal = frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(p.unit.start_code),
               frame.begin() + static_cast<std::ptrdiff_t>(p.unit.payload));
    ByteView clear = nal.first(p.clear);
    out.insert(out.end(), clear.begin(), clear.end());
    if (!p.slice) continue;
    std::size_t len = nal.size() - p.clear;
    if (&p == last) len = sealed.size() - ct;  // the rest: ciphertext, tag and tail
    escape_region(out, ByteView(sealed).subspan(ct, len), trailing_zeros(clear));
    ct += len;
  }
  return out;
}

std::expected<DecryptedFrame, FrameCryptError> decrypt_h264_frame(KeyRing& keys, ByteView frame) {
  auto plan = plan_nal_units(frame);
  if (!plan) return std::unexpected(err(FrameCryptionState::DecryptionFailed, "unreadable slice header"));
  const auto last_slice = std::find_if(plan->rbegin(), plan->rend(), [](const NalPlan& p) { return p.slice; });
  if (last_slice == plan->rend())
    return std::unexpected(err(FrameCryptionState::DecryptionFailed, "no slice in the frame"));

  // Unescape every encrypted region; the last one ends with tag and tail.
  thread_local Bytes sealed;
  thread_local Bytes aad;
  sealed.clear();
  aad.clear();
  std::vector<std::size_t> lengths;
  for (const NalPlan& p : *plan) {
    if (!p.slice) continue;
    ByteView nal = frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
    auto raw = unescape_region(nal.subspan(p.clear), trailing_zeros(nal.first(p.clear)));
    if (!raw) return std::unexpected(err(FrameCryptionState::DecryptionFailed, "bad escaping"));
    lengths.push_back(raw->size());
    sealed.insert(sealed.end(), raw->begin(), raw->end());
  }
  // Tag and tail lie wholly in the last region.
  if (lengths.back() < kFrameTrailerLength) return std::unexpected(from_layout(LayoutError::ShortFrame));
  auto tail = parse_frame_tail(sealed, keys.ring_size());
  if (!tail) return std::unexpected(from_layout(tail.error()));
  lengths.back() -= kFrameTrailerLength;  // the last region's plaintext length

  std::size_t i = 0;
  for (const NalPlan& p : *plan) {
    ByteView nal = frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
    put_u32(aad, p.clear);
    put_u32(aad, p.slice ? lengths[i++] : 0);
    aad.insert(aad.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(p.clear));
  }
  ByteView sealed_view = ByteView(sealed).first(tail->sealed_end);
  OpenResult r = keys.open(tail->tail.key_index, tail->tail.iv, aad, sealed_view);
  if (r.outcome != OpenOutcome::Ok && r.outcome != OpenOutcome::Ratcheted)
    return std::unexpected(from_outcome(r.outcome, false));

  DecryptedFrame out;
  out.ratcheted = r.outcome == OpenOutcome::Ratcheted;
  out.data.reserve(frame.size());
  std::size_t pt = 0;
  i = 0;
  for (const NalPlan& p : *plan) {
    ByteView nal = frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
    out.data.insert(out.data.end(), frame.begin() + static_cast<std::ptrdiff_t>(p.unit.start_code),
                    frame.begin() + static_cast<std::ptrdiff_t>(p.unit.payload));
    out.data.insert(out.data.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(p.clear));
    if (!p.slice) continue;
    std::size_t len = lengths[i++];
    out.data.insert(out.data.end(), r.plaintext.begin() + static_cast<std::ptrdiff_t>(pt),
                    r.plaintext.begin() + static_cast<std::ptrdiff_t>(pt + len));
    pt += len;
  }
  return out;
}

// ---- data packets -----------------------------------------------------------------------

DataPacketCipher::DataPacketCipher(EncryptionAlgorithm algorithm, std::shared_ptr<KeyRing> keys)
    : algorithm_(algorithm), keys_(std::move(keys)) {}

std::expected<EncryptedPayload, std::string> DataPacketCipher::encrypt(std::string_view,
                                                                       std::uint32_t key_index,
                                                                       ByteView payload) {
  EncryptedPayload out;
  out.iv.resize(kIvLength);
  fill_random(out.iv);
  out.key_index = key_index;
  auto sealed = keys_->seal(key_index, out.iv, {}, payload);
  if (!sealed) {
    switch (sealed.error()) {
      case OpenOutcome::UnknownKeyIndex:
        return std::unexpected("Encryption failed: unknown key index " + std::to_string(key_index));
      case OpenOutcome::MissingKey:
        return std::unexpected("Encryption failed: no key at index " + std::to_string(key_index));
      default:
        return std::unexpected(std::string("Encryption failed: cipher error"));
    }
  }
  out.data = std::move(*sealed);
  return out;
}

std::expected<Bytes, std::string> DataPacketCipher::decrypt(std::string_view,
                                                            const EncryptedPayload& payload) {
  if (payload.iv.size() != kIvLength)
    return std::unexpected(
        "Decryption failed: IV length " + std::to_string(payload.iv.size()) + ", expected 12");
  OpenResult r = keys_->open(payload.key_index, payload.iv, {}, payload.data);
  switch (r.outcome) {
    case OpenOutcome::Ok:
    case OpenOutcome::Ratcheted: return std::move(r.plaintext);
    case OpenOutcome::UnknownKeyIndex:
      return std::unexpected("Decryption failed: unknown key index " + std::to_string(payload.key_index));
    case OpenOutcome::MissingKey:
      return std::unexpected("Decryption failed: no key at index " + std::to_string(payload.key_index));
    case OpenOutcome::Failed: break;
  }
  return std::unexpected(std::string("Decryption failed: authentication failed"));
}

std::expected<DataTrackEncryptedFrame, std::string> data_track_frame_from_payload(
    EncryptedPayload payload) {
  if (payload.iv.size() != kIvLength)
    return std::unexpected("unexpected IV length: " + std::to_string(payload.iv.size()));
  if (payload.key_index > 255)
    return std::unexpected(
        std::string("key index out of range: out of range integral type conversion attempted"));
  DataTrackEncryptedFrame f;
  f.payload = std::move(payload.data);
  std::copy(payload.iv.begin(), payload.iv.end(), f.iv.begin());
  f.key_index = static_cast<std::uint8_t>(payload.key_index);
  return f;
}

}  // namespace vokari::media
