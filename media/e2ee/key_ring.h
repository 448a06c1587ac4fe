#pragma once
// The key ring of end-to-end media encryption: per slot a shared key with its derivation
// and ratchet, and AES-256-GCM under it.
//
// Key derivation. The key set at slot i is input keying material; the AES-256-GCM key is
//   HKDF-SHA256(ikm = material, salt = ratchet salt, info = kFrameKeyLabel, 32 bytes).
// Ratcheting a slot replaces its material with
//   HKDF-SHA256(ikm = material, salt = ratchet salt, info = kRatchetLabel, 32 bytes).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/bytes.h"

struct evp_cipher_ctx_st;

namespace vokari::media {

using ::vokari::Bytes;
using ::vokari::ByteView;

// Default ratchet salt of every client (20 ASCII characters); all clients of a room must
// use the same value.
inline constexpr std::string_view kDefaultRatchetSalt = "vokari-e2ee-salt-v01";
inline constexpr std::string_view kFrameKeyLabel = "vokari e2ee frame key";
inline constexpr std::string_view kRatchetLabel = "vokari e2ee key ratchet";

inline constexpr std::size_t kIvLength = 12;
inline constexpr std::size_t kTagLength = 16;
inline constexpr int kMaxKeyRingSize = 256;

// The cipher code of a cryptor: 0 AES-GCM, 1 AES-CBC. Any other code is taken as 0.
// Only AES-GCM is implemented; a cryptor asked for AES-CBC uses AES-GCM as well.
enum class EncryptionAlgorithm : std::uint8_t { AesGcm = 0, AesCbc = 1 };
EncryptionAlgorithm encryption_algorithm_from_code(int code);

enum class FrameCryptionState : std::uint8_t {
  New = 0,
  Ok = 1,
  EncryptionFailed = 2,
  DecryptionFailed = 3,
  MissingKey = 4,
  KeyRatcheted = 5,
  InternalError = 6,
};
std::string_view to_string(FrameCryptionState state);

struct KeyProviderOptions {
  Bytes ratchet_salt;
  std::int32_t ratchet_window_size = 16;
  std::int32_t failure_tolerance = -1;  // -1: no limit
  std::int32_t key_ring_size = 16;
  bool discard_frame_when_cryptor_not_ready = false;
};

// The options every client uses for a room's media key.
KeyProviderOptions default_key_provider_options();

// ---- primitives -------------------------------------------------------------------------

using AesKey = std::array<std::uint8_t, 32>;

// AES-256-GCM. `out` receives ciphertext followed by the 16-byte tag.
bool gcm_seal(const AesKey& key, ByteView iv, ByteView aad, ByteView plaintext, Bytes& out);
// `sealed` is ciphertext followed by the tag; `out` receives the plaintext.
bool gcm_open(const AesKey& key, ByteView iv, ByteView aad, ByteView sealed, Bytes& out);

// ---- key ring ---------------------------------------------------------------------------

// One slot's key: its material, the derived AES key and a generation number that changes
// whenever the slot is set or ratcheted (unique within the process).
struct SlotKey {
  Bytes material;
  AesKey aes_key{};
  std::uint64_t generation = 0;
};

enum class OpenOutcome : std::uint8_t { Ok, Ratcheted, Failed, MissingKey, UnknownKeyIndex };

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::Failed;
  Bytes plaintext;
};

// One AES-256-GCM operation fed in pieces: all associated data first, then the text in
// any number of chunks (the same result as one chunk), then the tag. It runs on a context
// of the calling thread that keeps its key schedule between frames: only the IV changes.
class GcmOperation {
 public:
  bool aad(ByteView data);
  // Writes in.size() bytes to `out`.
  bool update(ByteView in, std::uint8_t* out);
  // Sealing: writes the 16-byte tag to `tag`.
  bool finish_seal(std::uint8_t* tag);
  // Opening: true when the text and associated data match `tag` (16 bytes).
  bool finish_open(const std::uint8_t* tag);

  // On a context started with key and IV.
  explicit GcmOperation(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}

 private:
  evp_cipher_ctx_st* ctx_;
};

// A borrowed callable, for the operations that run a caller's steps without storing them.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit on purpose, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The steps of one AES-GCM operation; true when every step (the tag check included)
// succeeded.
using GcmSteps = FunctionRef<bool(GcmOperation&)>;

// Shared-key mode: one key per slot for every participant. Thread-safe: cryptors on the
// media library's threads read it while the room sets or ratchets keys. Sealing and
// opening a frame under a slot's current key take no lock and copy no key: the ring keeps
// a few cipher contexts per direction, keyed once per key and taken by a flag; they are
// cleansed and freed with the ring.
//
// A frame that no key opens costs one attempt under the slot's key; the ratchet window is
// walked for the first such frame after the slot's key changed and then for every
// kWindowRetryInterval-th, so frames made under a stale or foreign key cannot make the
// receiver derive and try the whole window for each of them. The window's keys are derived
// once per slot key.
class KeyRing {
 public:
  static constexpr std::uint64_t kWindowRetryInterval = 32;

  explicit KeyRing(KeyProviderOptions options);
  ~KeyRing();
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  const KeyProviderOptions& options() const { return options_; }
  int ring_size() const { return ring_size_; }

  // False when the index is outside the ring or the key is empty.
  bool set_shared_key(std::int32_t index, ByteView key);
  // Ratchets the slot forward once; the new material, or nothing for an empty slot.
  std::optional<Bytes> ratchet_shared_key(std::int32_t index);
  // The slot's current material (the same one the other participants hold).
  std::optional<Bytes> export_shared_key(std::int32_t index) const;
  // The index of the key set last (0 before any).
  std::int32_t current_key_index() const;

  void set_sif_trailer(ByteView trailer);
  Bytes sif_trailer() const;
  // Whether `frame` ends with the server's injected-frame trailer (never with none set).
  bool has_sif_trailer(ByteView frame) const;

  // A copy of the usable key of `index`, or nothing (outside the ring, empty, or disabled
  // after too many failures).
  std::optional<SlotKey> key(std::uint32_t index) const;

  // AES-GCM under the key of `index`.
  std::expected<Bytes, OpenOutcome> seal(std::uint32_t index, ByteView iv, ByteView aad, ByteView plaintext) const;
  // The same, appending ciphertext and tag to `out`.
  std::expected<void, OpenOutcome> seal_to(std::uint32_t index, ByteView iv, ByteView aad, ByteView plaintext,
                                           Bytes& out) const;
  // Tries the key of `index`; when that fails, ratchets a copy forward up to the ratchet
  // window and, on success, adopts the ratcheted key for the slot. Failures count towards
  // the failure tolerance.
  OpenResult open(std::uint32_t index, ByteView iv, ByteView aad, ByteView sealed);

  // The two above with the caller's steps: `steps` runs once on a sealing operation
  // started with the 12-byte `iv` under the key of `index`.
  std::expected<void, OpenOutcome> seal_with(std::uint32_t index, ByteView iv, GcmSteps steps) const;
  // `steps` runs on an opening operation under the key of `index` and, when it fails,
  // again under each key the ratchet leads to (see open); each run must redo every step.
  OpenOutcome open_with(std::uint32_t index, ByteView iv, GcmSteps steps);

  static AesKey derive_aes_key(ByteView material, ByteView salt);
  static Bytes ratchet_material(ByteView material, ByteView salt);

 private:
  struct RatchetStep {
    Bytes material;
    AesKey aes_key{};
  };
  using Window = std::vector<RatchetStep>;
  struct Slot;
  struct PoolEntry;
  struct ContextPool;
  // A cipher context keyed with a slot's key, held for one operation.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class KeyRing;
    evp_cipher_ctx_st* ctx_ = nullptr;
    PoolEntry* entry_ = nullptr;        // a pooled context, given back at the end
    evp_cipher_ctx_st* own_ = nullptr;  // or one of its own, freed at the end
  };

  // Publishes the slot's usable generation to the lock-free readers (under mutex_).
  static void publish(Slot& slot);
  void install(Slot& slot, Bytes material, const AesKey& aes_key);
  // Holds a context keyed with the slot's usable key (its generation in `generation`);
  // false with generation 0 when there is none, or when OpenSSL refuses.
  bool lease(std::uint32_t index, bool seal, Lease& lease, std::uint64_t& generation) const;

  const KeyProviderOptions options_;
  const int ring_size_;
  mutable std::mutex mutex_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<ContextPool> seal_pool_, open_pool_;
  std::int32_t current_index_ = 0;
  std::atomic<std::shared_ptr<const Bytes>> sif_trailer_;
};

}  // namespace vokari::media
