#pragma once
// Encryption of media frames: the encrypted-frame layout, the per-codec clear headers and
// the frame cipher. Nothing here sees the media library; the frame transformers that use
// it live in frame_cryptor.h.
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
#include <string_view>

#include "media/e2ee/h264.h"
#include "media/e2ee/key_ring.h"

namespace vokari::media {

// Tag, IV, IV-length byte and key-index byte.
inline constexpr std::size_t kFrameTrailerLength = kTagLength + kIvLength + 2;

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
std::expected<ParsedFrame, LayoutError> parse_frame_layout(ByteView frame, std::size_t header_length, int ring_size);

// ---- codecs -----------------------------------------------------------------------------

enum class FrameCodec : std::uint8_t { Audio, Vp8, Vp9, H264, Av1, OtherVideo };

// FrameCodec from an RTP codec name ("opus", "VP8", "H264", ...; case-insensitive).
FrameCodec frame_codec_from_name(std::string_view name, bool audio);

// Whether the frame looks like H.264 in Annex B form (starts with a start code). Only
// video of no known codec is told apart this way: VP8, VP9 and AV1 frames (and their
// ciphertext) may start with those bytes too.
bool looks_like_annex_b(ByteView frame);

// Clear header of the codecs with a fixed one: Opus 1, VP8 10 on a key frame and 3 on a
// delta frame, VP9 and others 0.
std::size_t clear_header_length(FrameCodec codec, ByteView frame);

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
std::expected<ByteView, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs, FrameCodec codec,
                                                       std::uint8_t key_index, ByteView frame, Bytes& buffer);

struct DecryptedFrame {
  ByteView data;
  bool ratcheted = false;
};
std::expected<DecryptedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec, ByteView frame,
                                                             Bytes& buffer);

// The H.264 forms, used by the two above for H.264 frames and for Annex-B frames of no
// known codec.
std::expected<ByteView, FrameCryptError> encrypt_h264_frame(const KeyRing& keys, IvSequence& ivs,
                                                            std::uint8_t key_index, ByteView frame, Bytes& buffer);
std::expected<DecryptedFrame, FrameCryptError> decrypt_h264_frame(KeyRing& keys, ByteView frame, Bytes& buffer);

}  // namespace vokari::media
