// A 1920 x 1080 screen shared in a real call: two headless engines (Ana shares and speaks,
// Beto watches and listens) over our signalling server and the Go test media server on
// loopback, on a private Xvfb where a painter changes the bottom band of the screen 60
// times a second. Rounds alternate between the two encoder paths of the share: the media
// library's own H.264 encoder fed raw pictures (`library`) and our libx264 encoder
// (`x264`, the "gráfica" setting), each share started afresh.
//
// Every painted step writes its number twice (plain and inverted, sixteen black or white
// cells each) into the band; Beto's frame slot is read whenever a new frame lands in it,
// and the first frame that shows a step gives that step's glass-to-glass time (painted and
// synchronised with the X server → decoded frame in the slot). Ana's microphone speaks a
// tone for 200 ms once a second and Beto's playout finds its onsets: the voice path's
// mouth-to-ear time in the same call.
//
// Counters per path, as min / median / max over the rounds where it says so:
// - `<path>_fps`: frames delivered to Beto's slot per second;
// - `<path>_rc_fps`: the rate the rate control sets (x264: the rule on our rate control's
//   last target; library: the share's configured 60, the library's own cap);
// - `<path>_over_rc`: the two's ratio (goal at least 0.95);
// - `<path>_capture_fps`: frames that reached the sender's sending step per second (its
//   self preview's figure); `x264_encoded_fps`: pictures our encoder took per second;
//   `<path>_sent_fps`: frames the media library's sender took from its encoder per second
//   (its statistics' last figure; for x264 the access units passed through);
// - `<path>_g2g_p50_ms`, `<path>_g2g_p95_ms`: glass to glass (medians of the rounds');
// - `<path>_cpu_ms`: the sender's CPU per sent frame: the thread "pantalla" (capture,
//   conversion, our encoder and libx264's threads, which take its name) and for the
//   library's path its encoder thread;
// - `<path>_over_bare`: that CPU over a bare encode of as many frames of the same screen,
//   grabbed and converted outside the count, after each round (goal at most 1.15): for x264
//   libx264 as our encoder opens it, at our rate control's last target; for the library's
//   path its own H.264 encoder from its built-in factory, as a screen at the share's
//   ceiling (the library's own target is not seen from here);
// - `voice_p50_ms`, `voice_p95_ms`; `load1`: the machine's load at the end.
// Set VOKARI_BENCH_THREADS to see each round's busiest threads on standard error.
//
//   bench_share_call [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "bench/share/bare_x264.h"
#include "bench/smoke.h"
#include "libyuv/convert_from_argb.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "src/engine/media_tasks.h"
#include "src/engine/screen_picture.h"
#include "src/engine/share_media.h"
#include "src/hwenc/h264_encoder.h"
#include "src/hwenc/rate_control.h"
#include "src/wasapi/media_glue.h"
#include "tests/engine/engine_pair.h"
#include "tests/support/x_display.h"
// Xlib's macros clash with names in the headers above: the shared-memory image comes last.
#include "platform/x11/x11_shm.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using namespace vokari;
using namespace vokari::testkit;
using namespace vokari::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr uint32_t kW = 1920, kH = 1080, kFps = 60;
// The share's ceiling at its default quality: the library path's bare encode runs at it.
constexpr uint32_t kLibraryBitrate = 10'000'000;
constexpr auto kStep = std::chrono::microseconds(1'000'000 / kFps);
// The step's number: sixteen cells of 56 x 56 a row, 64 apart, in two rows of the band.
constexpr int kBits = 16, kCell = 56, kPitch = 64, kCodeLeft = 32;
constexpr int kBand = kH * 3 / 4, kRowA = kBand + 16, kRowB = kBand + 88, kBlockTop = kBand + 170, kBlockSide = 80;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Percentiles {
  double p50 = NAN, p95 = NAN;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1)];
  };
  return {at(0.5), at(0.95), v.size()};
}
struct Spread {
  double min = NAN, median = NAN, max = NAN;
};
Spread spread(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double load1() {
  std::ifstream in("/proc/loadavg");
  double l = NAN;
  in >> l;
  return l;
}

// The CPU time of each thread of this process (ms), with its name.
struct ThreadTime {
  std::string name;
  double ms = 0;
};
std::map<pid_t, ThreadTime> thread_times() {
  std::map<pid_t, ThreadTime> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The CPU clock of another thread of this process, as pthread_getcpuclockid makes it.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) continue;
    out[tid] = {name, static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6};
  }
  return out;
}
// CPU spent between two readings by the threads whose name `counts`.
template <class Pred>
double cpu_between(const std::map<pid_t, ThreadTime>& before, const std::map<pid_t, ThreadTime>& after, Pred counts) {
  double sum = 0;
  for (const auto& [tid, t] : after) {
    if (!counts(t.name)) continue;
    const auto it = before.find(tid);
    sum += t.ms - (it == before.end() ? 0.0 : it->second.ms);
  }
  return sum;
}
void show_busiest(const char* what, const std::map<pid_t, ThreadTime>& before, const std::map<pid_t, ThreadTime>& after,
                  double seconds) {
  if (std::getenv("VOKARI_BENCH_THREADS") == nullptr) return;
  std::map<std::string, double> by_name;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    by_name[t.name] += t.ms - (it == before.end() ? 0.0 : it->second.ms);
  }
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [name, cpu] : by_name) top.emplace_back(cpu / seconds / 10, name);  // % of a core
  std::sort(top.rbegin(), top.rend());
  std::cerr << what << ":";
  for (std::size_t i = 0; i < std::min<std::size_t>(top.size(), 8); ++i)
    std::cerr << " " << top[i].second << " " << static_cast<int>(top[i].first) << "%";
  std::cerr << "\n";
}

// Paints the colour bars once and then, every 1/60 s, the bottom band: a moving block and
// the step's number; keeps the time each step was on the screen.
class StampPainter {
 public:
  explicit StampPainter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d_, screen);
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d_, window_);
    gc_ = XCreateGC(d_, window_, 0, nullptr);
    const unsigned long bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    for (int i = 0; i < 8; ++i) {
      XSetForeground(d_, gc_, bars[i]);
      XFillRectangle(d_, window_, gc_, i * (kW / 8), 0, kW / 8, kBand);
    }
    XSync(d_, False);
    painted_.reserve(1 << 16);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "pintor");
      auto next = Clock::now();
      for (uint32_t step = 0; !stop_.load(); ++step) {
        paint(step);
        XSync(d_, False);
        {
          std::lock_guard lock(mutex_);
          painted_.push_back(Clock::now());
        }
        next += kStep;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~StampPainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ == nullptr) return;
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  StampPainter(const StampPainter&) = delete;
  StampPainter& operator=(const StampPainter&) = delete;

  bool ok() const { return d_ != nullptr; }
  std::optional<Time> painted(uint32_t step) {
    std::lock_guard lock(mutex_);
    if (step >= painted_.size()) return std::nullopt;
    return painted_[step];
  }

 private:
  void paint(uint32_t step) {
    XSetForeground(d_, gc_, 0x404040);
    XFillRectangle(d_, window_, gc_, 0, kBand, kW, kH - kBand);
    XSetForeground(d_, gc_, 0xff8000);
    XFillRectangle(d_, window_, gc_, static_cast<int>((step * 8) % (kW - kBlockSide)), kBlockTop, kBlockSide,
                   kBlockSide);
    const uint32_t code = step & 0xffff;
    for (int i = 0; i < kBits; ++i) {
      const bool one = (code >> i & 1) != 0;
      for (const auto& [top, white] : {std::pair{kRowA, one}, std::pair{kRowB, !one}}) {
        XSetForeground(d_, gc_, white ? 0xffffff : 0x000000);
        XFillRectangle(d_, window_, gc_, kCodeLeft + i * kPitch, top, kCell, kCell);
      }
    }
  }

  Display* d_;
  Window window_ = 0;
  GC gc_{};
  std::mutex mutex_;
  std::vector<Time> painted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The step number a received picture shows, if both rows agree. `rgba` is the caller's
// scratch, reused from frame to frame.
std::optional<uint32_t> read_step(engine::ScreenPicture& picture, std::vector<std::uint8_t>& rgba) {
  const uint32_t w = picture.width(), h = picture.height();
  if (w == 0 || h == 0) return std::nullopt;
  rgba.resize(static_cast<std::size_t>(w) * h * 4);
  picture.write_rgba(rgba, w * 4);
  const auto luma = [&](int x, int top) {
    const auto px = static_cast<std::size_t>(static_cast<double>(x) * w / kW);
    const auto py = static_cast<std::size_t>(static_cast<double>(top + kCell / 2) * h / kH);
    // The cells are black or white: green stands for the luma.
    return rgba[(std::min<std::size_t>(py, h - 1) * w + std::min<std::size_t>(px, w - 1)) * 4 + 1];
  };
  uint32_t a = 0, b = 0;
  for (int i = 0; i < kBits; ++i) {
    const int x = kCodeLeft + i * kPitch + kCell / 2;
    a |= static_cast<uint32_t>(luma(x, kRowA) > 128) << i;
    b |= static_cast<uint32_t>(luma(x, kRowB) > 128) << i;
  }
  if ((a ^ b) != 0xffff) return std::nullopt;
  return a;
}

// The frames that land in a person's frame slot: the first arrival of each step.
class SlotWatch {
 public:
  SlotWatch(std::shared_ptr<ScreenFrameSlot> slot, std::shared_ptr<std::atomic<uint32_t>> counter)
      : slot_(std::move(slot)), counter_(std::move(counter)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "mirador");
      uint32_t seen = counter_->load();
      while (!stop_.load()) {
        const uint32_t now_count = counter_->load();
        if (now_count == seen) {
          std::this_thread::sleep_for(500us);  // polling the slot's counter
          continue;
        }
        seen = now_count;
        std::optional<uint32_t> step;
        {
          std::lock_guard lock(slot_->mutex);
          if (slot_->frame) step = read_step(*slot_->frame, rgba_);
        }
        const Time at = Clock::now();
        if (!step) {
          ++unreadable_;
          continue;
        }
        std::lock_guard lock(mutex_);
        // Steps wrap at 16 bits; a step seen again (a repeated picture) is not an arrival.
        if (!last_ || ((*step - *last_) & 0xffff) < 0x8000) {
          if (!last_ || *step != *last_) arrivals_.emplace_back(*step, at);
          last_ = *step;
        }
      }
    });
  }
  ~SlotWatch() {
    stop_ = true;
    thread_.join();
  }
  SlotWatch(const SlotWatch&) = delete;
  SlotWatch& operator=(const SlotWatch&) = delete;

  std::vector<std::pair<uint32_t, Time>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(arrivals_, {});
  }
  uint32_t frames() const { return counter_->load(); }
  uint64_t unreadable() const { return unreadable_.load(); }

 private:
  std::shared_ptr<ScreenFrameSlot> slot_;
  std::shared_ptr<std::atomic<uint32_t>> counter_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, Time>> arrivals_;
  std::optional<uint32_t> last_;
  std::vector<std::uint8_t> rgba_;  // the watcher thread's scratch for each picture
  std::atomic<uint64_t> unreadable_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What our encoder is told: its size, the rate control's latest target and its pictures.
struct EncoderWatch {
  std::atomic<uint32_t> width{0}, height{0}, bitrate{0};
  std::atomic<uint64_t> pictures{0};
};
class WatchedBackend final : public hwenc::EncoderBackend {
 public:
  WatchedBackend(std::unique_ptr<hwenc::EncoderBackend> inner, std::shared_ptr<EncoderWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  std::expected<hwenc::EncoderEvent, std::string> poll_event() override { return inner_->poll_event(); }
  std::expected<void, std::string> process_input(const hwenc::BgraPicture& p, int64_t ts, bool key) override {
    watch_->pictures.fetch_add(1);
    return inner_->process_input(p, ts, key);
  }
  std::expected<hwenc::BackendOutput, std::string> process_output() override { return inner_->process_output(); }
  std::expected<void, std::string> renegotiate_output() override { return inner_->renegotiate_output(); }
  void set_bitrate(uint32_t bitrate, uint32_t buffer_bits) override {
    watch_->bitrate = bitrate;
    inner_->set_bitrate(bitrate, buffer_bits);
  }
  bool in_flight() const override { return inner_->in_flight(); }
  void wait_event(std::chrono::microseconds limit) override { inner_->wait_event(limit); }

 private:
  std::unique_ptr<hwenc::EncoderBackend> inner_;
  std::shared_ptr<EncoderWatch> watch_;
};
hwenc::ShareEncoderPipeline::Candidates watched_x264(std::shared_ptr<EncoderWatch> watch) {
  return [watch] {
    std::vector<hwenc::EncoderCandidate> out = hwenc::libav_candidates({"libx264"}, std::nullopt);
    for (auto& c : out) {
      c.open = [open = std::move(c.open), watch](const hwenc::EncoderParams& p) -> hwenc::BackendResult {
        auto backend = open(p);
        if (!backend) return backend;
        watch->width = p.width;
        watch->height = p.height;
        watch->bitrate = p.bitrate;
        return std::make_unique<WatchedBackend>(std::move(*backend), watch);
      };
    }
    return out;
  };
}

// An encoder for the yardstick: `take` converts a grab of the screen, outside the count;
// `encode` hands that picture to the encoder, and is what is counted.
class BareEncoder {
 public:
  virtual ~BareEncoder() = default;
  virtual bool ok() const = 0;
  virtual void take(const XImage& grab, uint64_t i) = 0;
  virtual void encode(uint64_t i) = 0;
};

// libx264 as our encoder opens it.
class BareX264 final : public BareEncoder {
 public:
  explicit BareX264(uint32_t bitrate) : ctx_(bench::open_bare_x264(kW, kH, kFps, bitrate)) {
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = kW;
    frame_->height = kH;
    av_frame_get_buffer(frame_, 0);
  }
  ~BareX264() override {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const override { return ctx_ != nullptr; }
  void take(const XImage& grab, uint64_t i) override {
    av_frame_make_writable(frame_);
    libyuv::ARGBToNV12(reinterpret_cast<const uint8_t*>(grab.data), grab.bytes_per_line, frame_->data[0],
                       frame_->linesize[0], frame_->data[1], frame_->linesize[1], kW, kH);
    frame_->pts = static_cast<int64_t>(i) * 1'000'000 / kFps;
  }
  void encode(uint64_t) override {
    avcodec_send_frame(ctx_, frame_);
    while (avcodec_receive_packet(ctx_, pkt_) == 0) av_packet_unref(pkt_);
  }

 private:
  AVCodecContext* ctx_;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* pkt_ = av_packet_alloc();
};

// The media library's own H.264 encoder, from its built-in factory, as the share's default
// path runs it: a screen at 60 frames a second, one stream, at `bitrate`.
class BareLibraryH264 final : public BareEncoder, private webrtc::EncodedImageCallback {
 public:
  explicit BareLibraryH264(uint32_t bitrate) {
    encoder_ = factory_->CreateVideoEncoder(webrtc::SdpVideoFormat(
        "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}));
    if (!encoder_) return;
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = kW;
    codec.height = kH;
    codec.startBitrate = codec.maxBitrate = bitrate / 1000;
    codec.minBitrate = 30;
    codec.maxFramerate = kFps;
    codec.qpMax = 51;
    codec.active = true;
    codec.mode = webrtc::VideoCodecMode::kScreensharing;
    *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
    codec.numberOfSimulcastStreams = 1;
    auto& stream = codec.simulcastStream[0];
    stream.width = kW;
    stream.height = kH;
    stream.maxFramerate = kFps;
    stream.numberOfTemporalLayers = 1;
    stream.maxBitrate = stream.targetBitrate = codec.maxBitrate;
    stream.minBitrate = codec.minBitrate;
    stream.qpMax = codec.qpMax;
    stream.active = true;
    const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false),
                                                  static_cast<int>(std::thread::hardware_concurrency()), 1200);
    if (encoder_->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) return;
    encoder_->RegisterEncodeCompleteCallback(this);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bitrate);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
    ok_ = true;
  }
  ~BareLibraryH264() override {
    if (encoder_) encoder_->Release();
  }
  bool ok() const override { return ok_; }
  void take(const XImage& grab, uint64_t i) override {
    auto buffer = webrtc::I420Buffer::Create(kW, kH);
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(grab.data), grab.bytes_per_line, buffer->MutableDataY(),
                       buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                       buffer->StrideV(), kW, kH);
    frame_ = webrtc::VideoFrame::Builder()
                 .set_video_frame_buffer(buffer)
                 .set_timestamp_rtp(static_cast<uint32_t>(i * 90'000 / kFps))
                 .set_timestamp_us(static_cast<int64_t>(i) * 1'000'000 / kFps)
                 .build();
  }
  void encode(uint64_t i) override {
    const std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                           : webrtc::VideoFrameType::kVideoFrameDelta};
    if (frame_) encoder_->Encode(*frame_, &types);
  }

 private:
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    return Result(Result::OK);
  }

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_ = webrtc::CreateBuiltinVideoEncoderFactory();
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::optional<webrtc::VideoFrame> frame_;
  bool ok_ = false;
};

// The CPU a frame (ms) of `count` encodes of grabs of the screen paced at 60 a second: the
// calling thread's time inside `encode` and that of the encoder's own threads, which take
// the calling thread's name. The encoder is made on that thread, by `make`.
double bare_cpu_per_frame(const std::string& display, uint64_t count,
                          const std::function<std::unique_ptr<BareEncoder>()>& make) {
  double result = NAN;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "pelado");
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    auto shm = platform::x11::ShmImage::create(d, attrs.visual, attrs.depth, kW, kH);
    auto encoder = make();
    if (shm && encoder && encoder->ok()) {
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      const auto others = [self](const std::map<pid_t, ThreadTime>& t) {
        double sum = 0;
        for (const auto& [tid, x] : t)
          if (x.name == "pelado" && tid != self) sum += x.ms;
        return sum;
      };
      const auto own_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
      };
      // The first (key) frame is left out, as the share's warm-up leaves its own out.
      double own = 0, workers_before = 0;
      auto next = Clock::now();
      for (uint64_t i = 0; i <= count; ++i) {
        XShmGetImage(d, root, shm->image(), 0, 0, AllPlanes);
        encoder->take(*shm->image(), i);
        if (i == 1) workers_before = others(thread_times());
        const double start = own_ms();
        encoder->encode(i);
        if (i > 0) own += own_ms() - start;
        next += kStep;
        std::this_thread::sleep_until(next);
      }
      result = (own + others(thread_times()) - workers_before) / static_cast<double>(count);
    }
    encoder.reset();
    shm.reset();
    XCloseDisplay(d);
  }).join();
  return result;
}

// The tone's onsets in blocks of samples after a quiet while (see bench/call).
class OnsetDetector {
 public:
  std::optional<Time> feed(const std::vector<float>& samples, Time start) {
    bool loud = false;
    std::size_t first = 0;
    for (std::size_t i = 0; i < samples.size() && !loud; ++i)
      if (std::abs(samples[i]) >= 0.06f) loud = true, first = i;
    std::optional<Time> onset;
    if (loud && (!last_loud_ || start - *last_loud_ > 300ms))
      onset = start + std::chrono::nanoseconds(1'000'000'000 / 48'000) * static_cast<int64_t>(first);
    if (loud) last_loud_ = start;
    return onset;
  }

 private:
  std::optional<Time> last_loud_;
};

struct Times {
  std::mutex mutex;
  std::vector<Time> at;
  void add(Time t) {
    std::lock_guard lock(mutex);
    at.push_back(t);
  }
  std::vector<Time> take() {
    std::lock_guard lock(mutex);
    return std::exchange(at, {});
  }
};

struct RoundFigures {
  double fps = NAN, rc_fps = NAN, capture_fps = NAN, encoded_fps = NAN, sent_fps = NAN, g2g_p50 = NAN, g2g_p95 = NAN,
         cpu_ms = NAN, bare_ms = NAN;
};

class ShareCall {
 public:
  ShareCall() {
    if (!display_.ok()) throw std::runtime_error("no test display");
    if (!media_server_.ok()) throw std::runtime_error("the test media server did not start");
    setup_ = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server_.url(), media_server_.secret());
    painter_ = std::make_unique<StampPainter>(display_.name());
    if (!painter_->ok()) throw std::runtime_error("no painter");
    EngineMedia ana = headless_engine_media();
    ScreenShareSetup share;
    share.display = display_.name();
    share.encoders = watched_x264(watch_);
    if (!wire_screen_share(ana.share, share)) throw std::runtime_error("no screen share");
    speak(ana);
    EngineMedia beto = headless_engine_media();
    listen(beto);
    start_paired_engine(sharer_, 1, std::move(ana), *setup_, media_server_, clock_, pool_);
    start_paired_engine(viewer_, 2, std::move(beto), *setup_, media_server_, clock_, pool_);
    join_pair(sharer_, viewer_);
    if (!row() || !row()->in_media_room) throw std::runtime_error("no call");
  }
  ~ShareCall() {
    audio_stop_->store(true);
    end_pair({&sharer_, &viewer_});
  }

  std::optional<ParticipantRow> row() const { return paired_row(viewer_, sharer_); }

  // One share on one path: started, warmed up for `warm`, measured for `window`, stopped.
  RoundFigures round(bool x264, std::chrono::seconds warm, std::chrono::seconds window) {
    sharer_.send(command::SetHardwareEncoding{.on = x264});
    sharer_.send(command::StartShare{
        .choice = ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
    if (!eventually([&] { return row() && row()->shares_screen; }, 60s))
      throw std::runtime_error("the share did not reach the viewer");
    if (!eventually([&] { return x264 == sharer_.state().encoder_name.ends_with(hwenc::kGraphicsSuffix); }, 30s))
      throw std::runtime_error("the share runs on the other path: " + sharer_.state().encoder_name);
    std::this_thread::sleep_for(warm);  // the measuring window's start
    // The slot and counter of this share's track (the row keeps the last share's until
    // then), which a loaded machine may give the row after the warm-up.
    if (!eventually([&] { return row() && row()->frame_slot; }, 60s))
      throw std::runtime_error("no frame slot for the share within a minute");
    const std::optional<ParticipantRow> r = row();
    RoundFigures out;
    {
      SlotWatch watch(r->frame_slot, r->frame_counter);
      const uint32_t first = watch.frames();
      if (!eventually([&] { return watch.frames() > first + 2; }, 30s))
        throw std::runtime_error("no shared frames reach the viewer");
      (void)watch.take();
      (void)voice_.take(), (void)mouth_.take();
      const auto threads_before = thread_times();
      const uint32_t frames_before = watch.frames();
      const uint64_t pictures_before = watch_->pictures.load();
      const Time start = Clock::now();
      std::this_thread::sleep_for(window);  // the measuring window
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const auto threads_after = thread_times();
      const uint32_t delivered = watch.frames() - frames_before;
      const uint64_t pictures = watch_->pictures.load() - pictures_before;
      const auto arrivals = watch.take();
      show_busiest(x264 ? "x264" : "library", threads_before, threads_after, seconds);

      out.fps = delivered / seconds;
      out.capture_fps = sharer_.state().capture_fps;
      out.sent_fps = sharer_.state().send_fps;
      if (x264) out.encoded_fps = static_cast<double>(pictures) / seconds;
      out.rc_fps = x264 ? hwenc::share_frame_rate(watch_->width, watch_->height, watch_->bitrate, kFps) : kFps;
      std::vector<double> g2g;
      for (const auto& [step, at] : arrivals) {
        // The painter's step whose low 16 bits these are: the latest such step before the arrival.
        if (auto painted = latest_painted(step, at)) g2g.push_back(ms(at - *painted));
      }
      const Percentiles p = percentiles(g2g);
      out.g2g_p50 = p.p50;
      out.g2g_p95 = p.p95;
      const double cpu = cpu_between(threads_before, threads_after, [x264](const std::string& name) {
        return name == "pantalla" || (!x264 && name == "EncoderQueue");
      });
      const double sent = x264 ? static_cast<double>(pictures) : static_cast<double>(delivered);
      out.cpu_ms = sent > 0 ? cpu / sent : NAN;
      voice_ms_.push_back(voice_delays());
      sent_ = static_cast<uint64_t>(sent);
    }
    sharer_.send(command::StopShare{});
    if (!eventually([&] { return row() && !row()->shares_screen; }, 60s))
      throw std::runtime_error("the share did not stop");
    if (sent_ > 0) {
      const uint32_t bitrate = x264 ? watch_->bitrate.load() : kLibraryBitrate;
      out.bare_ms = bare_cpu_per_frame(display_.name(), sent_, [&]() -> std::unique_ptr<BareEncoder> {
        if (x264) return std::make_unique<BareX264>(bitrate);
        return std::make_unique<BareLibraryH264>(bitrate);
      });
    }
    return out;
  }

  std::vector<double> voice() const {
    std::vector<double> all;
    for (const auto& v : voice_ms_) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

 private:
  std::optional<Time> latest_painted(uint32_t low, Time before) {
    for (uint32_t step = low;; step += 0x10000) {
      auto t = painter_->painted(step + 0x10000);
      if (!t || *t > before) return painter_->painted(step);
    }
  }

  std::vector<double> voice_delays() {
    const auto mouth = mouth_.take();
    std::vector<double> out;
    for (Time ear : voice_.take()) {
      auto it = std::upper_bound(mouth.begin(), mouth.end(), ear);
      if (it == mouth.begin()) continue;
      const double d = ms(ear - *std::prev(it));
      if (d < 900) out.push_back(d);
    }
    return out;
  }

  void speak(EngineMedia& m) {
    m.make_audio_source = [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
      return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
    };
    m.microphone_body = [this](wasapi::MicContext context) {
      std::vector<std::int16_t> frame(480);
      std::uint64_t n = 0, t = 0;
      auto next = Clock::now();
      while (!context.stop->load()) {
        const bool tone = n % 100 < 20;  // 200 ms once a second
        for (auto& s : frame)
          s = tone ? static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(t++) / 48000.0))
                   : 0;
        if (n % 100 == 0) mouth_.add(Clock::now());
        if (context.voice) (void)context.voice->deliver(frame);
        ++n;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    };
  }

  void listen(EngineMedia& m) {
    m.make_audio_source = [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
      return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
    };
    m.start_audio_threads = [this](rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer) {
      wasapi::AudioThreads threads;
      threads.playout = std::jthread([this, stop, mixer, all = audio_stop_] {
        std::vector<float> block(960), left(480);
        OnsetDetector onsets;
        auto next = Clock::now();
        while (!stop->load() && !all->load()) {
          const Time now = Clock::now();
          mixer->mix(block);
          for (std::size_t i = 0; i < left.size(); ++i) left[i] = block[2 * i];
          if (auto t = onsets.feed(left, now)) voice_.add(*t);
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
      });
      return threads;
    };
  }

  XDisplay display_{false, std::to_string(kW) + "x" + std::to_string(kH) + "x24"};
  MediaServerProcess media_server_;
  std::unique_ptr<test::ServerSetup> setup_;
  std::unique_ptr<StampPainter> painter_;
  std::shared_ptr<EncoderWatch> watch_ = std::make_shared<EncoderWatch>();
  std::shared_ptr<std::atomic<bool>> audio_stop_ = std::make_shared<std::atomic<bool>>(false);
  Times mouth_, voice_;
  std::vector<std::vector<double>> voice_ms_;
  uint64_t sent_ = 0;
  boost::asio::thread_pool pool_{4};
  rt::SystemClock clock_{pool_.get_executor()};
  PairedEngine sharer_, viewer_;
};

void BM_ShareAt1080p(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const auto warm = std::chrono::seconds(state.range(1));
  const auto window = std::chrono::seconds(state.range(2));
  for (auto _ : state) {
    try {
      std::vector<RoundFigures> library, x264;
      std::vector<double> voice;
      for (int r = 0; r < rounds; ++r) {
        // Which path goes first alternates from round to round. Each share has a call of
        // its own, so every round starts from the same bandwidth estimate.
        for (int k = 0; k < 2; ++k) {
          const bool ours = (r + k) % 2 == 1;
          ShareCall call;
          (ours ? x264 : library).push_back(call.round(ours, warm, window));
          const auto v = call.voice();
          voice.insert(voice.end(), v.begin(), v.end());
        }
      }
      for (const auto& [name, figures] : {std::pair{"library", &library}, std::pair{"x264", &x264}}) {
        std::vector<double> fps, rc, over, p50, p95, cpu, bare, captured, encoded, sent;
        for (const RoundFigures& f : *figures) {
          captured.push_back(f.capture_fps);
          sent.push_back(f.sent_fps);
          encoded.push_back(f.encoded_fps);
          fps.push_back(f.fps);
          rc.push_back(f.rc_fps);
          over.push_back(f.fps / f.rc_fps);
          p50.push_back(f.g2g_p50);
          p95.push_back(f.g2g_p95);
          cpu.push_back(f.cpu_ms);
          bare.push_back(f.cpu_ms / f.bare_ms);
        }
        const std::string n = name;
        const Spread s = spread(fps), o = spread(over);
        state.counters[n + "_fps_min"] = s.min;
        state.counters[n + "_fps"] = s.median;
        state.counters[n + "_fps_max"] = s.max;
        state.counters[n + "_rc_fps"] = spread(rc).median;
        state.counters[n + "_capture_fps"] = spread(captured).median;
        state.counters[n + "_sent_fps"] = spread(sent).median;
        state.counters[n + "_over_rc_min"] = o.min;
        state.counters[n + "_over_rc"] = o.median;
        state.counters[n + "_over_rc_max"] = o.max;
        state.counters[n + "_g2g_p50_ms"] = spread(p50).median;
        state.counters[n + "_g2g_p95_ms"] = spread(p95).median;
        state.counters[n + "_cpu_ms"] = spread(cpu).median;
        if (n == "x264") state.counters["x264_encoded_fps"] = spread(encoded).median;
        const Spread b = spread(bare);
        state.counters[n + "_over_bare_min"] = b.min;
        state.counters[n + "_over_bare"] = b.median;
        state.counters[n + "_over_bare_max"] = b.max;
      }
      const Percentiles v = percentiles(voice);
      state.counters["voice_p50_ms"] = v.p50;
      state.counters["voice_p95_ms"] = v.p95;
      state.counters["load1"] = load1();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_ShareAt1080p)
    ->ArgNames({"rounds", "warm_s", "window_s"})
    ->Args({vokari::bench::arg(5, 1), vokari::bench::arg(6, 2), vokari::bench::arg(10, 2)})
    ->Iterations(vokari::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
