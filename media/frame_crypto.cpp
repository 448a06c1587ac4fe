/*
 * Encrypts and decrypts media frames and data packets with AES-256-GCM, using keys held in a ring
 * of numbered slots. The frame functions work out which bytes stay readable, then pass a callback
 * to KeyRing::seal_with or open_with, which supplies a keyed cipher context for the callback to
 * stream bytes through. When a frame fails to open, the ring may try later keys of the ratchet
 * chain before it counts the failure. H.264 takes a path of its own, since its encrypted regions
 * must not contain start codes. Slots change under the ring's mutex, while per-thread contexts and
 * atomic generation numbers keep ordinary frames off it.
 */
#include "media/frame_crypto.h"

#include <openssl/evp.h>

#include <immintrin.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "utils/fault.h"
#include "utils/hkdf.h"
#include "utils/secure_random.h"

namespace vokari::media {

// Code 1 selects AES-CBC; other values, unknown ones included, fall back to AES-GCM rather than
// fail.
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
  // Lets a receiver catch up with a sender that is up to 16 ratchet steps ahead.
  o.ratchet_window_size = 16;
  // A negative tolerance switches off the disabling of slots, because open_with compares the
  // failure count only when the tolerance is zero or more.
  o.failure_tolerance = -1;
  o.key_ring_size = 16;
  o.discard_frame_when_cryptor_not_ready = false;
  return o;
}

// ---- primitives -------------------------------------------------------------------------

namespace {

struct CipherCtx {
  // Creation can fail and leave null here, so users test ctx before the first call;
  // EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Appends ciphertext and then the tag to whatever out already holds, so n plaintext bytes make it
// grow by n + kTagLength. GCM adds no padding.
bool gcm_seal(const AesKey& key, ByteView iv, ByteView aad, ByteView plaintext, Bytes& out) {
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  // The IV length has to be set between choosing the cipher and passing the IV, because the second
  // init call reads that many bytes from iv.data().
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    return false;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()) != 1) return false;
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted. They must go in before the first plaintext byte.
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
  // GCM has no buffered block left, so this writes nothing; it completes the tag, which can be
  // read only afterwards.
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + base + plaintext.size(), &fin) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLength,
                          out.data() + base + plaintext.size()) != 1)
    return false;
  return true;
}

// Expects ciphertext followed by the tag, as gcm_seal writes it, and appends the plaintext to out.
// Input shorter than a tag is refused at once; input of exactly a tag is an empty message whose
// tag is still checked. On failure out gets back the length it came with.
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
  // The expected tag must be in the context before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLength,
                          const_cast<std::uint8_t*>(sealed.data() + ct_len)) != 1) {
    out.resize(base);
    return false;
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + base + ct_len, &fin) != 1) {
    // Never hand out unauthenticated plaintext.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(base), out.end(), 0);
    // The zeroing has to precede this, since resize lowers the length and leaves the old bytes in
    // memory.
    out.resize(base);
    return false;
  }
  return true;
}

// ---- key ring ---------------------------------------------------------------------------

namespace {

// Keeps the ring between 1 and kMaxKeyRingSize slots whatever the option says: 0 or -5 gives 1.
// Index checks compare with this clamped size, not with the option.
int clamp_ring_size(std::int32_t size) {
  if (size < 1) return 1;
  if (size > kMaxKeyRingSize) return kMaxKeyRingSize;
  return size;
}

// Generations are unique in the process, so a thread's cipher context keyed for one
// generation can never be mistaken for another ring's key.
std::uint64_t next_generation() {
  // The first number handed out is 1, which leaves 0 free to mean no usable key in Slot::live and
  // an unkeyed entry in ThreadCiphers. Relaxed order is enough, since callers need just distinct
  // numbers.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Cipher contexts of one thread: a few keyed contexts per direction, reused frame after
// frame with a new IV only, and one for trying ratchet candidates.
struct ThreadCiphers {
  struct Entry {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::uint64_t generation = 0;
  };
  // Entries are matched by generation and replaced in turn, so a thread that works with more than
  // four keys in one direction has to key contexts again as it goes round. An entry for a replaced
  // key stays until its turn comes, but is no longer looked up once the slot publishes another
  // generation.
  std::array<Entry, 4> seal{}, open{};
  unsigned seal_next = 0, open_next = 0;
  // Kept apart from the two sets, so that trying a window of candidate keys does not push out
  // contexts in use.
  Entry trial{};

  ThreadCiphers() = default;
  ThreadCiphers(const ThreadCiphers&) = delete;
  ThreadCiphers& operator=(const ThreadCiphers&) = delete;
  ~ThreadCiphers() {
    for (auto* set : {&seal, &open})
      for (Entry& e : *set) EVP_CIPHER_CTX_free(e.ctx);
    EVP_CIPHER_CTX_free(trial.ctx);
  }
};

ThreadCiphers& thread_ciphers() {
  // Thread-local storage lets frames be ciphered without a lock, since an OpenSSL context must not
  // be used by two threads at once. The destructor runs when the thread ends.
  thread_local ThreadCiphers ciphers;
  return ciphers;
}

// Keys `e` for AES-256-GCM with a 12-byte IV (the mode's default length); its IV is set
// per operation.
EVP_CIPHER_CTX* key_context(ThreadCiphers::Entry& e, bool seal, const AesKey& key,
                            std::uint64_t generation) {
  // Cleared first so that a failure halfway leaves an entry no lookup matches; the number is
  // written once the key is in place. The context itself is kept on failure and used again by a
  // later call.
  e.generation = 0;
  if (e.ctx == nullptr && (e.ctx = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(e.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CipherInit_ex(e.ctx, nullptr, nullptr, key.data(), nullptr, enc) != 1)
    return nullptr;
  e.generation = generation;
  return e.ctx;
}

// Null cipher and key with direction -1 change nothing but the IV, so the expanded key is kept
// from frame to frame. The IV must hold 12 bytes, which seal_with and open_with check before they
// come here.
bool start(EVP_CIPHER_CTX* ctx, ByteView iv) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1;
}

}  // namespace

bool GcmOperation::aad(ByteView data) {
  int len = 0;
  return data.empty() ||
         EVP_CipherUpdate(ctx_, nullptr, &len, data.data(), static_cast<int>(data.size())) == 1;
}

// Input and output have equal length in GCM, so out needs in.size() bytes. Calls continue one
// stream: feeding 10 bytes and then 6 gives the same result as 16 at once, which the H.264 path
// uses to cross several slices.
bool GcmOperation::update(ByteView in, std::uint8_t* out) {
  int len = 0;
  return in.empty() ||
         EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

bool GcmOperation::finish_seal(std::uint8_t* tag) {
  int len = 0;
  // Takes the output of the final call, which is empty in GCM but still needs a destination.
  std::uint8_t none[16];
  return EVP_CipherFinal_ex(ctx_, none, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
}

// False means that the tag did not match or OpenSSL failed. By then update has already written its
// output, so callers must discard it.
bool GcmOperation::finish_open(const std::uint8_t* tag) {
  int len = 0;
  std::uint8_t none[16];
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagLength, const_cast<std::uint8_t*>(tag)) == 1 &&
         EVP_CipherFinal_ex(ctx_, none, &len) == 1;
}

// State of one ring position. The atomics are copies of what frame threads need, refreshed by
// publish, so a frame under a good key that the thread has used before goes through without
// locking.
struct KeyRing::Slot {
  // Under the ring's mutex.
  std::optional<SlotKey> key;
  int failures = 0;
  // Set once failures go past the tolerance. The key stays stored and exportable, but sealing and
  // opening treat it as missing until install runs again.
  bool disabled = false;
  std::uint64_t window_misses = 0;       // frames no key of the window opened, this key
  std::shared_ptr<const Window> window;  // the keys the ratchet leads to, derived once
  // Read without the lock: the generation of the usable key (0: none), and whether
  // failures are counted (so a success must reset them).
  std::atomic<std::uint64_t> live{0};
  std::atomic<bool> failing{false};
};

KeyRing::KeyRing(KeyProviderOptions options)
    : options_(std::move(options)),
      ring_size_(clamp_ring_size(options_.key_ring_size)),
      slots_(std::make_unique<Slot[]>(static_cast<std::size_t>(ring_size_))) {}

KeyRing::~KeyRing() = default;

namespace {

ByteView label(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

// Turns key material into the AES key used on frames. Its label differs from the one in
// ratchet_material, so the same salt and material give two unrelated outputs, and the AES key does
// not reveal the next material.
AesKey KeyRing::derive_aes_key(ByteView material, ByteView salt) {
  AesKey key;
  if (!hkdf_sha256(salt, material, label(kFrameKeyLabel), key)) fault_stop("HKDF derivation failed");
  return key;
}

// One step along the chain: material n gives material n + 1, 32 bytes long whatever the length of
// the input. HKDF is one-way, so a later material does not lead back to an earlier one.
Bytes KeyRing::ratchet_material(ByteView material, ByteView salt) {
  Bytes next(32);
  if (!hkdf_sha256(salt, material, label(kRatchetLabel), next)) fault_stop("HKDF derivation failed");
  return next;
}

// Must run under the mutex after a change to key, disabled or failures, otherwise lock-free
// readers act on the old state. The release store pairs with the acquire load in keyed_context.
void KeyRing::publish(Slot& slot) {
  slot.live.store(slot.key && !slot.disabled ? slot.key->generation : 0, std::memory_order_release);
  slot.failing.store(slot.failures != 0, std::memory_order_relaxed);
}

// Replaces the slot's key under a fresh generation and clears what was counted or derived for the
// old one, so a disabled slot works again. The caller holds the mutex. Even the same key bytes
// count as a new key here, and threads key new contexts for it.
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

// Also makes index the current one. An index outside the ring or an empty key is refused and
// changes nothing. Derivation is done before taking the mutex, so other threads are not held up by
// it.
bool KeyRing::set_shared_key(std::int32_t index, ByteView key) {
  if (index < 0 || index >= ring_size_ || key.empty()) return false;
  const AesKey aes_key = derive_aes_key(key, options_.ratchet_salt);
  std::lock_guard lock(mutex_);
  install(slots_[static_cast<std::size_t>(index)], Bytes(key.begin(), key.end()), aes_key);
  current_index_ = index;
  return true;
}

// Moves the slot one step on and returns the new material, leaving the current index alone.
// Derivation stays under the mutex here, so that two callers at once advance two steps instead of
// both computing the same one.
std::optional<Bytes> KeyRing::ratchet_shared_key(std::int32_t index) {
  if (index < 0 || index >= ring_size_) return std::nullopt;
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot.key) return std::nullopt;
  Bytes material = ratchet_material(slot.key->material, options_.ratchet_salt);
  const AesKey aes_key = derive_aes_key(material, options_.ratchet_salt);
  install(slot, std::move(material), aes_key);
  return slot.key->material;
}

// Gives the raw material, not the derived AES key, and does so for a disabled slot too, unlike
// key().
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
  // A whole new copy is swapped in, so a thread that loaded the old pointer keeps comparing
  // against unchanged bytes.
  sif_trailer_.store(std::make_shared<const Bytes>(trailer.begin(), trailer.end()));
}

Bytes KeyRing::sif_trailer() const {
  auto t = sif_trailer_.load();
  return t ? *t : Bytes{};
}

// An unset or empty trailer matches no frame; without that test an empty one would match them all.
// With a 4-byte trailer and a 10-byte frame, bytes 6 to 9 are compared.
bool KeyRing::has_sif_trailer(ByteView frame) const {
  const auto t = sif_trailer_.load();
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

// Finds or makes this thread's context for the slot's key; the caller has already checked index.
// Null has two meanings, told apart by generation: 0 says there is no usable key, another value
// says that OpenSSL could not set up the context.
EVP_CIPHER_CTX* KeyRing::keyed_context(std::uint32_t index, bool seal, std::uint64_t& generation) const {
  Slot& slot = slots_[index];
  generation = slot.live.load(std::memory_order_acquire);
  if (generation == 0) return nullptr;
  ThreadCiphers& t = thread_ciphers();
  auto& set = seal ? t.seal : t.open;
  for (auto& e : set)
    if (e.generation == generation) return e.ctx;
  // A key this thread has not used yet: key a context once, under the lock so the key
  // read is the slot's current one.
  std::lock_guard lock(mutex_);
  if (!slot.key || slot.disabled) {
    generation = 0;
    return nullptr;
  }
  // Read again, since the key may have been replaced after the first load; the caller must get the
  // number of the key the context really holds.
  generation = slot.key->generation;
  unsigned& next = seal ? t.seal_next : t.open_next;
  auto& e = set[next++ % set.size()];
  return key_context(e, seal, slot.key->aes_key, generation);
}

// The callback runs once, on a context that already has key and IV, and handles associated data,
// text and tag itself. Sealing leaves the slot's failure count alone.
std::expected<void, OpenOutcome> KeyRing::seal_with(std::uint32_t index, ByteView iv, GcmSteps steps) const {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return std::unexpected(OpenOutcome::UnknownKeyIndex);
  if (iv.size() != kIvLength) return std::unexpected(OpenOutcome::Failed);
  std::uint64_t generation = 0;
  EVP_CIPHER_CTX* ctx = keyed_context(index, true, generation);
  if (ctx == nullptr)
    return std::unexpected(generation == 0 ? OpenOutcome::MissingKey : OpenOutcome::Failed);
  GcmOperation op(ctx);
  if (!start(ctx, iv) || !steps(op)) return std::unexpected(OpenOutcome::Failed);
  return {};
}

// Tries the slot's key first, then perhaps the ratchet window. The callback can therefore run
// several times for one frame, and each run must begin its output afresh. The mutex is not held
// while it runs, which is why the generation is compared again before the slot is changed.
OpenOutcome KeyRing::open_with(std::uint32_t index, ByteView iv, GcmSteps steps) {
  if (index >= static_cast<std::uint32_t>(ring_size_)) return OpenOutcome::UnknownKeyIndex;
  if (iv.size() != kIvLength) return OpenOutcome::Failed;
  Slot& slot = slots_[index];
  std::uint64_t generation = 0;
  EVP_CIPHER_CTX* ctx = keyed_context(index, false, generation);
  if (ctx == nullptr) return generation == 0 ? OpenOutcome::MissingKey : OpenOutcome::Failed;
  {
    GcmOperation op(ctx);
    if (start(ctx, iv) && steps(op)) {
      // Testing the flag first keeps the lock away from frames with no failures to clear. A
      // success resets the count, so the tolerance applies to failures in a row.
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
    if (options_.ratchet_window_size > 0 && slot.window_misses++ % kWindowRetryInterval == 0) {
      if (!slot.window) {
        auto w = std::make_shared<Window>();
        w->reserve(static_cast<std::size_t>(options_.ratchet_window_size));
        Bytes material = slot.key->material;
        // Each step derives from the one before: entry 0 is one ratchet ahead of the current key
        // and, with the default window, entry 15 is 16 ahead. The slot's own material does not
        // change while looking ahead.
        for (int step = 0; step < options_.ratchet_window_size; ++step) {
          material = ratchet_material(material, options_.ratchet_salt);
          w->push_back(RatchetStep{material, derive_aes_key(material, options_.ratchet_salt)});
        }
        slot.window = std::move(w);
      }
      // Copying the shared pointer lets the trials run without the lock: an install meanwhile
      // drops the slot's reference, not this one.
      window = slot.window;
    }
  }
  if (window) {
    ThreadCiphers::Entry& trial = thread_ciphers().trial;
    for (const RatchetStep& step : *window) {
      // Generation 0 marks the trial context as belonging to no slot; it is keyed anew for each
      // candidate.
      EVP_CIPHER_CTX* c = key_context(trial, false, step.aes_key, 0);
      if (c == nullptr) break;
      GcmOperation op(c);
      if (!start(c, iv) || !steps(op)) continue;
      std::lock_guard lock(mutex_);
      // Adopting the candidate makes later frames under it open at the first try. If another
      // thread replaced the key meanwhile, that key stays, but this frame has opened all the same.
      if (slot.key && slot.key->generation == generation) install(slot, step.material, step.aes_key);
      return OpenOutcome::Ratcheted;
    }
  }
  std::lock_guard lock(mutex_);
  if (slot.key && slot.key->generation == generation) {
    ++slot.failures;
    // With a tolerance of 2 the third failure in a row disables the slot, and with 0 the first
    // does. A frame that a window key opened has returned above and is not counted.
    if (options_.failure_tolerance >= 0 && slot.failures > options_.failure_tolerance) slot.disabled = true;
    publish(slot);
  }
  return OpenOutcome::Failed;
}

// Appends ciphertext and tag to out and restores its old length on failure. The plaintext must not
// point into out, as the resize may move that memory.
std::expected<void, OpenOutcome> KeyRing::seal_to(std::uint32_t index, ByteView iv, ByteView aad,
                                                  ByteView plaintext, Bytes& out) const {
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
  const std::size_t ct = sealed.empty() ? 0 : sealed.size() - kTagLength;
  // Sized once before the callback runs, because a ratchet trial writes to the same buffer from
  // its start again.
  result.plaintext.resize(ct);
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

// ---- frame layout -----------------------------------------------------------------------

std::string_view to_string(LayoutError error) {
  switch (error) {
    case LayoutError::ShortFrame: return "frame too short";
    case LayoutError::BadIvLength: return "IV length is not 12";
    case LayoutError::UnknownKeyIndex: return "unknown key index";
  }
  return "?";
}

// Reads the frame from its end, where tag, IV, IV length and key index stand in that order. For a
// 100-byte frame the key index is byte 99, the IV length byte 98, the IV bytes 86 to 97, and
// sealed_end is 86, so the tag still belongs to the sealed range. The length check comes first,
// since n - 2 would wrap round on tiny input.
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
  // Limits the header to what lies before the trailer. A 5-byte VP8 key frame is sealed with a
  // 5-byte header; here the codec rule asks for 10, but the frame less its trailer is 5 again, so
  // both sides agree.
  const std::size_t header = std::min(header_length, frame.size() - kFrameTrailerLength);
  ParsedFrame p;
  p.header = frame.first(header);
  p.sealed = frame.subspan(header, tail->sealed_end - header);
  p.tail = tail->tail;
  return p;
}

// ---- codecs -----------------------------------------------------------------------------

FrameCodec frame_codec_from_name(std::string_view name, bool audio) {
  // The audio flag decides before the name is looked at. Video names match without regard to case,
  // and unlisted ones get the VP8 header rule through OtherVideo.
  if (audio) return FrameCodec::Audio;
  auto eq = [&](std::string_view other) {
    return name.size() == other.size() &&
           std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
             // std::tolower is defined for unsigned char values and EOF, hence the casts: a plain
             // char may be negative.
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

// Tells how many bytes at the start stay readable; they are authenticated as associated data.
// Sender and receiver work it out separately, which succeeds for VP8 and other video because byte
// 0, the one it looks at, is itself left clear. H264 gets 0 here because its clear bytes are found
// per NAL unit.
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
    // OR-ing a block with itself shifted by one byte gives zero at i just where p[i] and p[i + 1]
    // are both zero. The shift reads one byte past the block, so a pair lying across two blocks is
    // found.
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, b), zero)) != 0) {
      const unsigned ma = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
      const unsigned mb = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)));
      // The lowest set bit is the first pair: a hit at byte 1 of the second half becomes bit 17,
      // so p + 17 is returned.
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

__attribute__((target("avx2"))) const std::uint8_t* zero_pair_avx2(const std::uint8_t* p,
                                                                    const std::uint8_t* end) {
  const __m256i zero = _mm256_setzero_si256();
  // Each block reads 129 bytes: p[0..128].
  while (end - p >= 129) {
    const __m256i a = zero_pairs_avx2(p), b = zero_pairs_avx2(p + 32), c = zero_pairs_avx2(p + 64),
                  d = zero_pairs_avx2(p + 96);
    // The minimum has a zero byte exactly when one of the four parts has, so a block without pairs
    // costs a single test. After a hit the parts are searched in order, to return the earliest
    // pair.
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
  // Fewer than 129 bytes remain, too few for another block, and the narrower scan works through
  // them.
  return zero_pair_sse2(p, end);
}

ZeroPairScan choose_zero_pair_scan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? zero_pair_avx2 : zero_pair_sse2;
}

const std::uint8_t* find_zero_pair(const std::uint8_t* p, const std::uint8_t* end) {
  // Chosen once, at the first call. The AVX2 version must not run on a processor without that
  // instruction set, which is why calls go through this pointer.
  static const ZeroPairScan scan = choose_zero_pair_scan();
  return scan(p, end);
}

}  // namespace

// Lists the units in order, each reaching to the next one's start code and the last to the end of
// the data. Bytes before the first start code belong to no unit. Empty units are possible, as when
// two start codes follow each other directly.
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
    // The byte after the pair decides. Above 1, no start code can begin at these three bytes, so
    // they are skipped; at 0, the real start may be one byte on, so p moves by one. Reading p[2]
    // stays in range, because the scan returns pairs that end before limit, which is the last
    // byte.
    if (p[2] > 1) {
      p += 3;
    } else if (p[2] == 1) {
      const std::size_t at = static_cast<std::size_t>(p - base);
      NalUnit u{at, at + 3, 0};
      // Takes one more zero into a four-byte start code: 00 00 00 01 65 gives start_code 0 and
      // payload 4. Further zeros stay at the end of the previous unit.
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
  // Decodes an unsigned Exp-Golomb number: n zeros, a one, then n bits, giving 2^n - 1 plus those
  // bits. For 00101, n is 2 and the bits are 01, so the result is 3 + 1 = 4. More than 31 zeros
  // are refused, which keeps the result within 32 bits.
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
      // A 03 after two zeros carries no payload bits. consumed_end_ moves when a real byte is
      // taken, so a 03 directly behind the last header byte is left to the encrypted region.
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

// Types 1 and 5 are slices of non-IDR and IDR pictures. Units of other types, such as parameter
// sets, are left readable by the frame functions.
bool is_slice(std::uint8_t nal_header) {
  const int type = nal_header & 0x1f;
  return type == 1 || type == 5;
}

// Counts at most two zeros at the end of a unit's clear part. The escaping functions start from
// this number, because a forbidden pattern can begin in the clear bytes and end in the ciphertext:
// clear 00 followed by 00 01 needs a 03 before the 01.
int trailing_zeros(ByteView b) {
  int n = 0;
  for (auto it = b.rbegin(); it != b.rend() && *it == 0 && n < 2; ++it) ++n;
  return n;
}

FrameCryptError err(FrameCryptionState state, std::string_view reason) {
  return FrameCryptError{state, reason};
}

FrameCryptError from_outcome(OpenOutcome o, bool encrypting) {
  switch (o) {
    case OpenOutcome::MissingKey: return err(FrameCryptionState::MissingKey, "no key");
    case OpenOutcome::UnknownKeyIndex:
      return err(encrypting ? FrameCryptionState::EncryptionFailed
                            : FrameCryptionState::DecryptionFailed,
                 to_string(LayoutError::UnknownKeyIndex));
    default:
      return encrypting ? err(FrameCryptionState::EncryptionFailed, "encryption failed")
                        : err(FrameCryptionState::DecryptionFailed, "authentication failed");
  }
}

FrameCryptError from_layout(LayoutError e) {
  return err(FrameCryptionState::DecryptionFailed, to_string(e));
}

}  // namespace

// Gives the length from the NAL header through the byte holding the last bit of the third value.
// For 65 88 84 the bits after the header read 1, 0001000 and 1, that is 0, 7 and 0; the third ends
// inside 84, so 3 bytes stay clear. Other header bits in that last byte stay clear with it. Units
// that are not slices or end too early give nullopt.
std::optional<std::size_t> slice_clear_length(ByteView nal) {
  if (nal.size() < 2 || !is_slice(nal[0])) return std::nullopt;
  RbspReader r(nal, 1);
  if (!r.ue() || !r.ue()) return std::nullopt;  // first_mb_in_slice, slice_type
  auto pps = r.ue();                           // pic_parameter_set_id
  if (!pps || *pps > 255) return std::nullopt;
  return r.consumed_end();
}

namespace {

// Where escape_region puts its 03s: before the bytes at the offsets appended to `at`
// (offsets from `base`), and at the region's end for the final one.
void collect_escapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                     std::vector<std::size_t>& at) {
  const std::uint8_t* const begin = p;
  while (p < end) {
    if (zeros == 0) {
      // Nothing to escape before the next two zeros in a row.
      p = find_zero_pair(p, end);
      if (p == end) break;
    }
    const std::uint8_t b = *p;
    if (zeros >= 2 && b <= 3) {
      at.push_back(static_cast<std::size_t>(p - base));
      // The inserted 03 breaks the run, so counting restarts with the byte behind it: 00 00 00 00
      // becomes 00 00 03 00 00 03, the last 03 coming from the end rule.
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    ++p;
  }
  // A region ending in 00 would lose that zero to the start code that follows, and one ending in
  // 03 could not be told from one with an appended 03. Both get a final 03 that the reader drops.
  // An empty region gets nothing.
  if (end > begin && (end[-1] == 0 || end[-1] == 3)) at.push_back(static_cast<std::size_t>(end - base));
}

// The emulation-prevention bytes of an escaped region: their offsets from `base` are
// appended to `drops` (the final 03 included). False when the region is not one that
// escape_region writes.
bool collect_unescapes(const std::uint8_t* base, const std::uint8_t* p, const std::uint8_t* end, int zeros,
                       std::vector<std::size_t>& drops) {
  if (p == end) return true;
  const std::size_t first = drops.size();
  // A last 03 is taken as appended by the writer for now; the comparison at the bottom confirms it
  // from the byte before.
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
  // A region that is a lone 03 fails here: its body is empty, so the writer would have appended
  // nothing.
  if (appended != must_append) return false;
  if (appended) drops.push_back(static_cast<std::size_t>(body_end - base));
  return true;
}

// Inserts a 03 before each offset of `at` (ascending) in the first `size` bytes of `out`,
// which has room for them; moves every byte once at most.
void insert_escapes(std::uint8_t* out, std::size_t size, const std::vector<std::size_t>& at) {
  // Works from the back, so a tail is moved before its place is overwritten. For bytes a b c d e
  // and offsets 2 and 4, e moves to index 6 and 03 goes to 5, then c d move to 3 and 4 and 03 goes
  // to 2, giving a b 03 c d 03 e.
  std::size_t end = size;
  for (std::size_t j = at.size(); j > 0; --j) {
    const std::size_t e = at[j - 1];
    std::memmove(out + e + j, out + e, end - e);
    out[e + j - 1] = 3;
    end = e;
  }
}

// Calls `f(pointer, length)` for the pieces of [from, to) of a region's raw bytes: the
// region [begin, end) of `base` without the bytes at the offsets `drops`.
template <class F>
void for_raw_pieces(const std::uint8_t* base, std::size_t begin, std::size_t end, const std::size_t* drops,
                    const std::size_t* drops_end, std::size_t from, std::size_t to, F&& f) {
  // Example: region [10, 20) with a drop at 12 and a request for [1, 4). The first piece holds raw
  // bytes 0 and 1 and yields offset 11, length 1; the second starts at offset 13 with raw byte 2
  // and yields length 2.
  std::size_t raw = 0;  // raw offset of `begin`
  std::size_t at = begin;
  for (const std::size_t* d = drops;; ++d) {
    const std::size_t piece_end = d == drops_end ? end : *d;
    const std::size_t n = piece_end - at;
    const std::size_t lo = std::max(from, raw), hi = std::min(to, raw + n);
    if (lo < hi) f(base + at + (lo - raw), hi - lo);
    raw += n;
    if (d == drops_end || raw >= to) return;
    at = piece_end + 1;
  }
}

}  // namespace

// Appends the escaped form of raw to out, where zeros is the number of zero bytes directly before
// the region, up to two. Offsets are collected first, so out is resized once to its final size.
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
  // The upper bound is the escaped size, which is at least the raw size, so the whole region is
  // copied.
  for_raw_pieces(b, 0, escaped.size(), drops.data(), drops.data() + drops.size(), 0, escaped.size(),
                 [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

// ---- frame encryption -------------------------------------------------------------------

IvSequence::IvSequence() {
  // A random prefix and a counter make up each IV, because GCM loses its protection when one key
  // meets the same IV twice. The counter starts at a random 32-bit value inside a 64-bit number,
  // which leaves ample room before it wraps.
  random_bytes(prefix_);
  std::array<std::uint8_t, 4> start{};
  random_bytes(start);
  counter_.store((std::uint64_t{start[0]} << 24) | (std::uint64_t{start[1]} << 16) |
                 (std::uint64_t{start[2]} << 8) | std::uint64_t{start[3]});
}

std::array<std::uint8_t, kIvLength> IvSequence::next() {
  std::array<std::uint8_t, kIvLength> iv{};
  std::copy(prefix_.begin(), prefix_.end(), iv.begin());
  // The atomic increment gives concurrent callers different numbers, for which relaxed order
  // suffices.
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
  // Big-endian into bytes 4 to 11: a counter of 0x0102 ends the IV in 01 02.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return iv;
}

namespace {

// Makes `buffer` hold at least `n` bytes; it never shrinks, so a steady stream of frames
// neither allocates nor clears it again.
std::uint8_t* room_for(Bytes& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

bool uses_h264_form(FrameCodec codec, ByteView frame) {
  // A video frame of another codec also qualifies when it opens with a start code. Audio is
  // excluded first, whatever its bytes look like.
  return codec != FrameCodec::Audio && (codec == FrameCodec::H264 || looks_like_annex_b(frame));
}

}  // namespace

// Lays out clear header, ciphertext, tag, IV, IV length and key index, in that order. The returned
// view points into buffer, which may be longer than the view and must stay unchanged while the
// view is used. The input frame must not lie in buffer, as growing may move it.
std::expected<ByteView, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs,
                                                       FrameCodec codec, std::uint8_t key_index,
                                                       ByteView frame, Bytes& buffer) {
  if (uses_h264_form(codec, frame)) return encrypt_h264_frame(keys, ivs, key_index, frame, buffer);
  const std::size_t header = clear_header_length(codec, frame);
  const std::size_t total = frame.size() + kFrameTrailerLength;
  std::uint8_t* out = room_for(buffer, total);
  const auto iv = ivs.next();
  if (header > 0) std::memcpy(out, frame.data(), header);
  // The header goes in as associated data, so it stays readable, but a change to it on the way
  // makes opening fail.
  auto sealed = keys.seal_with(key_index, iv, [&](GcmOperation& op) {
    return op.aad(frame.first(header)) && op.update(frame.subspan(header), out + header) &&
           op.finish_seal(out + frame.size());
  });
  if (!sealed) return std::unexpected(from_outcome(sealed.error(), true));
  std::uint8_t* tail = out + frame.size() + kTagLength;
  std::memcpy(tail, iv.data(), kIvLength);
  tail[kIvLength] = kIvLength;
  tail[kIvLength + 1] = key_index;
  return ByteView(out, total);
}

std::expected<DecryptedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec,
                                                             ByteView frame, Bytes& buffer) {
  if (uses_h264_form(codec, frame)) return decrypt_h264_frame(keys, frame, buffer);
  auto parsed = parse_frame_layout(frame, clear_header_length(codec, frame), keys.ring_size());
  if (!parsed) return std::unexpected(from_layout(parsed.error()));
  const ByteView header = parsed->header;
  const ByteView sealed = parsed->sealed;
  if (sealed.size() < kTagLength) return std::unexpected(from_layout(LayoutError::ShortFrame));
  const std::size_t ct = sealed.size() - kTagLength;
  const std::size_t total = header.size() + ct;
  std::uint8_t* out = room_for(buffer, total);
  if (!header.empty()) std::memcpy(out, header.data(), header.size());
  // Plaintext reaches out before the tag is checked, and a ratchet trial overwrites it from the
  // same position.
  const OpenOutcome r = keys.open_with(parsed->tail.key_index, parsed->tail.iv, [&](GcmOperation& op) {
    return op.aad(header) && op.update(sealed.first(ct), out + header.size()) &&
           op.finish_open(sealed.data() + ct);
  });
  if (r != OpenOutcome::Ok && r != OpenOutcome::Ratcheted) {
    std::memset(out, 0, total);  // never leave unauthenticated plaintext behind
    return std::unexpected(from_outcome(r, false));
  }
  // The flag tells the caller that a later key of the ratchet chain opened this frame.
  return DecryptedFrame{ByteView(out, total), r == OpenOutcome::Ratcheted};
}

namespace {

// One NAL unit of an H.264 frame with the length of its clear part.
struct NalPlan {
  NalUnit unit;
  std::size_t clear = 0;  // bytes of the NAL unit (from its header) that stay clear
  bool slice = false;
  // Decryption: the encrypted region in the frame, its emulation-prevention bytes (a
  // range of H264Scratch::offsets) and its length without them.
  std::size_t region_begin = 0, region_end = 0;
  std::size_t drops_begin = 0, drops_end = 0;
  std::size_t raw_length = 0;
};

// Working space of one thread for H.264 frames, reused frame after frame.
struct H264Scratch {
  std::vector<NalUnit> units;
  std::vector<NalPlan> plan;
  Bytes aad;
  std::vector<std::size_t> offsets;  // where 03s go (encryption) or are dropped (decryption)
};

H264Scratch& h264_scratch() {
  thread_local H264Scratch scratch;
  return scratch;
}

// Fills `plan` with the NAL units of `frame`; false when a slice header is unreadable.
bool plan_nal_units(ByteView frame, H264Scratch& s) {
  // Works on encrypted frames as well: escaping keeps start codes out of the encrypted regions,
  // and the slice fields it reads lie in the clear part, so the receiver finds the same units and
  // clear lengths as the sender.
  find_nal_units(frame, s.units);
  s.plan.clear();
  for (const NalUnit& u : s.units) {
    // Starts as wholly clear; a slice then lowers the length to its header bytes.
    NalPlan p{u, u.end - u.payload, false};
    ByteView nal = frame.subspan(u.payload, u.end - u.payload);
    if (!nal.empty() && is_slice(nal[0])) {
      auto clear = slice_clear_length(nal);
      if (!clear) return false;
      p.clear = *clear;
      p.slice = true;
    }
    s.plan.push_back(p);
  }
  return true;
}

ByteView nal_of(ByteView frame, const NalPlan& p) {
  return frame.subspan(p.unit.payload, p.unit.end - p.unit.payload);
}

void put_u32_at(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The associated data: per NAL unit its clear length, its encrypted length and its clear
// bytes.
void write_h264_aad(ByteView frame, const std::vector<NalPlan>& plan, Bytes& aad, bool decrypting) {
  // Both sides must build the same bytes. A parameter set of 20 bytes gives 20, 0 and its content;
  // a slice with 3 clear and 500 encrypted bytes gives 3, 500 and those 3 bytes. When decrypting,
  // the 500 comes from raw_length, because the unit's size in the frame still includes escapes
  // and, in the last slice, the trailer.
  std::size_t n = 0;
  for (const NalPlan& p : plan) n += 8 + p.clear;
  std::uint8_t* w = room_for(aad, n);
  for (const NalPlan& p : plan) {
    const ByteView nal = nal_of(frame, p);
    put_u32_at(w, p.clear);
    put_u32_at(w + 4, decrypting ? (p.slice ? p.raw_length : 0) : nal.size() - p.clear);
    std::memcpy(w + 8, nal.data(), p.clear);
    w += 8 + p.clear;
  }
  aad.resize(n);  // never grows here: only trims to this frame's length
}

}  // namespace

std::expected<ByteView, FrameCryptError> encrypt_h264_frame(const KeyRing& keys, IvSequence& ivs,
                                                            std::uint8_t key_index, ByteView frame,
                                                            Bytes& buffer) {
  H264Scratch& s = h264_scratch();
  if (!plan_nal_units(frame, s))
    return std::unexpected(err(FrameCryptionState::EncryptionFailed, "unreadable slice header"));
  const auto last_slice = std::find_if(s.plan.rbegin(), s.plan.rend(), [](const NalPlan& p) { return p.slice; });
  // Without a slice there is no place for the tag and IV, so such a frame is an error and is not
  // passed through in the clear.
  if (last_slice == s.plan.rend())
    return std::unexpected(err(FrameCryptionState::EncryptionFailed, "no slice in the frame"));
  // The loops below recognise the last slice by its address, so the plan must not be changed from
  // here on.
  const NalPlan* const last = &*last_slice;
  write_h264_aad(frame, s.plan, s.aad, false);

  // Written in place as if nothing needed escaping (every NAL unit keeps its length, tag
  // and tail follow the last slice's ciphertext), then the few 03s are inserted.
  // Bytes before the first start code are not part of the frame the library sends.
  const std::size_t total = frame.size() - s.plan.front().unit.start_code + kFrameTrailerLength;
  std::uint8_t* out = room_for(buffer, total);
  const auto iv = ivs.next();
  std::size_t tag_at = 0;
  // The slices form one GCM stream with a single tag, in frame order; other units are copied as
  // they are.
  auto sealed = keys.seal_with(key_index, iv, [&](GcmOperation& op) {
    if (!op.aad(s.aad)) return false;
    std::uint8_t* w = out;
    for (const NalPlan& p : s.plan) {
      const std::size_t head = p.unit.payload - p.unit.start_code + p.clear;
      std::memcpy(w, frame.data() + p.unit.start_code, head);
      w += head;
      const ByteView rest = nal_of(frame, p).subspan(p.clear);
      if (!p.slice) {
        std::memcpy(w, rest.data(), rest.size());
        w += rest.size();
        continue;
      }
      if (!op.update(rest, w)) return false;
      w += rest.size();
      // Leaves a gap for tag, IV, IV length and key index behind the last slice. Units after it
      // are written beyond the gap, which is filled once sealing has finished.
      if (&p == last) {
        tag_at = static_cast<std::size_t>(w - out);
        w += kFrameTrailerLength;
      }
    }
    return op.finish_seal(out + tag_at);
  });
  if (!sealed) return std::unexpected(from_outcome(sealed.error(), true));
  std::uint8_t* tail = out + tag_at + kTagLength;
  std::memcpy(tail, iv.data(), kIvLength);
  tail[kIvLength] = kIvLength;
  tail[kIvLength + 1] = key_index;

  // Escapes: inside the ciphertext they are rare (two zeros in a row); the tail has some
  // (the IV counter's high bytes are zero, the key index is often 0).
  s.offsets.clear();
  std::size_t at = 0;
  // Walks the layout just written: start code and clear bytes, then the rest. The trailer counts
  // as part of the last slice's region, so it is escaped along with the ciphertext. With key index
  // 0 that region ends in 00 and gets a final 03.
  for (const NalPlan& p : s.plan) {
    at += p.unit.payload - p.unit.start_code + p.clear;
    std::size_t len = p.unit.end - p.unit.payload - p.clear;
    if (p.slice) {
      if (&p == last) len += kFrameTrailerLength;
      collect_escapes(out, out + at, out + at + len, trailing_zeros(nal_of(frame, p).first(p.clear)), s.offsets);
    }
    at += len;
  }
  // Growing may move the storage, so out is fetched again; the bytes written so far are kept.
  out = room_for(buffer, total + s.offsets.size());
  insert_escapes(out, total, s.offsets);
  return ByteView(out, total + s.offsets.size());
}

std::expected<DecryptedFrame, FrameCryptError> decrypt_h264_frame(KeyRing& keys, ByteView frame,
                                                                  Bytes& buffer) {
  H264Scratch& s = h264_scratch();
  if (!plan_nal_units(frame, s))
    return std::unexpected(err(FrameCryptionState::DecryptionFailed, "unreadable slice header"));
  const auto last_slice = std::find_if(s.plan.rbegin(), s.plan.rend(), [](const NalPlan& p) { return p.slice; });
  if (last_slice == s.plan.rend())
    return std::unexpected(err(FrameCryptionState::DecryptionFailed, "no slice in the frame"));
  NalPlan* const last = &*last_slice;

  // The encrypted regions are read where they lie, skipping their emulation-prevention
  // bytes.
  s.offsets.clear();
  for (NalPlan& p : s.plan) {
    if (!p.slice) continue;
    const ByteView nal = nal_of(frame, p);
    p.region_begin = p.unit.payload + p.clear;
    p.region_end = p.unit.end;
    // The slices share one offset vector, and each plan entry remembers its range by index, since
    // pointers would break when the vector grows.
    p.drops_begin = s.offsets.size();
    if (!collect_unescapes(frame.data(), frame.data() + p.region_begin, frame.data() + p.region_end,
                           trailing_zeros(nal.first(p.clear)), s.offsets))
      return std::unexpected(err(FrameCryptionState::DecryptionFailed, "bad escaping"));
    p.drops_end = s.offsets.size();
    p.raw_length = p.region_end - p.region_begin - (p.drops_end - p.drops_begin);
  }
  auto pieces = [&](const NalPlan& p, std::size_t from, std::size_t to, auto&& f) {
    for_raw_pieces(frame.data(), p.region_begin, p.region_end, s.offsets.data() + p.drops_begin,
                   s.offsets.data() + p.drops_end, from, to, f);
  };
  // Tag and tail lie wholly in the last region.
  if (last->raw_length < kFrameTrailerLength) return std::unexpected(from_layout(LayoutError::ShortFrame));
  // Escape bytes may fall inside the trailer, so it is gathered into one array. The tag comes
  // first in it, which is why trailer.data() is passed to finish_open, while parse_frame_tail
  // reads IV and key index from its end.
  std::array<std::uint8_t, kFrameTrailerLength> trailer;
  std::size_t filled = 0;
  pieces(*last, last->raw_length - kFrameTrailerLength, last->raw_length, [&](const std::uint8_t* p, std::size_t n) {
    std::memcpy(trailer.data() + filled, p, n);
    filled += n;
  });
  auto tail = parse_frame_tail(trailer, keys.ring_size());
  if (!tail) return std::unexpected(from_layout(tail.error()));
  // Must come before the associated data is written, as the sender recorded the ciphertext length
  // without the trailer.
  last->raw_length -= kFrameTrailerLength;  // the last region's plaintext length
  write_h264_aad(frame, s.plan, s.aad, true);

  std::size_t total = 0;
  for (const NalPlan& p : s.plan)
    total += p.unit.payload - p.unit.start_code + p.clear + (p.slice ? p.raw_length : p.unit.end - p.unit.payload - p.clear);
  std::uint8_t* const out = room_for(buffer, total);
  const OpenOutcome r = keys.open_with(tail->tail.key_index, tail->tail.iv, [&](GcmOperation& op) {
    if (!op.aad(s.aad)) return false;
    // The write position and ok belong inside the callback: open_with may run it again with
    // another key, and that run has to start from out.
    std::uint8_t* w = out;
    bool ok = true;
    for (const NalPlan& p : s.plan) {
      const std::size_t head = p.unit.payload - p.unit.start_code + p.clear;
      std::memcpy(w, frame.data() + p.unit.start_code, head);
      w += head;
      if (!p.slice) {
        const ByteView rest = nal_of(frame, p).subspan(p.clear);
        std::memcpy(w, rest.data(), rest.size());
        w += rest.size();
        continue;
      }
      // GCM carries its state from piece to piece, so the gaps left by escape bytes do not matter.
      // After a failed update ok keeps the cipher from being called again.
      pieces(p, 0, p.raw_length, [&](const std::uint8_t* in, std::size_t n) {
        ok = ok && op.update(ByteView(in, n), w);
        w += n;
      });
    }
    return ok && op.finish_open(trailer.data());
  });
  if (r != OpenOutcome::Ok && r != OpenOutcome::Ratcheted) {
    std::memset(out, 0, total);  // never leave unauthenticated plaintext behind
    return std::unexpected(from_outcome(r, false));
  }
  return DecryptedFrame{ByteView(out, total), r == OpenOutcome::Ratcheted};
}

// ---- data packets -----------------------------------------------------------------------

DataPacketCipher::DataPacketCipher(EncryptionAlgorithm algorithm, std::shared_ptr<KeyRing> keys)
    : algorithm_(algorithm), keys_(std::move(keys)) {}

std::expected<EncryptedPayload, std::string> DataPacketCipher::encrypt(std::string_view,
                                                                       std::uint32_t key_index,
                                                                       ByteView payload) {
  EncryptedPayload out;
  out.iv.resize(kIvLength);
  // A fresh random IV is drawn for each packet and carried with it; unlike frames, packets use no
  // counter.
  random_bytes(out.iv);
  out.key_index = key_index;
  // The result is ciphertext followed by the tag. Key index and IV travel beside it in their own
  // fields, and there is no associated data.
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
  // The ring would report a wrong length as a plain failure; testing it here lets the message name
  // the length.
  if (payload.iv.size() != kIvLength)
    return std::unexpected(
        "Decryption failed: IV length " + std::to_string(payload.iv.size()) + ", expected 12");
  OpenResult r = keys_->open(payload.key_index, payload.iv, {}, payload.data);
  switch (r.outcome) {
    case OpenOutcome::Ok:
    // A packet opened by a ratcheted key is returned like the others, without telling the caller.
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
  // The copy below writes as many bytes as payload.iv holds without resizing f.iv, so the length
  // has to be settled first.
  if (payload.iv.size() != kIvLength)
    return std::unexpected("unexpected IV length: " + std::to_string(payload.iv.size()));
  // The frame stores the key index in one byte: 255 fits, while 256 would become 0 in the cast and
  // name another key.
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
