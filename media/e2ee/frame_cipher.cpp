#include "media/e2ee/frame_cipher.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utils/secure_random.h"

namespace vokari::media {

namespace {

FrameCryptError err(FrameCryptionState state, std::string_view reason) { return FrameCryptError{state, reason}; }

FrameCryptError from_outcome(OpenOutcome o, bool encrypting) {
  switch (o) {
    case OpenOutcome::MissingKey: return err(FrameCryptionState::MissingKey, "no key");
    case OpenOutcome::UnknownKeyIndex:
      return err(encrypting ? FrameCryptionState::EncryptionFailed : FrameCryptionState::DecryptionFailed,
                 to_string(LayoutError::UnknownKeyIndex));
    default:
      return encrypting ? err(FrameCryptionState::EncryptionFailed, "encryption failed")
                        : err(FrameCryptionState::DecryptionFailed, "authentication failed");
  }
}

FrameCryptError from_layout(LayoutError e) { return err(FrameCryptionState::DecryptionFailed, to_string(e)); }

}  // namespace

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

std::expected<ParsedFrame, LayoutError> parse_frame_layout(ByteView frame, std::size_t header_length, int ring_size) {
  auto tail = parse_frame_tail(frame, ring_size);
  if (!tail) return std::unexpected(tail.error());
  const std::size_t header = std::min(header_length, frame.size() - kFrameTrailerLength);
  ParsedFrame p;
  p.header = frame.first(header);
  p.sealed = frame.subspan(header, tail->sealed_end - header);
  p.tail = tail->tail;
  return p;
}

// ---- codecs -----------------------------------------------------------------------------

FrameCodec frame_codec_from_name(std::string_view name, bool audio) {
  if (audio) return FrameCodec::Audio;
  auto eq = [&](std::string_view other) {
    return name.size() == other.size() && std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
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

// ---- frame encryption -------------------------------------------------------------------

IvSequence::IvSequence() {
  random_bytes(prefix_);
  std::array<std::uint8_t, 4> start{};
  random_bytes(start);
  counter_.store((std::uint64_t{start[0]} << 24) | (std::uint64_t{start[1]} << 16) | (std::uint64_t{start[2]} << 8) |
                 std::uint64_t{start[3]});
}

std::array<std::uint8_t, kIvLength> IvSequence::next() {
  std::array<std::uint8_t, kIvLength> iv{};
  std::copy(prefix_.begin(), prefix_.end(), iv.begin());
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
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

// The codec decides; only video of no known codec is taken for H.264 by its start code.
bool uses_h264_form(FrameCodec codec, ByteView frame) {
  return codec == FrameCodec::H264 || (codec == FrameCodec::OtherVideo && looks_like_annex_b(frame));
}

}  // namespace

std::expected<ByteView, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs, FrameCodec codec,
                                                       std::uint8_t key_index, ByteView frame, Bytes& buffer) {
  if (uses_h264_form(codec, frame)) return encrypt_h264_frame(keys, ivs, key_index, frame, buffer);
  const std::size_t header = clear_header_length(codec, frame);
  const std::size_t total = frame.size() + kFrameTrailerLength;
  std::uint8_t* out = room_for(buffer, total);
  const auto iv = ivs.next();
  if (header > 0) std::memcpy(out, frame.data(), header);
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

std::expected<DecryptedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec, ByteView frame,
                                                             Bytes& buffer) {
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
  const OpenOutcome r = keys.open_with(parsed->tail.key_index, parsed->tail.iv, [&](GcmOperation& op) {
    return op.aad(header) && op.update(sealed.first(ct), out + header.size()) && op.finish_open(sealed.data() + ct);
  });
  if (r != OpenOutcome::Ok && r != OpenOutcome::Ratcheted) {
    if (total > 0) std::memset(out, 0, total);  // never leave unauthenticated plaintext behind
    return std::unexpected(from_outcome(r, false));
  }
  return DecryptedFrame{ByteView(out, total), r == OpenOutcome::Ratcheted};
}

namespace {

// One NAL unit of an H.264 frame with the length of its clear part.
struct NalPlan {
  NalUnit unit;
  std::size_t clear = 0;  // bytes of the NAL unit (from its header) that stay clear
  bool slice = false;
};

// Working space of one thread for H.264 frames, reused frame after frame.
struct H264Scratch {
  std::vector<NalUnit> units;
  std::vector<NalPlan> plan;     // encryption
  std::vector<EscapedNal> read;  // decryption
  Bytes aad;
  std::vector<std::size_t> offsets;  // where 03s go (encryption) or are dropped (decryption)
};

H264Scratch& h264_scratch() {
  thread_local H264Scratch scratch;
  return scratch;
}

// Fills the plan with the NAL units of `frame`: its last slice, or `failure` when a slice
// header is unreadable or there is no slice.
std::expected<NalPlan*, FrameCryptError> plan_nal_units(ByteView frame, H264Scratch& s, FrameCryptionState failure) {
  find_nal_units(frame, s.units);
  s.plan.clear();
  for (const NalUnit& u : s.units) {
    NalPlan p{u, u.end - u.payload, false};
    ByteView nal = frame.subspan(u.payload, u.end - u.payload);
    if (!nal.empty() && is_slice(nal[0])) {
      auto clear = slice_clear_length(nal);
      if (!clear) return std::unexpected(err(failure, "unreadable slice header"));
      p.clear = *clear;
      p.slice = true;
    }
    s.plan.push_back(p);
  }
  const auto last = std::find_if(s.plan.rbegin(), s.plan.rend(), [](const NalPlan& p) { return p.slice; });
  if (last == s.plan.rend()) return std::unexpected(err(failure, "no slice in the frame"));
  return &*last;
}

ByteView nal_of(ByteView frame, const NalUnit& u) { return frame.subspan(u.payload, u.end - u.payload); }

void put_u32_at(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The associated data: per NAL unit its clear length, its encrypted length and its clear
// bytes.
template <class Unit, class EncryptedLength>
void write_h264_aad(ByteView frame, const std::vector<Unit>& units, Bytes& aad, EncryptedLength&& encrypted) {
  std::size_t n = 0;
  for (const Unit& u : units) n += 8 + u.clear;
  std::uint8_t* w = room_for(aad, n);
  for (const Unit& u : units) {
    put_u32_at(w, u.clear);
    put_u32_at(w + 4, encrypted(u));
    std::memcpy(w + 8, frame.data() + u.unit.payload, u.clear);
    w += 8 + u.clear;
  }
  aad.resize(n);  // never grows here: only trims to this frame's length
}

}  // namespace

std::expected<ByteView, FrameCryptError> encrypt_h264_frame(const KeyRing& keys, IvSequence& ivs,
                                                            std::uint8_t key_index, ByteView frame, Bytes& buffer) {
  H264Scratch& s = h264_scratch();
  auto planned = plan_nal_units(frame, s, FrameCryptionState::EncryptionFailed);
  if (!planned) return std::unexpected(planned.error());
  const NalPlan* const last = *planned;
  write_h264_aad(frame, s.plan, s.aad, [](const NalPlan& p) { return p.unit.end - p.unit.payload - p.clear; });

  // Written in place as if nothing needed escaping (every NAL unit keeps its length, tag
  // and tail follow the last slice's ciphertext), collecting where the 03s go on the way;
  // then the few 03s are inserted. Escapes inside the ciphertext are rare (two zeros in a
  // row); the tail has some (the IV counter's high bytes are zero, the key index is often
  // 0). Bytes before the first start code are not part of the frame the library sends.
  const std::size_t total = frame.size() - s.plan.front().unit.start_code + kFrameTrailerLength;
  std::uint8_t* out = room_for(buffer, total);
  const auto iv = ivs.next();
  s.offsets.clear();
  std::size_t tag_at = 0;
  EscapeScan last_scan(0);  // the last slice's, which goes on over tag and tail
  auto sealed = keys.seal_with(key_index, iv, [&](GcmOperation& op) {
    if (!op.aad(s.aad)) return false;
    std::uint8_t* w = out;
    for (const NalPlan& p : s.plan) {
      const std::size_t head = p.unit.payload - p.unit.start_code + p.clear;
      std::memcpy(w, frame.data() + p.unit.start_code, head);
      w += head;
      const ByteView rest = nal_of(frame, p.unit).subspan(p.clear);
      if (!p.slice) {
        std::memcpy(w, rest.data(), rest.size());
        w += rest.size();
        continue;
      }
      // Each slice's ciphertext is scanned for its escapes right after it is written,
      // while it is still in the processor's cache.
      if (!op.update(rest, w)) return false;
      EscapeScan scan(trailing_zeros(nal_of(frame, p.unit).first(p.clear)));
      scan.scan(out, w, w + rest.size(), s.offsets);
      w += rest.size();
      if (&p == last) {
        tag_at = static_cast<std::size_t>(w - out);
        last_scan = scan;
        w += kFrameTrailerLength;
      } else {
        scan.finish(out, w, s.offsets);
      }
    }
    return op.finish_seal(out + tag_at);
  });
  if (!sealed) return std::unexpected(from_outcome(sealed.error(), true));
  std::uint8_t* tail = out + tag_at + kTagLength;
  std::memcpy(tail, iv.data(), kIvLength);
  tail[kIvLength] = kIvLength;
  tail[kIvLength + 1] = key_index;
  // Nothing after the last slice is escaped, so its tail's escapes come last.
  last_scan.scan(out, out + tag_at, out + tag_at + kFrameTrailerLength, s.offsets);
  last_scan.finish(out, out + tag_at + kFrameTrailerLength, s.offsets);

  out = room_for(buffer, total + s.offsets.size());
  insert_escapes(out, total, s.offsets);
  return ByteView(out, total + s.offsets.size());
}

std::expected<DecryptedFrame, FrameCryptError> decrypt_h264_frame(KeyRing& keys, ByteView frame, Bytes& buffer) {
  H264Scratch& s = h264_scratch();
  // One walk finds the NAL units, the slices' clear parts and the emulation-prevention
  // bytes of the encrypted regions, which are then read where they lie, skipping those.
  switch (walk_encrypted_frame(frame, s.read, s.offsets)) {
    case WalkFault::None: break;
    case WalkFault::SliceHeader:
      return std::unexpected(err(FrameCryptionState::DecryptionFailed, "unreadable slice header"));
    case WalkFault::NoSlice: return std::unexpected(err(FrameCryptionState::DecryptionFailed, "no slice in the frame"));
    case WalkFault::Escaping: return std::unexpected(err(FrameCryptionState::DecryptionFailed, "bad escaping"));
  }
  EscapedNal* last = nullptr;
  for (EscapedNal& u : s.read)
    if (u.slice) last = &u;
  auto pieces = [&](const EscapedNal& u, std::size_t from, std::size_t to, auto&& f) {
    for_raw_pieces(frame.data(), u.region_begin(), u.unit.end, s.offsets.data() + u.drops_begin,
                   s.offsets.data() + u.drops_end, from, to, f);
  };
  // Tag and tail lie wholly in the last region.
  if (last->raw_length < kFrameTrailerLength) return std::unexpected(from_layout(LayoutError::ShortFrame));
  std::array<std::uint8_t, kFrameTrailerLength> trailer;
  std::size_t filled = 0;
  pieces(*last, last->raw_length - kFrameTrailerLength, last->raw_length, [&](const std::uint8_t* p, std::size_t n) {
    std::memcpy(trailer.data() + filled, p, n);
    filled += n;
  });
  auto tail = parse_frame_tail(trailer, keys.ring_size());
  if (!tail) return std::unexpected(from_layout(tail.error()));
  last->raw_length -= kFrameTrailerLength;  // the last region's plaintext length
  write_h264_aad(frame, s.read, s.aad, [](const EscapedNal& u) { return u.slice ? u.raw_length : 0; });

  std::size_t total = 0;
  for (const EscapedNal& u : s.read)
    total += u.unit.payload - u.unit.start_code + u.clear + (u.slice ? u.raw_length : 0);
  std::uint8_t* const out = room_for(buffer, total);
  const OpenOutcome r = keys.open_with(tail->tail.key_index, tail->tail.iv, [&](GcmOperation& op) {
    if (!op.aad(s.aad)) return false;
    std::uint8_t* w = out;
    bool ok = true;
    for (const EscapedNal& u : s.read) {
      const std::size_t head = u.unit.payload - u.unit.start_code + u.clear;
      std::memcpy(w, frame.data() + u.unit.start_code, head);
      w += head;
      if (!u.slice) continue;
      pieces(u, 0, u.raw_length, [&](const std::uint8_t* in, std::size_t n) {
        ok = ok && op.update(ByteView(in, n), w);
        w += n;
      });
    }
    return ok && op.finish_open(trailer.data());
  });
  if (r != OpenOutcome::Ok && r != OpenOutcome::Ratcheted) {
    if (total > 0) std::memset(out, 0, total);  // never leave unauthenticated plaintext behind
    return std::unexpected(from_outcome(r, false));
  }
  return DecryptedFrame{ByteView(out, total), r == OpenOutcome::Ratcheted};
}

}  // namespace vokari::media
