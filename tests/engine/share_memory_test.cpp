// Sharing many times in one call costs no more memory than sharing twice: two headless
// engines in call through the test signalling server and the Go test media server on
// loopback, the sharer wired like every engine of the program (wire_screen_share) on a
// private Xvfb where colour bars and a moving block are painted. The sharer starts and
// stops a share of the screen, each time until frames reach the viewer, on each encoder
// path: three shares to warm up, then twenty counted ones; what the process holds after
// the twentieth counted stop is within 10 MB of what it held after the second. Each share
// once left a send stream with its encoder on the sharer's connection and a receive
// section on the viewer's (8 to 10 MB a share at this size, both engines being in this
// process).
//
// What the process holds is read after the allocator has given back the free pages it
// keeps. The allocator's pools are bounded as the program's start bounds them: with a pool
// for each group of threads that met at a lock (up to eight per core), the blocks the
// threads of each share leave in use pin pages in more and more pools, which no trim
// gives back (11 to 21 MB over twenty shares on two busy cores, while the memory in use
// stayed flat). Live memory left behind is not given back, and still shows.
//
// The count starts after a few shares that are not counted: the first shares take the
// process to its working size (the pools of the allocator and of the media library fill to
// what a share needs on this machine), and on two starved cores that took until the fifth
// (65 66 68 72 76 76 ... 77 MB, flat from the fifth to the twentieth). What is measured is
// what goes on growing from there on.
// Slow: twenty-three shares on each path take two to three minutes on a loaded machine.

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process/processes.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/share_media.h"
#include "src/hwenc/h264_encoder.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "tests/engine/share_rig.h"
#include "tests/support/thread_names.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;

constexpr int kWarmUpShares = 3;
constexpr int kShares = 20;
constexpr double kAllowedGrowthMb = 10.0;

// This process's resident memory in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The resident memory the process allocated (anonymous) in MB; the rest is pages of its
// files, the program's code among them.
double resident_anonymous_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> kb;
      break;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return kb / 1024.0;
}

struct EncoderPath {
  const char* name;
  bool ours;
};
void PrintTo(const EncoderPath& p, std::ostream* os) { *os << p.name; }

class ShareMemoryTest : public ShareCallRig<::testing::TestWithParam<EncoderPath>> {
 protected:
  static void SetUpTestSuite() {
    ShareCallRig::SetUpTestSuite();
    platform::bound_memory_pools();  // as the program's start does, before any thread
  }

  void call() {
    EngineMedia media = headless_engine_media();
    ScreenShareSetup share_setup;
    share_setup.display = display.name();
    // Only libx264 for our encoder: a machine's VA-API device would make the run depend on it.
    share_setup.encoders = [] { return hwenc::libav_candidates({"libx264"}, std::nullopt); };
    ASSERT_TRUE(wire_screen_share(media.share, share_setup));
    start_paired_engine(sharer, 1, std::move(media), *setup, media_server, clock, pool);
    start_paired_engine(viewer, 2, headless_engine_media(), *setup, media_server, clock, pool);
    join_pair(sharer, viewer);
    if (HasFatalFailure()) return;
    sharer.send(command::SetHardwareEncoding{.on = GetParam().ours});
  }

  std::optional<ParticipantRow> row() const { return paired_row(viewer, sharer); }

  // One share of the screen until `frames` more frames reached the viewer, then its stop
  // until the viewer sees no share. A share may arrive through a new receiver, whose count
  // starts again from 0.
  void share_once(std::uint32_t frames, int which) {
    const auto before = row();
    const auto counter = before ? before->frame_counter : nullptr;
    const std::uint32_t from = counter ? counter->load() : 0;
    const auto counted = [&](const std::optional<ParticipantRow>& r) -> std::uint32_t {
      if (!r) return 0;
      return r->frame_counter == counter ? r->frame_counter->load() - from : r->frame_counter->load();
    };
    sharer.send(command::StartShare{
        .choice = ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
    ASSERT_TRUE(eventually(
        [&] {
          const auto r = row();
          return r && r->shares_screen && counted(r) >= frames;
        },
        45s))
        << "share " << which << ": the viewer counted " << counted(row()) << " frames; the sharer's status \""
        << sharer.state().share_status << "\", capturing at " << sharer.state().capture_fps
        << " frames a second; the server: " << media_server.get("/state").dump();
    sharer.send(command::StopShare{});
    ASSERT_TRUE(eventually([&] { return row() && !row()->shares_screen; })) << "share " << which;
    // The share's sender has ended, and with it its capture and our encoder.
    ASSERT_TRUE(eventually([] { return threads_named("pantalla") == 0; })) << "share " << which;
  }
};

TEST_P(ShareMemoryTest, TwentySharesHoldWhatTwoHeld) {
  call();
  if (HasFatalFailure()) return;
  for (int i = 1; i <= kWarmUpShares; ++i) {
    share_once(10, i);
    if (HasFatalFailure()) return;
  }
  double after_second = 0;
  // After each counted share: without and with the allocator's free pages, and of the
  // first what the process allocated.
  std::vector<double> seen, raw, anonymous;
  for (int i = 1; i <= kShares; ++i) {
    share_once(10, kWarmUpShares + i);
    if (HasFatalFailure()) return;
    raw.push_back(resident_mb());
    platform::return_free_memory();
    seen.push_back(resident_mb());
    anonymous.push_back(resident_anonymous_mb());
    if (i == 2) after_second = seen.back();
  }
  auto trail = [&] {
    const auto mb = [](const std::vector<double>& figures) {
      std::string out;
      for (double m : figures) out += std::to_string(static_cast<int>(m)) + " ";
      return out;
    };
    return mb(seen) + "(with the allocator's free pages: " + mb(raw) + "; allocated by the process: " + mb(anonymous) +
           ")";
  };
  std::cout << "resident MB after each counted share: " << trail() << "\n";
  // The media library frees the last share's stream once the stop is negotiated, on its own
  // threads: what it frees settles within the limit, what is left behind never does.
  double last = seen.back();
  EXPECT_TRUE(eventually([&] {
    platform::return_free_memory();
    last = resident_mb();
    return last - after_second <= kAllowedGrowthMb;
  })) << "resident MB after each counted share: "
      << trail() << ", at last " << static_cast<int>(last);
}

INSTANTIATE_TEST_SUITE_P(BothEncoders, ShareMemoryTest,
                         ::testing::Values(EncoderPath{"theLibrarys", false}, EncoderPath{"ours", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vokari::testkit
