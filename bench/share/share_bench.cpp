// Screen sharing at 1920 x 1080: each stage of the sender beside its bare baseline in the
// same run. Capture from a test display; libyuv's conversion alone; FFmpeg's libx264 alone
// on the same pictures; our encoder (conversion, events, encode); and the sender's whole
// sending step on the hardware and the software path (capture scripted, no pacing). Our
// encoder and the bare one are also compared frame for frame, the same count on both
// sides, in alternating rounds (BM_EncoderOverBare).
// Run under `taskset -c 0,1` to see what two cores sustain.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>

#include "bench/share/bare_x264.h"
#include "bench/smoke.h"
#include "libyuv/convert_from_argb.h"
#include "platform/x11/x11_screen_capture.h"
#include "platform/x11/x11_windows.h"
#include "src/engine/share_sender.h"
#include "src/hwenc/h264_encoder.h"
#include "src/picker/screen_capture.h"
#include "tests/support/x_display.h"
#include "tests/support/x_window.h"
// Xlib's macros clash with names in the headers above: the shared-memory image comes last.
#include "platform/x11/x11_shm.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using namespace vokari;

constexpr uint32_t kW = 1920, kH = 1080, kFps = 30, kBitrate = 4'000'000;
constexpr int kFrames = 30;

// Screen-like pictures: a fixed pattern of coloured blocks with one block region that
// moves from frame to frame (a cursor, a scrolling line, typing).
const std::vector<std::vector<uint8_t>>& frames() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> out;
    uint32_t seed = 12345;
    std::vector<uint8_t> base(std::size_t{kW} * kH * 4);
    for (uint32_t by = 0; by < kH; by += 8)
      for (uint32_t bx = 0; bx < kW; bx += 8) {
        seed = seed * 1664525u + 1013904223u;
        for (uint32_t y = by; y < by + 8 && y < kH; ++y)
          for (uint32_t x = bx; x < bx + 8; ++x) {
            uint8_t* p = &base[(std::size_t{y} * kW + x) * 4];
            p[0] = static_cast<uint8_t>(seed >> 8);
            p[1] = static_cast<uint8_t>(seed >> 16);
            p[2] = static_cast<uint8_t>(seed >> 24);
            p[3] = 255;
          }
      }
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = base;
      for (uint32_t y = 200; y < 400; ++y)
        for (uint32_t x = 100 + 20u * i; x < 500 + 20u * i; ++x) f[(std::size_t{y} * kW + x) * 4 + 1] ^= 0x5a;
      out.push_back(std::move(f));
    }
    return out;
  }();
  return all;
}

// The CPU time of the whole process per iteration, from its making to its end: every
// thread's (libx264's workers too), which the benchmark's own CPU time leaves out.
class ProcessCpu {
 public:
  explicit ProcessCpu(benchmark::State& state) : state_(state), start_(std::clock()) {}
  ~ProcessCpu() {
    const double ms = 1000.0 * static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC;
    state_.counters["process_cpu_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
  ProcessCpu(const ProcessCpu&) = delete;
  ProcessCpu& operator=(const ProcessCpu&) = delete;

 private:
  benchmark::State& state_;
  std::clock_t start_;
};

void BM_CaptureScreen(benchmark::State& state) {
  testkit::XDisplay display(false, "1920x1080x24");
  auto capturer = picker::media_capturer(picker::CaptureKind::Screens);
  if (!display.ok() || !capturer) return state.SkipWithError("no test display");
  auto sources = capturer->source_list();
  if (sources.empty()) return state.SkipWithError("no screen");
  int got = 0;
  capturer->start(sources[0].id, [&](picker::ScreenCaptureResult r) { got += r.index() == 0; });
  for (auto _ : state) capturer->capture_frame();
  state.counters["frames"] = got;
}
BENCHMARK(BM_CaptureScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

// Our capture of the screen (MIT-SHM into one reused segment, XDamage-driven) while the
// whole screen changes before every frame (the worst case: every grab reads), and while
// nothing changes (grabs hand out the last picture).
void BM_CaptureScreenShm(benchmark::State& state) {
  testkit::XDisplay display(false, "1920x1080x24");
  if (!display.ok()) return state.SkipWithError("no test display");
  auto capture = platform::x11_screen_capture(display.name());
  if (!capture) return state.SkipWithError("no screen capture");
  Display* painter = XOpenDisplay(display.name().c_str());
  const Window root = DefaultRootWindow(painter);
  const bool changing = state.range(0) != 0;
  int64_t n = 0, polls = 0;
  std::optional<ProcessCpu> cpu(state);
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      XSetWindowBackground(painter, root, ++n % 2 ? 0x406080 : 0x204060);
      XClearWindow(painter, root);
      XSync(painter, False);
      const uint64_t before = capture->reads();
      state.ResumeTiming();
      // The change is read once the server has reported it.
      while (capture->reads() == before) {
        (void)capture->grab();
        ++polls;
      }
    } else {
      benchmark::DoNotOptimize(capture->grab());
    }
  }
  cpu.reset();
  state.counters["shm"] = capture->shared_memory();
  state.counters["damage"] = capture->damage_driven();
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(capture->reads()), benchmark::Counter::kAvgIterations);
  XCloseDisplay(painter);
}
BENCHMARK(BM_CaptureScreenShm)
    ->ArgName("changing")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(vokari::bench::default_time);

// The baseline: a bare XShmGetImage of the root into one reused segment.
void BM_BareXShmGetImage(benchmark::State& state) {
  testkit::XDisplay display(false, "1920x1080x24");
  if (!display.ok()) return state.SkipWithError("no test display");
  Display* d = XOpenDisplay(display.name().c_str());
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  auto shm = platform::x11::ShmImage::create(d, attrs.visual, attrs.depth, static_cast<uint32_t>(attrs.width),
                                             static_cast<uint32_t>(attrs.height));
  if (!shm) return state.SkipWithError("no MIT-SHM");
  {
    ProcessCpu cpu(state);
    for (auto _ : state) XShmGetImage(d, root, shm->image(), 0, 0, AllPlanes);
  }
  shm.reset();
  XCloseDisplay(d);
}
BENCHMARK(BM_BareXShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

// A 1600 x 900 window whose content changes every frame, read through our window capture
// (shared memory on this server). The change itself is one background fill by the server.
void BM_CaptureWindow(benchmark::State& state) {
  testkit::XDisplay display(true, "1920x1080x24");
  if (!display.ok()) return state.SkipWithError("no test display");
  auto windows = platform::x11_window_system(display.name());
  testkit::XWindow w(display.name(), "medida", 1600, 900, 0x204060);
  if (!windows || !w.managed()) return state.SkipWithError("no managed window");
  auto session = windows->start_capture(w.id(), false);
  if (!session) return state.SkipWithError(session.error().c_str());
  int64_t n = 0, polls = 0;
  for (auto _ : state) {
    w.fill(++n % 2 ? 0x406080 : 0x204060);
    while (!(*session)->next().value_or(false)) ++polls;
  }
  state.counters["shm"] = platform::x11_reads_shared_memory(**session);
  state.counters["empty_polls"] = benchmark::Counter(polls, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

void BM_BareArgbToNV12(benchmark::State& state) {
  frames();
  std::vector<uint8_t> y(std::size_t{kW} * kH), uv(std::size_t{kW} * kH / 2);
  int i = 0;
  for (auto _ : state) {
    const auto& f = frames()[i++ % kFrames];
    libyuv::ARGBToNV12(f.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
    benchmark::DoNotOptimize(uv.data());
  }
}
BENCHMARK(BM_BareArgbToNV12)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::default_time);

// libx264 through libavcodec with our settings, on pictures converted beforehand.
void BM_BareX264(benchmark::State& state) {
  AVCodecContext* ctx = bench::open_bare_x264(kW, kH, kFps, kBitrate);
  if (ctx == nullptr) return state.SkipWithError("libx264 did not open");
  std::vector<AVFrame*> nv12 = bench::nv12_frames(frames(), kW, kH);
  AVPacket* pkt = av_packet_alloc();
  int64_t pts = 0, bytes = 0;
  std::optional<ProcessCpu> cpu(state);
  for (auto _ : state) {
    AVFrame* frame = nv12[pts % kFrames];
    frame->pts = pts++ * 33'333;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      bytes += pkt->size;
      av_packet_unref(pkt);
    }
  }
  cpu.reset();
  state.counters["kbit_per_frame"] = benchmark::Counter(bytes * 8.0 / 1000 / std::max<int64_t>(pts, 1));
  av_packet_free(&pkt);
  for (AVFrame* f : nv12) av_frame_free(&f);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_BareX264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vokari::bench::iterations(300));

// Our encoder: BGRA in, conversion into its ring, polled events, packets out.
void BM_HwEncoder(benchmark::State& state) {
  auto encoder = hwenc::HwEncoder::create(kW, kH, kFps, kBitrate, hwenc::libav_candidates({"libx264"}, std::nullopt));
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  frames();
  int64_t n = 0;
  ProcessCpu cpu(state);
  for (auto _ : state) {
    const auto& f = frames()[n % kFrames];
    auto packets = (*encoder)->encode({f, kW * 4, kW, kH, ChangedArea{}}, n++ * 33'333, false);
    benchmark::DoNotOptimize(packets);
  }
}
BENCHMARK(BM_HwEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(vokari::bench::iterations(300));

// Our encoder beside bare libx264 on the same frames, the same count on both sides, in
// alternating rounds: the process's CPU per frame of each (conversion included in ours,
// the bare encoder takes pictures converted beforehand) and their ratio per round
// (`ratio_min`, `ratio_median`, `ratio_max`; goal at most 1.15).
void BM_EncoderOverBare(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const uint32_t fps = 60;
  auto ours = hwenc::HwEncoder::create(kW, kH, fps, kBitrate, hwenc::libav_candidates({"libx264"}, std::nullopt));
  if (!ours) return state.SkipWithError(ours.error().c_str());
  AVCodecContext* ctx = bench::open_bare_x264(kW, kH, fps, kBitrate);
  if (ctx == nullptr) return state.SkipWithError("libx264 did not open");
  std::vector<AVFrame*> nv12 = bench::nv12_frames(frames(), kW, kH);
  AVPacket* pkt = av_packet_alloc();
  int64_t bare_n = 0, ours_n = 0;
  const auto bare_frame = [&] {
    AVFrame* frame = nv12[bare_n % kFrames];
    frame->pts = bare_n++ * 1'000'000 / fps;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
  };
  const auto our_frame = [&] {
    auto packets =
        (*ours)->encode({frames()[ours_n % kFrames], kW * 4, kW, kH, ChangedArea{}}, ours_n * 1'000'000 / fps, false);
    ++ours_n;
    benchmark::DoNotOptimize(packets);
  };
  // Our encoder works on a thread of its own: a side's count ends with its last picture out.
  const auto our_last = [&] {
    while ((*ours)->in_flight()) benchmark::DoNotOptimize((*ours)->drain(std::chrono::milliseconds(100)));
  };
  const auto cpu_ms = [] { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  // Both past their first (key) frames before anything is counted.
  for (int i = 0; i < 3; ++i) {
    bare_frame();
    our_frame();
  }
  our_last();
  std::vector<double> ratios, bare_ms, ours_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      // Which side goes first alternates, so neither always runs on a warmer cache.
      double sides[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const bool bare = (k + r) % 2 == 0;
        const double start = cpu_ms();
        for (int i = 0; i < count; ++i) bare ? bare_frame() : our_frame();
        if (!bare) our_last();
        sides[bare ? 0 : 1] = (cpu_ms() - start) / count;
      }
      bare_ms.push_back(sides[0]);
      ours_ms.push_back(sides[1]);
      ratios.push_back(sides[1] / sides[0]);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["bare_cpu_ms"] = median(bare_ms);
  state.counters["ours_cpu_ms"] = median(ours_ms);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["frames_each"] = static_cast<double>(bare_n);
  av_packet_free(&pkt);
  for (AVFrame* f : nv12) av_frame_free(&f);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_EncoderOverBare)
    ->ArgNames({"rounds", "frames"})
    ->Args({vokari::bench::arg(7, 1), vokari::bench::arg(120, 2)})
    ->Iterations(vokari::bench::iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sender's sending step for in-memory frames, fed by a scripted capturer and a clock
// that never sleeps: everything the sender adds around conversion and encoding.
struct NullReports final : engine::ShareReports {
  void set_status(const std::string&) override {}
  void set_preview(const engine::ShareSelfPreview&) override {}
  void share_failed(const std::string&) override {}
  void set_encoder_name(const std::string&) override {}
  void encoder_failed(const std::string&) override {}
};
struct NullVideo final : engine::ShareVideoOutput {
  void push_raw(const media::I420VideoFrame&) override { ++raw; }
  void push(const hwenc::EncodedPacket&, uint32_t, uint32_t) override { ++units; }
  std::optional<uint32_t> bitrate_target() override { return std::nullopt; }
  bool take_keyframe_request() override { return false; }
  int64_t raw = 0, units = 0;
};
struct ScriptedFrames final : picker::ScreenCapturer {
  ScriptedFrames(benchmark::State& s, std::atomic<bool>& stop) : state(s), stop(stop) {}
  std::vector<picker::CaptureSourceInfo> source_list() override { return {{1, ""}}; }
  void start(uint64_t, std::function<void(picker::ScreenCaptureResult)> cb) override { callback = std::move(cb); }
  void capture_frame() override {
    // One benchmark iteration per captured frame.
    if (!state.KeepRunning()) {
      stop = true;
      return callback(picker::CaptureFailure::Temporary);
    }
    const auto& f = frames()[n++ % kFrames];
    callback(picker::FrameView{f, kW * 4, kW, kH, 0, 0, ChangedArea{}});
  }
  benchmark::State& state;
  std::atomic<bool>& stop;
  std::function<void(picker::ScreenCaptureResult)> callback;
  int64_t n = 0;
};

void run_sender(benchmark::State& state, bool hardware) {
  frames();
  engine::ShareSenderInputs in;
  in.choice = {"Pantalla 1", 1, 0, false, false};
  in.stop = std::make_shared<std::atomic<bool>>(false);
  in.share_active = std::make_shared<std::atomic<bool>>(true);
  in.hardware_encoding = std::make_shared<std::atomic<bool>>(hardware);
  in.configured_fps = std::make_shared<std::atomic<uint32_t>>(kFps);
  in.bitrate_cap = 10'000'000;
  in.area = std::make_shared<engine::SharedShareArea>();
  in.reports = std::make_shared<NullReports>();
  auto video = std::make_shared<NullVideo>();
  in.video = video;
  in.clock = std::make_shared<ManualThreadClock>();
  in.encoders = [] { return hwenc::libav_candidates({"libx264"}, std::nullopt); };
  std::atomic<bool>& stop = *in.stop;
  in.capturers = [&state, &stop](picker::CaptureKind) { return std::make_unique<ScriptedFrames>(state, stop); };
  {
    // From the sender's start: its encoder's opening is counted too.
    ProcessCpu cpu(state);
    engine::share_sender_thread(in);
  }
  state.counters["sent"] = static_cast<double>(hardware ? video->units : video->raw);
}

void BM_SenderHardwarePath(benchmark::State& state) { run_sender(state, true); }
BENCHMARK(BM_SenderHardwarePath)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vokari::bench::iterations(300));

void BM_SenderSoftwarePath(benchmark::State& state) { run_sender(state, false); }
BENCHMARK(BM_SenderSoftwarePath)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vokari::bench::iterations(300));

}  // namespace

BENCHMARK_MAIN();
