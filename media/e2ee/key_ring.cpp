/*
 * Keeps numbered slots of shared media keys and runs AES-256-GCM under them through OpenSSL. A key
 * that is set or ratcheted goes through install, which gives it a new generation and clears the
 * slot's failure state, and publish then exposes that generation in an atomic. Sealing and opening
 * begin in lease, which matches the atomic against the generation noted on pooled cipher contexts
 * and locks the mutex only when no free context already carries it. An open that fails may walk
 * the ratchet window, then either adopts the key that worked or counts a failure. gcm_seal and
 * gcm_open work apart from the ring, on a key passed in directly.
 */
#include "media/e2ee/key_ring.h"

#include <openssl/evp.h>

#include <algorithm>

#include "utils/fault.h"
#include "utils/hkdf.h"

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
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

KeyProviderOptions default_key_provider_options() {
  KeyProviderOptions o;
  // The salt is copied from a string_view, so its 20 characters go in without a terminating zero;
  // one extra byte would change every derived key.
  o.ratchet_salt.assign(kDefaultRatchetSalt.begin(), kDefaultRatchetSalt.end());
  o.ratchet_window_size = 16;
  // A negative tolerance switches off the check in open_with that disables a slot.
  o.failure_tolerance = -1;
  o.key_ring_size = 16;
  o.discard_frame_when_cryptor_not_ready = false;
  return o;
}

// ---- primitives -------------------------------------------------------------------------

namespace {

// Frees the context on every return path. The allocation may fail, so gcm_once tests ctx before
// use; key_context instead allocates a new one when ctx is null.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-GCM operation on a fresh context (any IV length).
bool gcm_once(const AesKey& key, ByteView iv, bool seal, GcmSteps steps) {
  CipherCtx c;
  const int enc = seal ? 1 : 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV loaded, because the IV is read with the length set at that moment.
  if (c.ctx == nullptr || EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data(), enc) != 1)
    return false;
  GcmOperation op(c.ctx);
  return steps(op);
}

}  // namespace

// Appends to what `out` already holds and restores its old size on failure. `plaintext` and `aad`
// must not point into `out`, since the resize may move its storage.
bool gcm_seal(const AesKey& key, ByteView iv, ByteView aad, ByteView plaintext, Bytes& out) {
  const std::size_t base = out.size();
  out.resize(base + plaintext.size() + kTagLength);
  const bool ok = gcm_once(key, iv, true, [&](GcmOperation& op) {
    return op.aad(aad) && op.update(plaintext, out.data() + base) &&
           op.finish_seal(out.data() + base + plaintext.size());
  });
  if (!ok) out.resize(base);
  return ok;
}

bool gcm_open(const AesKey& key, ByteView iv, ByteView aad, ByteView sealed, Bytes& out) {
  // The subtraction below needs this check: with fewer than 16 bytes the unsigned length would
  // wrap. Exactly 16 bytes is valid and means an empty text with only a tag to verify.
  if (sealed.size() < kTagLength) return false;
  const std::size_t ct_len = sealed.size() - kTagLength;
  const std::size_t base = out.size();
  out.resize(base + ct_len);
  const bool ok = gcm_once(key, iv, false, [&](GcmOperation& op) {
    return op.aad(aad) && op.update(sealed.first(ct_len), out.data() + base) && op.finish_open(sealed.data() + ct_len);
  });
  if (!ok) {
    // Never hand out unauthenticated plaintext.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(base), out.end(), 0);
    out.resize(base);
  }
  return ok;
}

// ---- key ring ---------------------------------------------------------------------------

namespace {

// Guarantees at least one slot and bounds the allocation: 0 or -5 gives 1, and 1000 gives 256.
int clamp_ring_size(std::int32_t size) {
  if (size < 1) return 1;
  if (size > kMaxKeyRingSize) return kMaxKeyRingSize;
  return size;
}

// Every key a slot holds gets a new generation; 0 stands for none.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough because only uniqueness counts. The added 1 makes the first generation
  // 1, which keeps 0 free to mean no key.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Keys `ctx` (made when null) for AES-256-GCM with a 12-byte IV, the mode's default
// length; the IV is set per operation. Null when OpenSSL refuses.
EVP_CIPHER_CTX* key_context(EVP_CIPHER_CTX*& ctx, bool seal, const AesKey& key) {
  if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
  const int enc = seal ? 1 : 0;
  // The key is loaded with a null IV, so the key schedule is ready but no operation has begun;
  // start must supply an IV before any text is processed. On failure `ctx` stays with its owner,
  // who still frees it.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) != 1)
    return nullptr;
  return ctx;
}

// Null cipher and key leave the key schedule as it is, and -1 keeps the direction. Only a pointer
// to the IV is passed, so the caller must have checked that it holds 12 bytes.
bool start(EVP_CIPHER_CTX* ctx, ByteView iv) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1;
}

}  // namespace

bool GcmOperation::aad(ByteView data) {
  int len = 0;
  // A null output pointer is how OpenSSL is told that the input is associated data. Empty data
  // counts as success without a call.
  return data.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, data.data(), static_cast<int>(data.size())) == 1;
}

bool GcmOperation::update(ByteView in, std::uint8_t* out) {
  int len = 0;
  // GCM yields exactly as many bytes as it is given, so `len` needs no check and a caller can work
  // out each chunk's output position itself.
  return in.empty() || EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

bool GcmOperation::finish_seal(std::uint8_t* tag) {
  int len = 0;
  std::uint8_t none[16];
  // The tag exists only after the final call, so it is fetched second. The final call has no text
  // left to write in GCM; `none` merely gives it a valid buffer.
  return EVP_CipherFinal_ex(ctx_, none, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
}

bool GcmOperation::finish_open(const std::uint8_t* tag) {
  int len = 0;
  std::uint8_t none[16];
  // Reverse order to sealing: the expected tag must be in place before the final call, which does
  // the comparison and fails on a mismatch.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagLength, const_cast<std::uint8_t*>(tag)) == 1 &&
         EVP_CipherFinal_ex(ctx_, none, &len) == 1;
}

struct KeyRing::Slot {
  // Under the ring's mutex.
  std::optional<SlotKey> key;
  int failures = 0;
  bool disabled = false;
  std::uint64_t window_misses = 0;       // frames no key of the window opened, this key
  std::shared_ptr<const Window> window;  // the keys the ratchet leads to, derived once
  // Read without the lock: the generation of the usable key (0: none), and whether
  // failures are counted (so a success must reset them).
  std::atomic<std::uint64_t> live{0};
  std::atomic<bool> failing{false};
};

// Later initializers read options_ and ring_size_, not the moved-from parameter, so both members
// must stay declared ahead of slots_ in the class.
KeyRing::KeyRing(KeyProviderOptions options)
    : options_(std::move(options)),
      ring_size_(clamp_ring_size(options_.key_ring_size)),
      slots_(std::make_unique<Slot[]>(static_cast<std::size_t>(ring_size_))),
      seal_pool_(std::make_unique<ContextPool>()),
      open_pool_(std::make_unique<ContextPool>()) {}

namespace {

ByteView label(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

AesKey KeyRing::derive_aes_key(ByteView material, ByteView salt) {
  AesKey key;
  // Frame key and next material come from the same material and salt; only the label sets them
  // apart, so the two labels must differ.
  if (!hkdf_sha256(salt, material, label(kFrameKeyLabel), key)) fault_stop("HKDF derivation failed");
  return key;
}

Bytes KeyRing::ratchet_material(ByteView material, ByteView salt) {
  Bytes next(32);
  if (!hkdf_sha256(salt, material, label(kRatchetLabel), next)) fault_stop("HKDF derivation failed");
  return next;
}

void KeyRing::publish(Slot& slot) {
  // A disabled slot publishes 0 just like an empty one, so lease reports either as having no key.
  // The release store pairs with the acquire load in lease.
  slot.live.store(slot.key && !slot.disabled ? slot.key->generation : 0, std::memory_order_release);
  slot.failing.store(slot.failures != 0, std::memory_order_relaxed);
}

// Call with mutex_ held. Even installing identical material yields a new generation, so pooled
// contexts are keyed again, and a slot disabled by failures becomes usable once more.
void KeyRing::install(Slot& slot, Bytes material, const AesKey& aes_key) {
  SlotKey k;
  k.material = std::move(material);
  k.aes_key = aes_key;
  k.generation = next_generation();
  slot.key = std::move(k);
  slot.failures = 0;
  slot.disabled = false;
  slot.window_misses = 0;
  slot.window.reset();
  publish(slot);
}

bool KeyRing::set_shared_key(std::int32_t index, ByteView key) {
  if (index < 0 || index >= ring_size_ || key.empty()) return false;
  // Derived before locking, as it needs nothing from the slot; this keeps the time under the mutex
  // short.
  const AesKey aes_key = derive_aes_key(key, options_.ratchet_salt);
  std::lock_guard lock(mutex_);
  install(slots_[static_cast<std::size_t>(index)], Bytes(key.begin(), key.end()), aes_key);
  current_index_ = index;
  return true;
}

std::optional<Bytes> KeyRing::ratchet_shared_key(std::int32_t index) {
  if (index < 0 || index >= ring_size_) return std::nullopt;
  // The lock spans the derivation as well, so the material that is read is the one replaced and
  // two concurrent calls advance the slot by two steps. A disabled slot can be ratcheted too, and
  // current_index_ stays unchanged.
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot.key) return std::nullopt;
  Bytes material = ratchet_material(slot.key->material, options_.ratchet_salt);
  const AesKey aes_key = derive_aes_key(material, options_.ratchet_salt);
  install(slot, std::move(material), aes_key);
  // Read back from the slot because `material` was moved into it.
  return slot.key->material;
}

std::optional<Bytes> KeyRing::export_shared_key(std::int32_t index) const {
  if (index < 0 || index >= ring_size_) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[static_cast<std::size_t>(index)];
  // Unlike key(), this ignores `disabled`: the material can still be exported after the slot
  // stopped being used for frames.
  if (!slot.key) return std::nullopt;
  return slot.key->material;
}

std::int32_t KeyRing::current_key_index() const {
  std::lock_guard lock(mutex_);
  return current_index_;
}

void KeyRing::set_sif_trailer(ByteView trailer) {
  sif_trailer_.store(std::make_shared<const Bytes>(trailer.begin(), trailer.end()));
}

Bytes KeyRing::sif_trailer() const {
  auto t = sif_trailer_.load();
  return t ? *t : Bytes{};
}

bool KeyRing::has_sif_trailer(ByteView frame) const {
  const auto t = sif_trailer_.load();
  // An empty trailer has to be excluded, since an empty range would compare equal to the end of
  // any frame. The size check keeps the subtraction below within the frame. `t` keeps the bytes
  // alive if another thread sets a new trailer meanwhile.
  if (!t || t->empty() || frame.size() < t->size()) return false;
  return std::equal(t->begin(), t->end(), frame.end() - static_cast<std::ptrdiff_t>(t->size()));
}

std::optional<SlotKey> KeyRing::key(std::uint32_t index) const {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[index];
  if (!slot.key || slot.disabled) return std::nullopt;
  return slot.key;
}

// Cipher contexts of one direction, keyed once per key generation and reused with a new
// IV per operation. A thread takes one by its flag, without a lock; when all are taken,
// the operation keys a context of its own. They are freed (and cleansed) with the ring.
struct KeyRing::PoolEntry {
  std::atomic<bool> busy{false};
  EVP_CIPHER_CTX* ctx = nullptr;  // used by whoever holds `busy`
  // The generation of the key `ctx` is keyed with; written by the holder, read by others
  // only to choose which entry to try first.
  std::atomic<std::uint64_t> generation{0};
};

struct KeyRing::ContextPool {
  // Up to eight operations per direction can hold a pooled context at once; a ninth uses one owned
  // by its Lease. Sealing and opening have separate pools because a context is keyed for one
  // direction.
  std::array<PoolEntry, 8> entries;

  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool() {
    for (PoolEntry& e : entries) EVP_CIPHER_CTX_free(e.ctx);
  }
};

// Defaulted here rather than in the header because the unique_ptr members need the complete Slot
// and ContextPool types to delete them.
KeyRing::~KeyRing() = default;

KeyRing::Lease::~Lease() {
  // The release store pairs with the acquire exchange in lease, so the next holder sees the
  // context and generation as this one left them. At most one of entry_ and own_ is set, and
  // freeing a null context does nothing.
  if (entry_ != nullptr) entry_->busy.store(false, std::memory_order_release);
  EVP_CIPHER_CTX_free(own_);
}

// Expects an index already checked against the ring and a fresh Lease. `generation` may come back
// newer than the one first loaded, when the key is replaced before the lock is taken.
bool KeyRing::lease(std::uint32_t index, bool seal, Lease& lease, std::uint64_t& generation) const {
  Slot& slot = slots_[index];
  generation = slot.live.load(std::memory_order_acquire);
  if (generation == 0) return false;
  ContextPool& pool = seal ? *seal_pool_ : *open_pool_;
  // A free context keyed for this key first (while keys change, two are in use), then any
  // free one.
  for (auto& e : pool.entries) {
    if (e.generation.load(std::memory_order_relaxed) != generation) continue;
    if (e.busy.exchange(true, std::memory_order_acquire)) continue;
    lease.entry_ = &e;
    // Checked again now that the entry is held: another thread may have keyed it for a different
    // generation between the first look and the exchange.
    if (e.generation.load(std::memory_order_relaxed) == generation) {
      lease.ctx_ = e.ctx;
      return true;
    }
    // The entry stays taken and is keyed again below, which also skips the second search, so a
    // Lease holds no more than one entry.
    break;
  }
  if (lease.entry_ == nullptr) {
    for (auto& e : pool.entries) {
      if (e.busy.exchange(true, std::memory_order_acquire)) continue;
      lease.entry_ = &e;
      break;
    }
  }
  // A context not keyed for this key yet, or one of its own: keyed under the lock so the
  // key read is the slot's current one.
  std::lock_guard lock(mutex_);
  if (!slot.key || slot.disabled) {
    generation = 0;
    return false;
  }
  generation = slot.key->generation;
  if (lease.entry_ != nullptr) {
    // Cleared before keying, so if OpenSSL refuses, the half-prepared context is not mistaken for
    // one that fits a live key; live generations are never 0.
    lease.entry_->generation.store(0, std::memory_order_relaxed);
    lease.ctx_ = key_context(lease.entry_->ctx, seal, slot.key->aes_key);
    if (lease.ctx_ != nullptr) lease.entry_->generation.store(generation, std::memory_order_relaxed);
  } else {
    lease.ctx_ = key_context(lease.own_, seal, slot.key->aes_key);
  }
  return lease.ctx_ != nullptr;
}

std::expected<void, OpenOutcome> KeyRing::seal_with(std::uint32_t index, ByteView iv, GcmSteps steps) const {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return std::unexpected(OpenOutcome::UnknownKeyIndex);
  if (iv.size() != kIvLength) return std::unexpected(OpenOutcome::Failed);
  std::uint64_t generation = 0;
  Lease held;
  // A generation of 0 separates a slot without a usable key from a context that could not be
  // keyed.
  if (!lease(index, true, held, generation))
    return std::unexpected(generation == 0 ? OpenOutcome::MissingKey : OpenOutcome::Failed);
  GcmOperation op(held.ctx_);
  if (!start(held.ctx_, iv) || !steps(op)) return std::unexpected(OpenOutcome::Failed);
  return {};
}

OpenOutcome KeyRing::open_with(std::uint32_t index, ByteView iv, GcmSteps steps) {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return OpenOutcome::UnknownKeyIndex;
  if (iv.size() != kIvLength) return OpenOutcome::Failed;
  Slot& slot = slots_[index];
  std::uint64_t generation = 0;
  {
    // The inner scope returns the pooled context before the slower window walk starts.
    Lease held;
    if (!lease(index, false, held, generation)) return generation == 0 ? OpenOutcome::MissingKey : OpenOutcome::Failed;
    GcmOperation op(held.ctx_);
    if (start(held.ctx_, iv) && steps(op)) {
      // The flag spares the usual success a lock. The generation is compared under the lock so
      // that a late success under an old key does not clear the failures of its replacement.
      if (slot.failing.load(std::memory_order_relaxed)) {
        std::lock_guard lock(mutex_);
        if (slot.key && slot.key->generation == generation) {
          slot.failures = 0;
          publish(slot);
        }
      }
      return OpenOutcome::Ok;
    }
  }

  // The sender may have ratcheted: try the next keys of the chain within the window, for
  // the first failing frame of this key and then for every kWindowRetryInterval-th.
  std::shared_ptr<const Window> window;
  {
    std::lock_guard lock(mutex_);
    if (!slot.key || slot.key->generation != generation) return OpenOutcome::Failed;  // replaced meanwhile
    // The counter is tested before it is incremented: with an interval of 32, misses 0, 32 and 64
    // walk the window, while 1 to 31 go straight to the failure count. A window size of 0 or less
    // turns the walk off.
    if (options_.ratchet_window_size > 0 && slot.window_misses++ % kWindowRetryInterval == 0) {
      if (!slot.window) {
        auto w = std::make_shared<Window>();
        w->reserve(static_cast<std::size_t>(options_.ratchet_window_size));
        Bytes material = slot.key->material;
        // Each step builds on the one before, so entry 0 is one ratchet ahead of the slot and,
        // with a window of 16, entry 15 is sixteen ahead.
        for (int step = 0; step < options_.ratchet_window_size; ++step) {
          material = ratchet_material(material, options_.ratchet_salt);
          w->push_back(RatchetStep{material, derive_aes_key(material, options_.ratchet_salt)});
        }
        slot.window = std::move(w);
      }
      window = slot.window;
    }
  }
  // The trials run without the lock. The local shared_ptr keeps the steps alive even when install
  // drops the slot's own reference, including the `step` being installed.
  if (window) {
    CipherCtx trial;
    for (const RatchetStep& step : *window) {
      EVP_CIPHER_CTX* c = key_context(trial.ctx, false, step.aes_key);
      // If OpenSSL refuses the key the walk ends, and the frame is counted as a failure below.
      if (c == nullptr) break;
      GcmOperation op(c);
      if (!start(c, iv) || !steps(op)) continue;
      std::lock_guard lock(mutex_);
      // Adopting entry 2 moves the slot three ratchets forward at once. If the slot was given
      // another key meanwhile, that key stays, yet the frame still counts as opened because its
      // tag matched.
      if (slot.key && slot.key->generation == generation) install(slot, step.material, step.aes_key);
      return OpenOutcome::Ratcheted;
    }
  }
  std::lock_guard lock(mutex_);
  if (slot.key && slot.key->generation == generation) {
    ++slot.failures;
    // The comparison is strict: tolerance 0 disables the slot at the first failure, tolerance 2 at
    // the third. Successes in between reset the count.
    if (options_.failure_tolerance >= 0 && slot.failures > options_.failure_tolerance) slot.disabled = true;
    publish(slot);
  }
  return OpenOutcome::Failed;
}

std::expected<void, OpenOutcome> KeyRing::seal_to(std::uint32_t index, ByteView iv, ByteView aad, ByteView plaintext,
                                                  Bytes& out) const {
  // Earlier content of `out` is kept, and the new bytes are cut off again on failure. The inputs
  // must not point into `out`, as the resize may move it.
  const std::size_t base = out.size();
  out.resize(base + plaintext.size() + kTagLength);
  auto r = seal_with(index, iv, [&](GcmOperation& op) {
    return op.aad(aad) && op.update(plaintext, out.data() + base) &&
           op.finish_seal(out.data() + base + plaintext.size());
  });
  if (!r) out.resize(base);
  return r;
}

std::expected<Bytes, OpenOutcome> KeyRing::seal(std::uint32_t index, ByteView iv, ByteView aad,
                                                ByteView plaintext) const {
  Bytes out;
  if (auto r = seal_to(index, iv, aad, plaintext, out); !r) return std::unexpected(r.error());
  return out;
}

OpenResult KeyRing::open(std::uint32_t index, ByteView iv, ByteView aad, ByteView sealed) {
  OpenResult result;
  if (sealed.size() < kTagLength) {
    // Nothing to authenticate; still counted like any frame that does not open.
    sealed = {};
  }
  // An empty `sealed` makes the steps below return false on each attempt, so open_with takes its
  // normal failure path. A 16-byte input gives a text length of 0 and only the tag is checked.
  const std::size_t ct = sealed.empty() ? 0 : sealed.size() - kTagLength;
  result.plaintext.resize(ct);
  // The steps may run several times, once per key tried. Each run writes from the start of the
  // same buffer, so a later attempt overwrites what a failed one left there.
  result.outcome = open_with(index, iv, [&](GcmOperation& op) {
    return !sealed.empty() && op.aad(aad) && op.update(sealed.first(ct), result.plaintext.data()) &&
           op.finish_open(sealed.data() + ct);
  });
  if (result.outcome != OpenOutcome::Ok && result.outcome != OpenOutcome::Ratcheted) {
    // Never hand out unauthenticated plaintext.
    std::fill(result.plaintext.begin(), result.plaintext.end(), 0);
    result.plaintext.clear();
  }
  return result;
}

}  // namespace vokari::media
