// Opening sealed messages under a fixed room key. The first input byte picks the road in:
//   0: the input is the sealed message itself;
//   1: the input is a plaintext, encrypted under the room key first (reaches the
//      envelope and signature checks);
//   2: the input gives counter, time, addressee and payload bytes of an envelope signed
//      by a fixed identity (reaches the addressee, clock, counter and payload checks).
// Invariants: a refusal never changes the replay table; an accepted message's counter is
// refused as a replay the second time.

#include <cstdint>
#include <cstdlib>

#include "src/proto/crypto.h"
#include "src/proto/sealed.h"

using namespace vokari::proto;

namespace {

constexpr std::uint64_t kNow = 1700000000;

struct Fixture {
  RoomKeys keys;
  Identity sender = identity_from_seed(Key32{7});
  Identity receiver = identity_from_seed(Key32{9});
  Fixture() {
    RoomSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    keys = derive_room_keys(secret);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

Bytes encrypt(const Fixture& f, ByteView plain) {
  const Nonce24 nonce{1, 2, 3};
  auto c = xchacha20poly1305_seal(f.keys.seal_key, nonce, f.keys.room_id, plain);
  if (!c) std::abort();
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), c->begin(), c->end());
  return out;
}

void open_and_check(const Fixture& f, ByteView sealed) {
  ReplayTable table;
  PublicKey other{};
  other.fill(0x55);
  table.accept(other, 3);
  const ReplayTable before = table;
  auto opened = open_sealed(f.keys, f.receiver.public_key(), kNow, table, sealed);
  if (!opened) {
    if (!(table == before)) std::abort();
    return;
  }
  if (table.size() != before.size() + (opened->sender == other ? 0 : 1)) std::abort();
  auto replayed = open_sealed(f.keys, f.receiver.public_key(), kNow, table, sealed);
  if (replayed || replayed.error() != SealError::Replay) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: open_and_check(f, rest); break;
    case 1: open_and_check(f, encrypt(f, rest)); break;
    default: {
      if (rest.size() < 4) return 0;
      Envelope e;
      e.sender = f.sender.public_key();
      if (rest[0] & 1) e.recipient = f.receiver.public_key();
      if (rest[0] & 2) e.recipient.fill(rest[0]);
      e.counter = rest[1];
      e.time = kNow - 400 + (static_cast<std::uint64_t>(rest[2]) << 8 | rest[3]) % 800;
      e.payload.assign(rest.begin() + 4, rest.end());
      e.signature =
          f.sender.sign(envelope_signed_bytes(f.keys.room_id, e.sender, e.recipient, e.counter, e.time, e.payload));
      const Bytes sealed = encrypt(f, encode_envelope(e));
      if (sealed.size() <= kMaxSealedInput) {
        ReplayTable table;
        auto opened = open_sealed(f.keys, f.receiver.public_key(), kNow, table, sealed);
        const bool payload_ok = decode_room_payload(e.payload).has_value();
        const bool for_me = (rest[0] & 2) == 0;
        const std::uint64_t skew = e.time > kNow ? e.time - kNow : kNow - e.time;
        const bool expect_ok = payload_ok && for_me && skew <= kMaxClockSkew;
        if (opened.has_value() != expect_ok) std::abort();
      }
      open_and_check(f, sealed);
      break;
    }
  }
  return 0;
}
