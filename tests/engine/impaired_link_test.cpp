// A call over a poor link: two headless engines in one process through the test signalling
// server and the Go test media server on loopback, one of them reaching the media server
// only through the server's UDP relay, whose link loses, delays, caps or blacks out what
// passes (the server's /impair). The sharer of a busy picture (fresh noise in every frame,
// which no encoder can make small) must stay alive and in the call through each kind of
// poor uplink, and its picture must go on arriving; and chat must not wait behind a file
// that crawls over such a link.
//
// Each poor link lasts VOKARI_IMPAIRED_SECONDS (12 s by default; 120 for the long run).

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/peer_messages.h"
#include "src/engine/share_media.h"
#include "tests/engine/engine_pair.h"
#include "tests/engine/file_pair.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/x_display.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The size of the shared screen: fresh noise at this size already makes frames of a few
// hundred kB at full sharpness, without taking a loaded machine's whole time to encode.
constexpr std::uint32_t kWidth = 640, kHeight = 480;

// How long each poor link lasts.
std::chrono::seconds impaired_seconds() {
  const char* v = std::getenv("VOKARI_IMPAIRED_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 12);
}

// Fresh noise over the whole screen, 15 times a second, from a thread of its own, until
// destroyed: every frame differs from the last in every pixel.
class NoisePainter {
 public:
  explicit NoisePainter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d_, window_);
    gc_ = XCreateGC(d_, window_, 0, nullptr);
    // XDestroyImage frees the pixels with free().
    auto* pixels = static_cast<char*>(std::malloc(std::size_t{kWidth} * kHeight * 4));
    image_ = XCreateImage(d_, DefaultVisual(d_, screen), 24, ZPixmap, 0, pixels, kWidth, kHeight, 32, 0);
    XSync(d_, False);
    thread_ = std::thread([this] {
      std::uint64_t x = 0x9e3779b97f4a7c15ull;
      while (!stop_.load()) {
        auto* words = reinterpret_cast<std::uint64_t*>(image_->data);
        for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight / 2; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          words[i] = x;
        }
        XPutImage(d_, window_, gc_, image_, 0, 0, 0, 0, kWidth, kHeight);
        XSync(d_, False);
        // The painter's own pace, not a wait for anything.
        std::this_thread::sleep_for(66ms);
      }
    });
  }
  ~NoisePainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ == nullptr) return;
    XDestroyImage(image_);
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;
  bool ok() const { return d_ != nullptr && image_ != nullptr; }

 private:
  Display* d_;
  Window window_{};
  GC gc_{};
  XImage* image_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ImpairedLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(media_server.ok());
    setup = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server.url(), media_server.secret());
  }
  void TearDown() override { end_pair({&a, &b}); }

  // The identity the media server knows the engine started with `seed` by.
  static std::string identity(std::uint8_t seed) { return engine::identity_of(test_identity(seed).public_key()); }

  // `seed`'s engine will reach the media server only through relays that /impair shapes.
  void relay(std::uint8_t seed) {
    ASSERT_EQ(media_server.post("/ice_relay", {{"identity", identity(seed)}, {"enabled", true}}).value("status", 200),
              200);
  }
  // Sets one direction ("up", "down" or "" for both) of `seed`'s link; `shape` as /impair
  // takes it ({} for a clean link).
  void impair(std::uint8_t seed, const std::string& direction, json shape) {
    shape["identity"] = identity(seed);
    shape["direction"] = direction;
    ASSERT_EQ(media_server.post("/impair", shape).value("status", 200), 200) << shape.dump();
  }
  json link_counts(std::uint8_t seed) { return media_server.get("/impair?identity=" + identity(seed)); }

  void start(PairedEngine& p, std::uint8_t seed, bool shares) {
    EngineMedia media = headless_engine_media();
    if (shares) {
      ScreenShareSetup share_setup;
      share_setup.display = display.name();
      ASSERT_TRUE(wire_screen_share(media.share, share_setup));
    }
    start_paired_engine(p, seed, std::move(media), *setup, media_server, clock, pool);
  }

  // Alive and in the call: its loop runs and its record says so.
  static bool in_call(const PairedEngine& p) { return !p.loop.finished() && p.state().phase == CallPhase::InCall; }

  XDisplay display{true, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"};
  MediaServerProcess media_server;
  std::unique_ptr<test::ServerSetup> setup;
  boost::asio::thread_pool pool{4};
  rt::SystemClock clock{pool.get_executor()};
  PairedEngine a, b;  // a opens the room (seed 1), b joins it (seed 2)
};

// The sharer's uplink goes through 10 % loss, 150 ± 30 ms, a 500 kbit/s cap and
// blackouts, each for the set time, while it shares fresh noise at full sharpness (the
// share that once ended the process inside the media library: frames of several hundred
// kB sent in bursts far above the link's rate). After each the sharer is still in the
// call and its picture still reaches the viewer.
TEST_F(ImpairedLinkTest, TheSharerOfABusyPictureStaysThroughEachPoorUplink) {
  NoisePainter noise(display.name());
  ASSERT_TRUE(noise.ok());
  relay(1);
  start(a, 1, true);
  start(b, 2, false);
  join_pair(a, b);
  ASSERT_FALSE(HasFatalFailure());
  a.send(command::SetShareQuality{.quality = 1});
  a.send(command::StartShare{
      .choice = ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
  // Frames shown to the viewer since the share began. A share that comes again through a
  // new receiver (after either side's connection is made again) counts from 0 on a counter
  // of its own: what the old one reached is carried over.
  struct Shown {
    std::shared_ptr<std::atomic<std::uint32_t>> counter;
    std::uint32_t before = 0, last = 0;
  } shown;
  const auto frames = [&]() -> std::uint32_t {
    const auto r = paired_row(b, a);
    if (!r || !r->shares_screen || !r->frame_counter) return shown.before + shown.last;
    if (r->frame_counter != shown.counter) {
      shown.before += shown.last;
      shown.counter = r->frame_counter;
      shown.last = 0;
    }
    shown.last = shown.counter->load();
    return shown.before + shown.last;
  };
  // `n` more frames reach the viewer within a generous limit.
  const auto more_frames = [&](std::uint32_t n) {
    const std::uint32_t from = frames();
    return eventually([&] { return frames() >= from + n; }, 90s);
  };
  // What the server read of the share and forwarded to the viewer, with the keyframe
  // requests each way: where a picture stops on its way.
  const auto forwarding = [&] {
    std::ostringstream out;
    const json state = media_server.get("/state");
    for (const auto& room : state.value("rooms", json::array())) {
      for (const auto& p : room.value("participants", json::array())) {
        for (const auto& t : p.value("tracks", json::array())) {
          if (t.value("kind", "") != "VIDEO") continue;
          out << "read " << t.value("packets", 0) << " packets, " << t.value("bytes", 0)
              << " bytes, asked the sharer for " << t.value("keyframe_requests", 0) << " keyframes; ";
        }
        for (const auto& d : p.value("subscribed", json::array())) {
          if (d.value("bytes", 0) == 0) continue;
          out << "forwarded " << d.value("packets", 0) << " packets, " << d.value("bytes", 0) << " bytes"
              << (d.value("enabled", false) ? "" : " (paused)") << ", the viewer asked for "
              << d.value("keyframe_requests", 0) << " keyframes; ";
        }
      }
    }
    return out.str();
  };
  const auto figures = [&] {
    const auto s = a.state();
    const auto r = paired_row(b, a);
    std::ostringstream out;
    out << "the sharer captures " << s.capture_fps << " frames/s at " << s.share_width << "x" << s.share_height << " ("
        << s.encoder_name << ", status \"" << s.share_status << "\"); the viewer receives "
        << (r ? r->received_fps : -1) << " frames/s, " << (r ? r->download_kbps : -1) << " kbit/s, "
        << (r ? r->video_width : 0) << "x" << (r ? r->video_height : 0) << ", lost " << (r ? r->packets_lost : 0)
        << "; the link: " << link_counts(1).dump() << "; the server: " << forwarding();
    return out.str();
  };
  ASSERT_TRUE(more_frames(10)) << figures();

  const auto period = impaired_seconds();
  const struct {
    const char* name;
    json shape;
    const char* count;  // what the link must have done to the sharer's datagrams
  } links[] = {
      {"10 % loss", {{"loss", 0.10}}, "lost"},
      {"150 +- 30 ms", {{"delay_ms", 150}, {"jitter_ms", 30}}, "passed"},
      {"500 kbit/s", {{"rate_kbps", 500}}, "overflow"},
      {"blackouts of 5 s", {{"blackout_ms", 5000}}, "blackout"},
  };
  // A poor uplink may let few frames of this size through whole meanwhile (a capped one
  // hardly any): frames during each link are figures; once it is clean again, they must
  // come.
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    const json before = link_counts(1)["up"];
    const std::uint32_t frames_before = frames();
    const auto started = Clock::now();
    impair(1, "up", link.shape);
    // The poor link holds for the period; a blackout comes back every 20 s of it. The
    // time is the subject here: the sharer is looked at every quarter second meanwhile.
    auto next_blackout = started + 20s;
    while (Clock::now() - started < period) {
      ASSERT_TRUE(in_call(a)) << "after " << std::chrono::duration<double>(Clock::now() - started).count() << " s; "
                              << figures();
      if (link.shape.contains("blackout_ms") && Clock::now() >= next_blackout) {
        impair(1, "up", link.shape);
        next_blackout += 20s;
      }
      std::this_thread::sleep_for(250ms);
    }
    const std::uint32_t frames_during = frames() - frames_before;
    const json after = link_counts(1)["up"];
    EXPECT_GT(after.value(link.count, 0), before.value(link.count, 0)) << "the link did nothing: " << after.dump();
    std::cout << "[ figures  ] " << link.name << " for " << period.count() << " s: " << frames_during
              << " frames reached the viewer; " << figures() << std::endl;
    impair(1, "up", json::object());
    ASSERT_TRUE(in_call(a)) << figures();
    EXPECT_TRUE(more_frames(5)) << "after the link was clean again: " << figures();
    ASSERT_TRUE(in_call(a)) << figures();
  }
  const auto r = paired_row(b, a);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->shares_screen);
  EXPECT_TRUE(in_call(b));
}

// Over a link with 10 % loss and 150 +- 30 ms each way, a 1 MiB file crawls to the person
// on it while lines of chat go both ways: each line arrives while the file is still on its
// way, long before it could have waited behind it. How long lines take on each poor link,
// beside a file and without one, is BM_ChatBesideACrawlingFile's figure (bench/call).
TEST_F(ImpairedLinkTest, ChatDoesNotWaitBehindAFileThatCrawlsOverAPoorLink) {
  TempFolder files;
  relay(2);
  start(a, 1, false);
  start(b, 2, false);
  b.engine->files.downloads_folder = files.path() / "Descargas";
  join_pair(a, b);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] {
    const auto r = paired_row(a, b);
    return r && r->in_media_room;
  }));
  impair(2, "", {{"loss", 0.10}, {"delay_ms", 150}, {"jitter_ms", 30}});

  const std::filesystem::path file = files.path() / "grande.bin";
  write_bytes(file, pattern_bytes(1 << 20, 3));
  a.send(command::SendFile{.path = file});
  ASSERT_TRUE(eventually([&] { return b.state().file_offers.size() == 1; }, 60s));
  b.send(
      command::AnswerFileOffer{.person = a.key, .transfer_id = b.state().file_offers[0].transfer_id, .accept = true});
  const auto received = [&] {
    const auto rows = b.state().transfers;
    return rows.empty() ? std::uint64_t{0} : rows[0].bytes_done;
  };
  ASSERT_TRUE(eventually([&] { return received() > 0; }, 60s));

  // Lines go each way every 200 ms from the first chunk on; the test's thread notes when
  // each arrives, and when the file has.
  struct Line {
    Clock::time_point sent, arrived;
    bool to_b = false;
  };
  std::map<std::string, Line> lines;
  std::optional<Clock::time_point> file_done;
  const auto file_complete = [&] { return received() >= (1u << 20); };
  const auto look = [&] {
    const auto now = Clock::now();
    for (PairedEngine* p : {&a, &b}) {
      for (const auto& entry : p->state().chat) {
        auto it = lines.find(entry.text);
        if (!entry.mine && it != lines.end() && it->second.arrived == Clock::time_point{}) it->second.arrived = now;
      }
    }
    if (!file_done && file_complete()) file_done = now;
  };
  constexpr int kEachWay = 10;
  for (int i = 0; i < kEachWay; ++i) {
    for (PairedEngine* p : {&a, &b}) {
      const std::string text = (p == &a ? "a" : "b") + std::to_string(i);
      lines[text] = Line{.sent = Clock::now(), .arrived = {}, .to_b = p == &a};
      p->send(command::SendChat{.text = text});
    }
    const auto next = Clock::now() + 200ms;
    while (Clock::now() < next) {
      look();
      std::this_thread::sleep_for(2ms);
    }
  }
  const bool all = eventually(
      [&] {
        look();
        return std::all_of(lines.begin(), lines.end(),
                           [](const auto& l) { return l.second.arrived != Clock::time_point{}; });
      },
      60s);
  // All lines, and those to the file's receiver and from him apart: the two ways cross
  // the poor link at different ends, behind different traffic.
  std::vector<double> waits_ms, to_b_ms, from_b_ms;
  std::string late;
  for (const auto& [text, l] : lines) {
    if (l.arrived == Clock::time_point{}) continue;
    const double wait = std::chrono::duration<double, std::milli>(l.arrived - l.sent).count();
    waits_ms.push_back(wait);
    (l.to_b ? to_b_ms : from_b_ms).push_back(wait);
    if (file_done && l.sent < *file_done && l.arrived > *file_done) late += " " + text;
  }
  for (auto* v : {&waits_ms, &to_b_ms, &from_b_ms}) std::sort(v->begin(), v->end());
  const auto quantile = [](const std::vector<double>& v, double q) {
    return v.empty() ? -1.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))];
  };
  const auto at = [&](double q) { return quantile(waits_ms, q); };
  const auto way = [&](const std::vector<double>& v) {
    std::ostringstream out;
    out << v.size() << " lines, p50 " << quantile(v, 0.5) << " ms, max " << quantile(v, 1.0) << " ms";
    return out.str();
  };
  // The file goes on: a few more chunks in the short run; the whole file, and how long it
  // took, in the long one (minutes on this link).
  const std::uint64_t so_far = received();
  const bool long_run = impaired_seconds() >= 60s;
  const bool went_on = eventually([&] { return received() >= std::min<std::uint64_t>(so_far + (64 << 10), 1 << 20); },
                                  long_run ? 900s : 120s);
  look();
  const double file_s = file_done ? std::chrono::duration<double>(*file_done - lines.at("a0").sent).count() : -1.0;
  std::cout << "[ figures  ] chat over the poor link beside a 1 MiB file: " << waits_ms.size() << " lines, p50 "
            << at(0.5) << " ms, p99 " << at(0.99) << " ms, max " << (waits_ms.empty() ? -1.0 : waits_ms.back())
            << " ms (to the file's receiver " << way(to_b_ms) << "; from him " << way(from_b_ms) << "); the file had "
            << so_far << " bytes there when the lines had come, " << received() << " later; it took " << file_s
            << " s after the first line; the link: " << link_counts(2).dump() << std::endl;
  ASSERT_TRUE(all) << waits_ms.size() << " of " << lines.size() << " lines arrived";
  EXPECT_TRUE(went_on) << "the file stopped at " << received() << " bytes";
  // Behind the file, a line would come only once the file has (minutes on this link);
  // ahead of it, while the file is still on its way.
  EXPECT_LT(so_far, std::uint64_t{1} << 20) << "the file was there before the lines";
  EXPECT_TRUE(late.empty()) << "lines that came only after the file:" << late;
  EXPECT_LT(at(1.0), 20'000.0);
}

}  // namespace
}  // namespace vokari::testkit
