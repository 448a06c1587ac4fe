// Sealing and opening room messages, and the pieces that dominate them.

#include <benchmark/benchmark.h>

#include "src/proto/crypto.h"
#include "src/proto/sealed.h"

using namespace vokari::proto;

namespace {

struct Room {
  RoomKeys keys = derive_room_keys(RoomSecret{1});
  Identity sender = identity_from_seed(Key32{2});
  Identity receiver = identity_from_seed(Key32{3});
};

RoomPayload payload_of(std::size_t chat_bytes) { return Control{Chat{std::string(chat_bytes, 'a')}}; }

void BM_Seal(benchmark::State& state) {
  Room room;
  const RoomPayload p = payload_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto s = seal_message(room.keys, room.sender, PublicKey{}, ++counter, 1700000000, p);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Seal)->Arg(8)->Arg(1024)->Arg(49000);

void BM_Open(benchmark::State& state) {
  Room room;
  const RoomPayload p = payload_of(static_cast<std::size_t>(state.range(0)));
  const Bytes sealed = *seal_message(room.keys, room.sender, PublicKey{}, 1, 1700000000, p);
  for (auto _ : state) {
    ReplayTable table;  // fresh, so every open is accepted
    auto o = open_sealed(room.keys, room.receiver.public_key(), 1700000000, table, sealed);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Open)->Arg(8)->Arg(1024)->Arg(49000);

void BM_PointDecoding(benchmark::State& state) {
  const PublicKey key = identity_from_seed(Key32{4}).public_key();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_point_decodes(key));
}
BENCHMARK(BM_PointDecoding);

}  // namespace
