// Frame encryption and decryption cost: 1080p-sized H.264 access units (a key frame with
// parameter sets, a delta frame of four slices) and 20 ms Opus frames.
#include <benchmark/benchmark.h>

#include <random>

#include "media/frame_crypto.h"

namespace {

using vokari::media::Bytes;
using vokari::media::FrameCodec;

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() | 0x10);  // no start codes
  return b;
}

void add_nal(Bytes& out, Bytes nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

// first_mb_in_slice, slice_type and pic_parameter_set_id as one byte, then slice data.
Bytes slice(std::uint8_t header, std::size_t size, unsigned seed) {
  Bytes nal{header, 0xb8};
  Bytes data = noise(size, seed);
  nal.insert(nal.end(), data.begin(), data.end());
  return nal;
}

Bytes h264_key_frame() {
  Bytes f;
  add_nal(f, {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x96, 0x10});
  add_nal(f, {0x68, 0xce, 0x3c, 0x80});
  add_nal(f, slice(0x65, 150 * 1024, 1));
  return f;
}

Bytes h264_delta_frame() {
  Bytes f;
  for (unsigned i = 0; i < 4; ++i) add_nal(f, slice(0x41, 6 * 1024, 2 + i));
  return f;
}

Bytes opus_frame() { return noise(160, 9); }

std::shared_ptr<vokari::media::KeyRing> ring() {
  auto r = std::make_shared<vokari::media::KeyRing>(vokari::media::default_key_provider_options());
  Bytes key = noise(32, 7);
  r->set_shared_key(0, key);
  return r;
}

void encrypt(benchmark::State& state, Bytes frame, FrameCodec codec) {
  auto keys = ring();
  vokari::media::IvSequence ivs;
  for (auto _ : state) {
    auto out = vokari::media::encrypt_frame(*keys, ivs, codec, 0, frame);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void decrypt(benchmark::State& state, Bytes frame, FrameCodec codec) {
  auto keys = ring();
  vokari::media::IvSequence ivs;
  Bytes sealed = *vokari::media::encrypt_frame(*keys, ivs, codec, 0, frame);
  for (auto _ : state) {
    auto out = vokari::media::decrypt_frame(*keys, codec, sealed);
    if (!out) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

BENCHMARK_CAPTURE(encrypt, h264_1080p_key_150k, h264_key_frame(), FrameCodec::H264);
BENCHMARK_CAPTURE(decrypt, h264_1080p_key_150k, h264_key_frame(), FrameCodec::H264);
BENCHMARK_CAPTURE(encrypt, h264_1080p_delta_24k, h264_delta_frame(), FrameCodec::H264);
BENCHMARK_CAPTURE(decrypt, h264_1080p_delta_24k, h264_delta_frame(), FrameCodec::H264);
BENCHMARK_CAPTURE(encrypt, opus_160, opus_frame(), FrameCodec::Audio);
BENCHMARK_CAPTURE(decrypt, opus_160, opus_frame(), FrameCodec::Audio);

}  // namespace

BENCHMARK_MAIN();
