#pragma once
// End-to-end encryption of media frames and data packets: the key ring with its
// derivation and ratchet, the encrypted-frame layout, the per-codec clear headers and the
// AES-GCM sealing. Nothing here sees the media library; the frame transformers that use it
// live in frame_cryptor.h.
//
// Key derivation. The key set at slot i is input keying material; the AES-256-GCM key is
//   HKDF-SHA256(ikm = material, salt = ratchet salt, info = kFrameKeyLabel, 32 bytes).
// Ratcheting a slot replaces its material with
//   HKDF-SHA256(ikm = material, salt = ratchet salt, info = kRatchetLabel, 32 bytes).
//
// Encrypted frame: clear header bytes | ciphertext | 16-byte tag | 12-byte IV | IV length
// (12) | key index. The clear header bytes are the associated data. H.264 (Annex B) frames
// keep every start code, every non-slice NAL unit and the start of every slice header in
// the clear; the encrypted parts are escaped so that they never hold a start-code pattern
// (see encrypt_h264_frame).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
// Tag, IV, IV-length byte and key-index byte.
inline constexpr std::size_t kFrameTrailerLength = kTagLength + kIvLength + 2;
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

 private:
  friend class KeyRing;
  explicit GcmOperation(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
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
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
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
// opening a frame under a slot's current key take no lock and copy no key: each thread
// keeps cipher contexts keyed once per key generation.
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
  std::expected<Bytes, OpenOutcome> seal(std::uint32_t index, ByteView iv, ByteView aad,
                                         ByteView plaintext) const;
  // The same, appending ciphertext and tag to `out`.
  std::expected<void, OpenOutcome> seal_to(std::uint32_t index, ByteView iv, ByteView aad,
                                           ByteView plaintext, Bytes& out) const;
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

  // Publishes the slot's usable generation to the lock-free readers (under mutex_).
  static void publish(Slot& slot);
  void install(Slot& slot, Bytes material, const AesKey& aes_key);
  // The slot's current key keyed into one of the calling thread's contexts, or null.
  evp_cipher_ctx_st* keyed_context(std::uint32_t index, bool seal, std::uint64_t& generation) const;

  const KeyProviderOptions options_;
  const int ring_size_;
  mutable std::mutex mutex_;
  std::unique_ptr<Slot[]> slots_;
  std::int32_t current_index_ = 0;
  std::atomic<std::shared_ptr<const Bytes>> sif_trailer_;
};

// ---- frame layout -----------------------------------------------------------------------

enum class LayoutError : std::uint8_t { ShortFrame, BadIvLength, UnknownKeyIndex };
std::string_view to_string(LayoutError error);

struct FrameTail {
  ByteView iv;
  std::uint8_t key_index = 0;
};

// Splits the last bytes of an encrypted frame (tag and everything after it excluded from
// `body`): `sealed_end` is the size of the part before the IV (ciphertext and tag).
struct ParsedTail {
  FrameTail tail;
  std::size_t sealed_end = 0;
};
std::expected<ParsedTail, LayoutError> parse_frame_tail(ByteView frame, int ring_size);

// Generic layout: header | sealed | IV | 12 | key index.
struct ParsedFrame {
  ByteView header;
  ByteView sealed;  // ciphertext and tag
  FrameTail tail;
};
// `header_length` is the codec's clear header; a frame shorter than header plus trailer
// keeps what fits (as the writer does for frames shorter than the header).
std::expected<ParsedFrame, LayoutError> parse_frame_layout(ByteView frame, std::size_t header_length,
                                                           int ring_size);

// ---- codecs -----------------------------------------------------------------------------

enum class FrameCodec : std::uint8_t { Audio, Vp8, Vp9, H264, Av1, OtherVideo };

// FrameCodec from an RTP codec name ("opus", "VP8", "H264", ...; case-insensitive).
FrameCodec frame_codec_from_name(std::string_view name, bool audio);

// Whether the frame is H.264 in Annex B form (starts with a start code). Video frames
// that do are handled as H.264 whatever their payload type says.
bool looks_like_annex_b(ByteView frame);

// Clear header of the codecs with a fixed one: Opus 1, VP8 10 on a key frame and 3 on a
// delta frame, VP9 and others 0.
std::size_t clear_header_length(FrameCodec codec, ByteView frame);

// ---- H.264 ------------------------------------------------------------------------------

struct NalUnit {
  std::size_t start_code = 0;  // offset of the start code
  std::size_t payload = 0;     // offset of the NAL header
  std::size_t end = 0;         // one past the last byte of the NAL unit
};
// NAL units of an Annex-B buffer, split exactly as the media library's packetizer splits
// them (a zero byte before 00 00 01 belongs to the start code).
std::vector<NalUnit> find_nal_units(ByteView buffer);
// The same into `units` (cleared first), for callers that reuse the vector.
void find_nal_units(ByteView buffer, std::vector<NalUnit>& units);

// Bytes of a slice NAL unit (type 1 or 5, header included) up to and including the byte
// that ends pic_parameter_set_id; nothing when the slice header cannot be read.
std::optional<std::size_t> slice_clear_length(ByteView nal);

// Emulation prevention of an encrypted region that follows `preceding_zeros` (0..2) zero
// bytes: a 03 goes after every 00 00 that is followed by a byte up to 03, and a final 03
// is appended when the region's last byte is 00 or 03, so the region never ends in a zero
// that a following start code could take.
void escape_region(Bytes& out, ByteView raw, int preceding_zeros);
std::optional<Bytes> unescape_region(ByteView escaped, int preceding_zeros);

// ---- frame encryption -------------------------------------------------------------------

// IVs of one cryptor: a random 4-byte prefix and an 8-byte big-endian frame counter that
// starts at a random value below 2^32, so IVs never repeat under one key.
class IvSequence {
 public:
  IvSequence();
  std::array<std::uint8_t, kIvLength> next();

 private:
  std::array<std::uint8_t, 4> prefix_{};
  std::atomic<std::uint64_t> counter_;
};

struct FrameCryptError {
  FrameCryptionState state = FrameCryptionState::InternalError;
  std::string_view reason;  // a fixed text: reporting a failure allocates nothing
};

// Frame encryption and decryption write into `buffer`, a reusable buffer of the caller,
// and return the part of it that holds the result; the buffer keeps its size and storage
// between calls, so frames of a steady stream cost no allocation. The result stays valid
// until the buffer is used again.
std::expected<ByteView, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs,
                                                       FrameCodec codec, std::uint8_t key_index,
                                                       ByteView frame, Bytes& buffer);

struct DecryptedFrame {
  ByteView data;
  bool ratcheted = false;
};
std::expected<DecryptedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec,
                                                             ByteView frame, Bytes& buffer);

// The H.264 forms, used by the two above for Annex-B frames.
std::expected<ByteView, FrameCryptError> encrypt_h264_frame(const KeyRing& keys, IvSequence& ivs,
                                                            std::uint8_t key_index, ByteView frame,
                                                            Bytes& buffer);
std::expected<DecryptedFrame, FrameCryptError> decrypt_h264_frame(KeyRing& keys, ByteView frame,
                                                                  Bytes& buffer);

// ---- data packets -----------------------------------------------------------------------

struct EncryptedPayload {
  Bytes data;  // ciphertext and tag
  Bytes iv;
  std::uint32_t key_index = 0;
};

// Data packets: a fresh random 12-byte IV each, AES-GCM under the key of `key_index`.
// Errors are the texts "Encryption failed: ..." and "Decryption failed: ...".
class DataPacketCipher {
 public:
  DataPacketCipher(EncryptionAlgorithm algorithm, std::shared_ptr<KeyRing> keys);
  std::expected<EncryptedPayload, std::string> encrypt(std::string_view participant_identity,
                                                       std::uint32_t key_index, ByteView payload);
  std::expected<Bytes, std::string> decrypt(std::string_view participant_identity,
                                            const EncryptedPayload& payload);

 private:
  EncryptionAlgorithm algorithm_;
  std::shared_ptr<KeyRing> keys_;
};

// A data-track frame as the data-track managers exchange it: IV of exactly 12 bytes and a
// one-byte key index. Refuses other payloads with "unexpected IV length: N" and
// "key index out of range: ...".
struct DataTrackEncryptedFrame {
  Bytes payload;
  std::array<std::uint8_t, kIvLength> iv{};
  std::uint8_t key_index = 0;
};
std::expected<DataTrackEncryptedFrame, std::string> data_track_frame_from_payload(
    EncryptedPayload payload);

}  // namespace vokari::media
