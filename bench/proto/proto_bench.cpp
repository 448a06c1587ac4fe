// Sealing and opening room messages, and the pieces that dominate them, each beside the
// bare library calls on the same bytes measured in the same run (counter `ratio`: ours /
// bare):
// - sealing: Ed25519 signing of the signed bytes and XChaCha20-Poly1305 encryption of the
//   envelope (libsodium);
// - opening: XChaCha20-Poly1305 decryption and libsodium's Ed25519 verification;
// - point decoding: libsodium's point addition of the key to itself (two decodings and
//   one encoding).
// Times are the program's processor time, so other load on the machine weighs less.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <ctime>

#include "bench/smoke.h"
#include "src/proto/crypto.h"
#include "src/proto/sealed.h"

using namespace vokari::proto;

namespace {

// Processor time of the program, in nanoseconds.
double cpu_ns() { return static_cast<double>(std::clock()) * (1e9 / CLOCKS_PER_SEC); }

struct Room {
  RoomKeys keys = derive_room_keys(RoomSecret{1});
  Identity sender = identity_from_seed(Key32{2});
  Identity receiver = identity_from_seed(Key32{3});
};

RoomPayload payload_of(std::size_t chat_bytes) { return Control{Chat{std::string(chat_bytes, 'a')}}; }

// The envelope inside `sealed` and the bytes its signature covers.
struct Inside {
  Bytes plain;
  Bytes signed_bytes;
  Envelope envelope;
};
Inside inside(const Room& room, const Bytes& sealed) {
  Nonce24 nonce{};
  std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
  Inside in;
  in.plain = *xchacha20poly1305_open(room.keys.seal_key, nonce, room.keys.room_id, ByteView(sealed).subspan(24));
  in.envelope = *decode_envelope(in.plain);
  const Envelope& e = in.envelope;
  in.signed_bytes = envelope_signed_bytes(room.keys.room_id, e.sender, e.recipient, e.counter, e.time, e.payload);
  return in;
}

// Runs `ours` and `bare` in alternating batches, so both meet the same load on the
// machine; reports the time of `ours` only and sets `ratio` (ours / bare).
template <class Ours, class Bare>
void compare(benchmark::State& state, Ours&& ours, Bare&& bare) {
  constexpr benchmark::IterationCount kBatch = 16;
  ours();
  bare();
  double ours_ns = 0, bare_ns = 0;
  while (state.KeepRunningBatch(kBatch)) {
    const double t0 = cpu_ns();
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) ours();
    const double t1 = cpu_ns();
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) bare();
    const double t2 = cpu_ns();
    ours_ns += t1 - t0;
    bare_ns += t2 - t1;
    state.SetIterationTime((t1 - t0) / 1e9);
  }
  state.counters["ratio"] = ours_ns / bare_ns;
}

void BM_Seal(benchmark::State& state) {
  Room room;
  const RoomPayload p = payload_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t counter = 0;
  const Inside in = inside(room, *seal_message(room.keys, room.sender, PublicKey{}, 1, 1700000000, p));
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), Key32{2}.data());
  Bytes out(24 + in.plain.size() + 16);
  compare(
      state,
      [&] {
        auto s = seal_message(room.keys, room.sender, PublicKey{}, ++counter, 1700000000, p);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, in.signed_bytes.data(), in.signed_bytes.size(), sk.data());
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &len, in.plain.data(), in.plain.size(),
                                                   room.keys.room_id.data(), room.keys.room_id.size(), nullptr,
                                                   out.data(), room.keys.seal_key.data());
        benchmark::DoNotOptimize(sig);
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(BM_Seal)->Arg(8)->Arg(1024)->Arg(49000)->UseManualTime()->Apply(vokari::bench::default_time);

void BM_Open(benchmark::State& state) {
  Room room;
  const RoomPayload p = payload_of(static_cast<std::size_t>(state.range(0)));
  const Bytes sealed = *seal_message(room.keys, room.sender, PublicKey{}, 1, 1700000000, p);
  const Inside in = inside(room, sealed);
  Bytes plain(in.plain.size());
  compare(
      state,
      [&] {
        ReplayTable table;  // fresh, so every open is accepted
        auto o = open_sealed(room.keys, room.receiver.public_key(), 1700000000, table, sealed);
        benchmark::DoNotOptimize(o);
      },
      [&] {
        unsigned long long len = 0;
        const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &len, nullptr, sealed.data() + 24, sealed.size() - 24, room.keys.room_id.data(),
            room.keys.room_id.size(), sealed.data(), room.keys.seal_key.data());
        const int verified = crypto_sign_verify_detached(in.envelope.signature.data(), in.signed_bytes.data(),
                                                         in.signed_bytes.size(), in.envelope.sender.data());
        benchmark::DoNotOptimize(opened + verified);
      });
}
BENCHMARK(BM_Open)->Arg(8)->Arg(1024)->Arg(49000)->UseManualTime()->Apply(vokari::bench::default_time);

void BM_PointDecoding(benchmark::State& state) {
  const PublicKey key = identity_from_seed(Key32{4}).public_key();
  PublicKey sum{};
  compare(
      state, [&] { benchmark::DoNotOptimize(ed25519_point_decodes(key)); },
      [&] { benchmark::DoNotOptimize(crypto_core_ed25519_add(sum.data(), key.data(), key.data())); });
}
BENCHMARK(BM_PointDecoding)->UseManualTime()->Apply(vokari::bench::default_time);

}  // namespace
