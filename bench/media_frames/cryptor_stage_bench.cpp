// A frame through the sender's and receiver's frame chains (packet trailer and cryptor
// stages), beside the bare cipher call on the same bytes in the same run. Each benchmark
// prints the ratio chain/bare and the heap allocations per frame of both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "bench/smoke.h"
#include "media/e2ee/frame_cryptor.h"
#include "media/transform/packet_trailer.h"

namespace {

// Counts calls from every thread, library code included. Relaxed order is enough, as only the
// difference between two readings is used.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replaces the global operator for the whole program; the default array form forwards here too,
// while direct malloc calls go uncounted. malloc(0) may return null, which would look like
// exhausted memory, so one byte is asked for instead.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized form must hand
// it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vokari::media;

// An encoded frame as the library hands it over: its bytes are read in place, and new
// content is copied in (the one copy the library makes of every SetData).
class BenchFrame : public webrtc::TransformableFrameInterface {
 public:
  // Keeps only a view, so the caller's bytes must outlive the frame. out_ keeps its capacity, so
  // later frames of the same size are copied in without a new allocation.
  void reset(ByteView in) {
    in_ = in;
    replaced_ = false;
  }
  // After a SetData the next stage reads the previous stage's output; the input itself is never
  // written.
  rtc::ArrayView<const uint8_t> GetData() const override {
    return replaced_ ? rtc::ArrayView<const uint8_t>(out_) : rtc::ArrayView<const uint8_t>(in_.data(), in_.size());
  }
  void SetData(rtc::ArrayView<const uint8_t> data) override {
    out_.assign(data.begin(), data.end());
    replaced_ = true;
  }
  // Must equal the payload type given to set_codec in send and receive.
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return 1; }
  uint32_t GetTimestamp() const override { return 1; }

 private:
  ByteView in_;
  Bytes out_;
  bool replaced_ = false;
};

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Setting bit 4 makes every byte at least 0x10 (0x01 becomes 0x11), so the zeros of a start code
  // cannot occur. The fixed seed gives the same bytes in every run.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() | 0x10);  // no start codes
  return b;
}

Bytes h264_delta_frame() {
  Bytes f;
  // Four slices of 6 + 6144 bytes, 24600 in all, each behind its own start code.
  for (unsigned i = 0; i < 4; ++i) {
    f.insert(f.end(), {0, 0, 0, 1, 0x41, 0xb8});
    Bytes data = noise(6 * 1024, 2 + i);
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

// The bare cipher calls the stages make.
bool bare_encrypt(const KeyProvider& keys, IvSequence& ivs, FrameCodec codec, ByteView frame, Bytes& buffer) {
  return encrypt_frame(*keys.handle, ivs, codec, 0, frame, buffer).has_value();
}
bool bare_decrypt(const KeyProvider& keys, FrameCodec codec, ByteView frame, Bytes& buffer) {
  return decrypt_frame(*keys.handle, codec, frame, buffer).has_value();
}

struct Measure {
  std::chrono::nanoseconds chain{0}, bare{0};
  std::uint64_t chain_allocs = 0, bare_allocs = 0, frames = 0;

  template <class F>
  static std::pair<std::chrono::nanoseconds, std::uint64_t> batch(F&& f) {
    // The counter is read before the clock here and after it in the return, whose braces evaluate
    // left to right, so neither reading of the counter is timed.
    const auto a = g_allocations.load();
    const auto t = std::chrono::steady_clock::now();
    // One pair of clock readings is spread over 32 calls; measure adds the same 32 to `frames`, so
    // the two must change together.
    for (int i = 0; i < 32; ++i) f();
    return {std::chrono::steady_clock::now() - t, g_allocations.load() - a};
  }

  void report(benchmark::State& state) const {
    // Both sides ran equally many frames, so the totals divide directly; the other counters are
    // per frame, 64 allocations over 32 frames giving 2.
    state.counters["ratio"] = static_cast<double>(chain.count()) / static_cast<double>(bare.count());
    state.counters["chain_ns"] = static_cast<double>(chain.count()) / static_cast<double>(frames);
    state.counters["bare_ns"] = static_cast<double>(bare.count()) / static_cast<double>(frames);
    state.counters["chain_allocs"] = static_cast<double>(chain_allocs) / static_cast<double>(frames);
    state.counters["bare_allocs"] = static_cast<double>(bare_allocs) / static_cast<double>(frames);
  }
};

// Frames of `input` through the cryptor's chain, beside `bare` on the same bytes.
template <class Bare>
void measure(benchmark::State& state, const FrameCryptor& cryptor, ByteView input, Bare bare) {
  BenchFrame frame;
  Measure m;
  for (auto _ : state) {
    // The two batches alternate within each iteration, so a slow change of load weighs on both.
    auto [t1, a1] = Measure::batch([&] {
      // Without the reset the second pass would start from the first one's output.
      frame.reset(input);
      benchmark::DoNotOptimize(cryptor.chain()->run_stages(frame));
    });
    auto [t2, a2] = Measure::batch([&] { benchmark::DoNotOptimize(bare()); });
    m.chain += t1, m.bare += t2, m.chain_allocs += a1, m.bare_allocs += a2, m.frames += 32;
  }
  m.report(state);
}

void send(benchmark::State& state, Bytes plain, FrameCodec codec, bool audio) {
  KeyProvider keys = key_provider_with_shared_key(default_key_provider_options(), noise(32, 7));
  FrameCryptor cryptor = FrameCryptor::detached("ana", FrameDirection::Send, audio, keys);
  cryptor.set_codec(96, codec);
  PacketTrailerHandler trailer = PacketTrailerHandler::detached(FrameDirection::Send);
  cryptor.set_packet_trailer_handler(trailer);
  // Used by the bare calls only; the cryptor is not given it.
  IvSequence ivs;
  Bytes buffer;
  measure(state, cryptor, plain, [&] { return bare_encrypt(keys, ivs, codec, plain, buffer); });
}

void receive(benchmark::State& state, Bytes plain, FrameCodec codec, bool audio) {
  KeyProvider keys = key_provider_with_shared_key(default_key_provider_options(), noise(32, 7));
  key_provider_set_sif_trailer(keys, noise(8, 3));
  IvSequence ivs;
  Bytes buffer;
  // Sealed once, outside the measured loop, with the key provider the cryptor also gets.
  auto sealed = encrypt_frame(*keys.handle, ivs, codec, 0, plain, buffer);
  if (!sealed) {
    state.SkipWithError("not encrypted");
    return;
  }
  // An own copy, so that the input stays unchanged while the bare decryption writes to `buffer`.
  const Bytes wire(sealed->begin(), sealed->end());
  FrameCryptor cryptor = FrameCryptor::detached("ana", FrameDirection::Receive, audio, keys);
  cryptor.set_codec(96, codec);
  PacketTrailerHandler trailer = PacketTrailerHandler::detached(FrameDirection::Receive);
  cryptor.set_packet_trailer_handler(trailer);
  measure(state, cryptor, wire, [&] { return bare_decrypt(keys, codec, wire, buffer); });
}

BENCHMARK_CAPTURE(send, opus_160B, noise(160, 9), FrameCodec::Audio, true)->Apply(vokari::bench::default_time);
BENCHMARK_CAPTURE(receive, opus_160B, noise(160, 9), FrameCodec::Audio, true)->Apply(vokari::bench::default_time);
BENCHMARK_CAPTURE(send, h264_delta_24KB, h264_delta_frame(), FrameCodec::H264, false)
    ->Apply(vokari::bench::default_time);
BENCHMARK_CAPTURE(receive, h264_delta_24KB, h264_delta_frame(), FrameCodec::H264, false)
    ->Apply(vokari::bench::default_time);

}  // namespace

BENCHMARK_MAIN();
