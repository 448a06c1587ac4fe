// Frame encryption and decryption cost: 1080p-sized H.264 access units (a key frame with
// parameter sets, a delta frame of four slices) and 20 ms Opus frames, each beside the
// bare AES-256-GCM call on the same bytes (one reused context, only the IV set per frame;
// an Opus frame's first byte as associated data) measured in the same run. Counters:
// `ratio` (ours / bare, processor time of this program, so other load on the machine
// weighs less), its minimum, median and maximum over the alternating rounds, and `allocs`
// (heap allocations per frame, counted by this program's operator new). The goals: H.264
// key and delta frames at most 1.2 times the bare call, no allocation.
//
// The cost of a frame that does not decrypt (a stale or foreign key) is measured beside a
// good frame's: `ratio` there is bad / good. Each pair runs in alternating batches.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/smoke.h"
#include "media/e2ee/frame_cipher.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation of the program goes through these two, so malloc and free match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vokari::media::Bytes;
using vokari::media::ByteView;
using vokari::media::FrameCodec;
// Processor time of the program, in nanoseconds.
double cpu_ns() { return static_cast<double>(std::clock()) * (1e9 / CLOCKS_PER_SEC); }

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

std::shared_ptr<vokari::media::KeyRing> ring(const char* key = "k") {
  auto r = std::make_shared<vokari::media::KeyRing>(vokari::media::default_key_provider_options());
  Bytes material = noise(32, static_cast<unsigned>(key[0]));
  r->set_shared_key(0, material);
  return r;
}

// The bare library call: AES-256-GCM over `frame` with one reused context.
class BareGcm {
 public:
  explicit BareGcm(bool seal) : seal_(seal) {
    ctx_ = EVP_CIPHER_CTX_new();
    const std::uint8_t key[32] = {1, 2, 3};
    EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, nullptr, seal ? 1 : 0);
  }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx_); }
  BareGcm(const BareGcm&) = delete;
  BareGcm& operator=(const BareGcm&) = delete;

  void run(ByteView aad, ByteView in, std::uint8_t* out) {
    ++iv_[11];
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, -1);
    int len = 0;
    if (!aad.empty()) EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size()));
    if (!seal_) EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag_);
    EVP_CipherFinal_ex(ctx_, out + len, &len);  // fails when opening: no matter
    if (seal_) EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag_);
  }

 private:
  bool seal_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint8_t iv_[12] = {};
  std::uint8_t tag_[16] = {};
};

// Runs `ours` and `bare` in alternating rounds of a batch each, so both meet the same load
// on the machine; reports the time of `ours` only, and sets `ratio` (ours / bare over the
// whole run), `ratio_min`, `ratio_median` and `ratio_max` (over the rounds, at least five
// however short the run) and `allocs` (allocations per call of `ours`).
// A round holds frames of about 8 MiB together (some milliseconds), so that a round's
// ratio is not at the mercy of one preemption.
template <class Ours, class Bare>
void interleaved(benchmark::State& state, std::size_t frame_size, Ours&& ours, Bare&& bare) {
  const benchmark::IterationCount kBatch =
      static_cast<benchmark::IterationCount>(std::clamp<std::size_t>((8u << 20) / frame_size, 32, 65536));
  constexpr std::size_t kMinRounds = 5;
  ours();  // steady state: buffers and contexts exist
  bare();
  double ours_ns = 0, bare_ns = 0;
  std::uint64_t allocs = 0, calls = 0;
  std::vector<double> rounds;
  rounds.reserve(4096);
  auto round = [&] {
    const std::uint64_t a0 = allocations.load();
    const double t0 = cpu_ns();
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) ours();
    const double t1 = cpu_ns();
    allocs += allocations.load() - a0;
    calls += kBatch;
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) bare();
    const double t2 = cpu_ns();
    ours_ns += t1 - t0;
    bare_ns += t2 - t1;
    if (t2 > t1) rounds.push_back((t1 - t0) / (t2 - t1));
    return (t1 - t0) / 1e9;
  };
  while (state.KeepRunningBatch(kBatch)) state.SetIterationTime(round());
  while (rounds.size() < kMinRounds) round();
  std::sort(rounds.begin(), rounds.end());
  state.counters["ratio"] = ours_ns / bare_ns;
  state.counters["ratio_min"] = rounds.front();
  state.counters["ratio_median"] = rounds[rounds.size() / 2];
  state.counters["ratio_max"] = rounds.back();
  state.counters["rounds"] = static_cast<double>(rounds.size());
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}

// The bare AES-GCM call on `frame`, its first byte associated data for Opus.
auto bare_call(bool seal, const Bytes& frame, FrameCodec codec) {
  const std::size_t aad = codec == FrameCodec::Audio ? 1 : 0;
  return [bare = std::make_shared<BareGcm>(seal), out = std::make_shared<Bytes>(frame.size() + 64),
          head = ByteView(frame).first(aad), rest = ByteView(frame).subspan(aad)] {
    bare->run(head, rest, out->data());
    benchmark::DoNotOptimize(out->data());
  };
}

void encrypt(benchmark::State& state, Bytes frame, FrameCodec codec) {
  auto keys = ring();
  vokari::media::IvSequence ivs;
  Bytes buffer;
  interleaved(
      state, frame.size(),
      [&] {
        auto out = vokari::media::encrypt_frame(*keys, ivs, codec, 0, frame, buffer);
        benchmark::DoNotOptimize(out);
      },
      bare_call(true, frame, codec));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void decrypt(benchmark::State& state, Bytes frame, FrameCodec codec) {
  auto keys = ring();
  vokari::media::IvSequence ivs;
  Bytes buffer;
  auto enc = vokari::media::encrypt_frame(*keys, ivs, codec, 0, frame, buffer);
  const Bytes sealed(enc->begin(), enc->end());
  interleaved(
      state, frame.size(),
      [&] {
        auto out = vokari::media::decrypt_frame(*keys, codec, sealed, buffer);
        if (!out) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out);
      },
      bare_call(false, frame, codec));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Each case times its own calls (UseManualTime) for the command line's min time.
void manual_time(benchmark::internal::Benchmark* b) {
  b->UseManualTime();
  vokari::bench::default_time(b);
}

BENCHMARK_CAPTURE(encrypt, h264_1080p_key_150k, h264_key_frame(), FrameCodec::H264)->Apply(manual_time);
BENCHMARK_CAPTURE(decrypt, h264_1080p_key_150k, h264_key_frame(), FrameCodec::H264)->Apply(manual_time);
BENCHMARK_CAPTURE(encrypt, h264_1080p_delta_24k, h264_delta_frame(), FrameCodec::H264)->Apply(manual_time);
BENCHMARK_CAPTURE(decrypt, h264_1080p_delta_24k, h264_delta_frame(), FrameCodec::H264)->Apply(manual_time);
BENCHMARK_CAPTURE(encrypt, opus_160, opus_frame(), FrameCodec::Audio)->Apply(manual_time);
BENCHMARK_CAPTURE(decrypt, opus_160, opus_frame(), FrameCodec::Audio)->Apply(manual_time);

// A stream of frames under a key the receiver cannot reach (default options: a window of
// 16, no failure limit), against good frames of the same size.
void undecryptable(benchmark::State& state, Bytes frame, FrameCodec codec) {
  auto receiver = ring("k");
  auto stranger = ring("x");
  vokari::media::IvSequence ivs;
  Bytes buffer;
  auto bad_enc = vokari::media::encrypt_frame(*stranger, ivs, codec, 0, frame, buffer);
  const Bytes bad(bad_enc->begin(), bad_enc->end());
  auto good_enc = vokari::media::encrypt_frame(*receiver, ivs, codec, 0, frame, buffer);
  const Bytes good(good_enc->begin(), good_enc->end());
  interleaved(
      state, frame.size(),
      [&] {
        if (vokari::media::decrypt_frame(*receiver, codec, bad, buffer))
          state.SkipWithError("a foreign frame decrypted");
      },
      [&] { benchmark::DoNotOptimize(vokari::media::decrypt_frame(*receiver, codec, good, buffer)); });
}

BENCHMARK_CAPTURE(undecryptable, opus_160, opus_frame(), FrameCodec::Audio)->Apply(manual_time);
BENCHMARK_CAPTURE(undecryptable, h264_1080p_delta_24k, h264_delta_frame(), FrameCodec::H264)->Apply(manual_time);

}  // namespace

BENCHMARK_MAIN();
