// Encrypted media from peers: the encrypted-frame tail and layout, frame decryption of
// every codec form, the H.264 NAL scan and the emulation prevention of encrypted regions,
// the frame-metadata trailer, and data-packet decryption. The first input byte picks the
// road, the second (where used) a codec or a shift; the rest is the peer's bytes.
// Invariants:
//  - tails and layouts name parts that lie inside the frame, in order;
//  - what is encrypted decrypts back to itself, and a frame nobody encrypted under the
//    key does not decrypt;
//  - NAL units are ordered, start with a start code, and lie inside the buffer; a slice's
//    clear part lies inside its unit;
//  - escaping leaves no start-code pattern and unescapes back; what unescapes is exactly
//    what escaping that result writes;
//  - a trailer that reads lies inside the frame, and writing what it read reads the same;
//  - data packets round trip, and a data-track frame keeps its IV and key index.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/e2ee/data_packet_cipher.h"
#include "media/e2ee/frame_cipher.h"
#include "media/e2ee/h264.h"
#include "media/e2ee/key_ring.h"
#include "media/transform/packet_trailer.h"

using namespace vokari;
using namespace vokari::media;

namespace {

constexpr FrameCodec kCodecs[] = {FrameCodec::Audio, FrameCodec::Vp8, FrameCodec::Vp9,
                                  FrameCodec::H264,  FrameCodec::Av1, FrameCodec::OtherVideo};

std::shared_ptr<KeyRing> ring() {
  KeyProviderOptions options = default_key_provider_options();
  options.ratchet_window_size = 2;
  auto keys = std::make_shared<KeyRing>(options);
  const std::uint8_t material[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (!keys->set_shared_key(0, ByteView(material, sizeof material))) std::abort();
  return keys;
}

void check_layout(ByteView frame, std::size_t header) {
  if (auto tail = parse_frame_tail(frame, 16)) {
    if (tail->sealed_end + kIvLength + 2 != frame.size() || tail->tail.iv.size() != kIvLength ||
        tail->tail.key_index >= 16)
      std::abort();
  }
  if (auto layout = parse_frame_layout(frame, header, 16)) {
    const auto* begin = frame.data();
    const auto* end = frame.data() + frame.size();
    if (layout->header.data() != begin || layout->header.size() > header) std::abort();
    if (layout->sealed.data() != layout->header.data() + layout->header.size()) std::abort();
    if (layout->sealed.data() + layout->sealed.size() != layout->tail.iv.data()) std::abort();
    if (layout->tail.iv.data() + layout->tail.iv.size() + 2 != end) std::abort();
  }
}

void check_frames(std::uint8_t pick, ByteView frame) {
  const FrameCodec codec = kCodecs[pick % 6];
  check_layout(frame, clear_header_length(codec, frame));
  auto keys = ring();
  Bytes buffer;
  // Nobody encrypted this under the key: it cannot open (the chance of a forged tag aside).
  if (auto opened = decrypt_frame(*keys, codec, frame, buffer); opened && !keys->has_sif_trailer(frame)) {
    if (opened->data.size() > frame.size()) std::abort();
  }
  // Encrypting the bytes as a frame of this codec and decrypting gives them back.
  IvSequence ivs;
  Bytes sealed_buffer;
  auto sealed = encrypt_frame(*keys, ivs, codec, 0, frame, sealed_buffer);
  if (!sealed) return;  // a frame this codec's form cannot carry (H.264 without a slice, say)
  const Bytes sealed_copy(sealed->begin(), sealed->end());
  check_layout(sealed_copy, clear_header_length(codec, frame));
  Bytes plain_buffer;
  auto opened = decrypt_frame(*keys, codec, sealed_copy, plain_buffer);
  // The H.264 form carries the frame from its first start code on, as the packetizer does
  // (bytes before it never reach the wire).
  ByteView expected = frame;
  if (codec == FrameCodec::H264 || (codec == FrameCodec::OtherVideo && looks_like_annex_b(frame))) {
    const auto units = find_nal_units(frame);
    if (!units.empty()) expected = frame.subspan(units.front().start_code);
  }
  if (!opened || opened->data.size() != expected.size() ||
      !std::equal(expected.begin(), expected.end(), opened->data.begin()))
    std::abort();
}

bool start_code_at(ByteView b, std::size_t from, std::size_t to) {
  const std::size_t n = to - from;
  if (n == 3) return b[from] == 0 && b[from + 1] == 0 && b[from + 2] == 1;
  if (n == 4) return b[from] == 0 && b[from + 1] == 0 && b[from + 2] == 0 && b[from + 3] == 1;
  return false;
}

void check_h264(std::uint8_t pick, ByteView buffer) {
  std::size_t last_end = 0;
  for (const NalUnit& u : find_nal_units(buffer)) {
    if (u.start_code < last_end || u.payload <= u.start_code || u.end < u.payload || u.end > buffer.size())
      std::abort();
    if (!start_code_at(buffer, u.start_code, u.payload)) std::abort();
    last_end = u.end;
    const ByteView nal = buffer.subspan(u.payload, u.end - u.payload);
    if (auto clear = slice_clear_length(nal); clear && (*clear > nal.size() || *clear == 0)) std::abort();
  }
  const int zeros = pick % 3;
  Bytes escaped;
  escape_region(escaped, buffer, zeros);
  // No 00 00 0x (x <= 2) in the region, counting the zeros before it, and no final zero.
  Bytes seen(static_cast<std::size_t>(zeros), 0);
  seen.insert(seen.end(), escaped.begin(), escaped.end());
  for (std::size_t i = 0; i + 2 < seen.size(); ++i)
    if (seen[i] == 0 && seen[i + 1] == 0 && seen[i + 2] <= 2) std::abort();
  if (!escaped.empty() && escaped.back() == 0) std::abort();
  auto raw = unescape_region(escaped, zeros);
  if (!raw || *raw != Bytes(buffer.begin(), buffer.end())) std::abort();
  // The other way: what unescapes is what escaping writes.
  if (auto back = unescape_region(buffer, zeros)) {
    Bytes again;
    escape_region(again, *back, zeros);
    if (again != Bytes(buffer.begin(), buffer.end())) std::abort();
  }
}

void check_trailer(ByteView frame) {
  if (auto parsed = parse_trailer(frame)) {
    if (parsed->content_size + kTrailerFooterSize > frame.size()) std::abort();
    if (parsed->record.payload.size() > kMaxTrailerPayload) std::abort();
    Bytes rebuilt(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(parsed->content_size));
    if (!append_trailer(rebuilt, parsed->record)) std::abort();
    auto again = parse_trailer(rebuilt);
    if (!again || again->content_size != parsed->content_size || !(again->record == parsed->record)) std::abort();
  }
  // A record made of the input's bytes survives writing and reading.
  FrameMetadataRecord record;
  record.has_metadata = true;
  if (frame.size() >= 12) {
    std::memcpy(&record.user_timestamp, frame.data(), 8);
    std::memcpy(&record.frame_id, frame.data() + 8, 4);
    record.payload.assign(frame.begin() + 12, frame.end());
  }
  Bytes content{0, 0, 1, 0x65};
  if (!append_trailer(content, record)) return;
  auto read = parse_trailer(content);
  if (!read || read->content_size != 4) std::abort();
  if (read->record.user_timestamp != record.user_timestamp || read->record.frame_id != record.frame_id ||
      read->record.payload != record.payload)
    std::abort();
}

void check_data_packets(std::uint8_t pick, ByteView rest) {
  auto keys = ring();
  DataPacketCipher cipher(EncryptionAlgorithm::AesGcm, keys);
  // The peer's packet: an IV of any length, a key index, the sealed bytes.
  const std::size_t iv_length = std::min<std::size_t>(pick % 20, rest.size());
  EncryptedPayload payload;
  payload.iv.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(iv_length));
  payload.key_index = pick / 20;
  payload.data.assign(rest.begin() + static_cast<std::ptrdiff_t>(iv_length), rest.end());
  (void)cipher.decrypt("peer", payload);
  if (auto frame = data_track_frame_from_payload(payload)) {
    if (payload.iv.size() != kIvLength || frame->key_index != payload.key_index ||
        !std::equal(frame->iv.begin(), frame->iv.end(), payload.iv.begin()) || frame->payload != payload.data)
      std::abort();
  } else if (payload.iv.size() == kIvLength && payload.key_index <= 255) {
    std::abort();
  }
  auto sealed = cipher.encrypt("peer", 0, rest);
  if (!sealed) std::abort();
  auto opened = cipher.decrypt("peer", *sealed);
  if (!opened || *opened != Bytes(rest.begin(), rest.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[1];
  const ByteView rest(data + 2, size - 2);
  switch (data[0] % 4) {
    case 0: check_frames(pick, rest); break;
    case 1: check_h264(pick, rest); break;
    case 2: check_trailer(rest); break;
    default: check_data_packets(pick, rest); break;
  }
  return 0;
}
