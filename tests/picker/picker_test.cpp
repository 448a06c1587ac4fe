/*
 * Runs the picker's rounds one at a time on the test's own thread, so every refresh happens
 * exactly when a test asks for it. A source list round reads a made-up world of screens and
 * windows into the locked state; the preview rounds then take that stored list and put thumbnails
 * beside it. Tests therefore change the world, run the list round, and only then a preview round,
 * unless a stale list is the point. The manual clock records the sleeps, which lets tests check
 * pacing and polling without waiting.
 */
#include "src/picker/picker.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace vokari::picker {
namespace {

using namespace std::chrono_literals;

// Desktop capturers over a fixed world of screens and windows.
struct World {
  std::vector<CaptureSourceInfo> screens, windows;
  bool capturers_fail = false;
  int captures = 0;
};

class WorldCapturer final : public ScreenCapturer {
 public:
  WorldCapturer(std::shared_ptr<World> w, CaptureKind kind) : w_(std::move(w)), kind_(kind) {}
  // Reads the shared world at each call, so a screen added or removed between rounds is seen even
  // by a capturer made earlier.
  std::vector<CaptureSourceInfo> source_list() override {
    return kind_ == CaptureKind::Screens ? w_->screens : w_->windows;
  }
  void start(uint64_t id, std::function<void(ScreenCaptureResult)> cb) override {
    id_ = id;
    cb_ = std::move(cb);
  }
  void capture_frame() override {
    ++w_->captures;
    // Rows are packed without padding: screen 3 is 300 pixels wide and 10 high, with 1200 bytes a
    // row and 12000 in all. The width derived from the id lets a test tell which screen a
    // thumbnail came from.
    pixels_.assign(std::size_t(id_) * 100 * 4 * 10, 50);
    // The callback runs before capture_frame returns, so a round has its result at once. start()
    // must have come first: calling an empty std::function throws.
    cb_(FrameView{pixels_, uint32_t(id_) * 400, int32_t(id_) * 100, 10, 0, 0, ChangedArea{}});
  }

 private:
  std::shared_ptr<World> w_;
  CaptureKind kind_;
  uint64_t id_ = 0;
  std::function<void(ScreenCaptureResult)> cb_;
  std::vector<uint8_t> pixels_;
};

// Window system whose answers are set by the test. Its sessions hold a plain reference back to it
// for the delivery switch and the close count, so they must not outlive it.
struct FakeWindows final : platform::WindowSystem {
  struct Session final : platform::WindowCaptureSession {
    explicit Session(FakeWindows& f) : f_(f), pixels_(800 * 4 * 600, 90) {}
    // False is a successful answer meaning no new frame yet, not an error; the silent window test
    // depends on that difference.
    std::expected<bool, std::string> next() override { return f_.delivers; }
    std::optional<platform::WindowPixels> current() const override {
      return platform::WindowPixels{pixels_, 800 * 4, 800, 600};
    }
    std::expected<std::optional<platform::WindowPixels>, std::string> to_staging() override { return current(); }
    // Counts explicit calls only. Destroying a session adds nothing, so the count shows that the
    // round itself closed what it opened.
    void close() override { ++f_.closed; }
    FakeWindows& f_;
    std::vector<uint8_t> pixels_;
  };
  std::expected<std::unique_ptr<platform::WindowCaptureSession>, std::string> start_capture(uint64_t id,
                                                                                            bool) override {
    started.push_back(id);
    return std::make_unique<Session>(*this);
  }
  bool exists(uint64_t) override { return true; }
  bool minimised(uint64_t id) override { return minimised_ids.contains(id); }
  bool capture_excluded(uint64_t id) override { return excluded_ids.contains(id); }
  // Derived from the id so that expected lists can be written by hand: window 21 belongs to
  // process 1021.
  uint32_t owner_pid(uint64_t id) override { return static_cast<uint32_t>(id + 1000); }
  std::pair<int32_t, int32_t> frame_origin(uint64_t) override { return {0, 0}; }
  std::set<uint64_t> minimised_ids, excluded_ids;
  std::vector<uint64_t> started;
  bool delivers = true;
  int closed = 0;
};

using Previews = std::map<PreviewKey, std::shared_ptr<const PickerPreview>>;
// Gives null for a missing key, so tests assert the map's size or the key before they dereference
// the result.
std::shared_ptr<const PickerPreview> at(const Previews& p, bool is_window, uint64_t id) {
  auto it = p.find({is_window, id});
  return it == p.end() ? nullptr : it->second;
}

struct Fixture {
  Fixture() {
    ctx.state = state;
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own share of the world, and the failure switch is read at each call, so
    // a test can flip it after setup.
    ctx.capturers = [w = world](CaptureKind kind) -> std::unique_ptr<ScreenCapturer> {
      if (w->capturers_fail) return nullptr;
      return std::make_unique<WorldCapturer>(w, kind);
    };
    ctx.windows = windows;
    ctx.clock = clock;
  }
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<LockedPickerState> state = std::make_shared<LockedPickerState>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<ManualThreadClock> clock = std::make_shared<ManualThreadClock>();
  PickerContext ctx;
};

TEST(PickerSources, ScreensThenTheWindowsWorthListing) {
  Fixture f;
  f.world->screens = {{11, "x"}, {12, "y"}};
  // Dropped are the empty and blank titles, the exact titles "Vokari" and "Program Manager", and
  // the excluded 27. " Vokari" stays because its leading space makes it a different title, and the
  // minimised 28 stays with its flag set.
  f.world->windows = {{21, "Editor"},          {22, ""},        {23, "   "},  {24, "Vokari"},
                      {25, "Program Manager"}, {26, " Vokari"}, {27, "Mine"}, {28, "Hidden"}};
  f.windows->minimised_ids = {28};
  f.windows->excluded_ids = {27};
  source_list_round(f.ctx);
  const std::vector<ShareSource> want = {
      {"Pantalla 1", 11, 0, false, false}, {"Pantalla 2", 12, 0, false, false}, {"Editor", 21, 1021, true, false},
      {" Vokari", 26, 1026, true, false},  {"Hidden", 28, 1028, true, true},
  };
  EXPECT_EQ(f.state->sources(), want);

  // No capturers at all: nothing is listed this time, and stale previews go.
  f.state->store_preview({true, 21}, make_thumbnail(nullptr, 0, 0, 1, 1, 1));
  f.world->capturers_fail = true;
  source_list_round(f.ctx);
  EXPECT_TRUE(f.state->sources().empty());
  EXPECT_TRUE(f.state->previews().empty());
}

TEST(PickerSources, ARefreshDropsThePreviewsOfSourcesThatWent) {
  Fixture f;
  f.world->screens = {{11, ""}};
  f.world->windows = {{21, "a"}, {22, "b"}};
  source_list_round(f.ctx);
  for (PreviewKey k : {PreviewKey{false, 11}, PreviewKey{true, 21}, PreviewKey{true, 22}})
    f.state->store_preview(k, make_thumbnail(nullptr, 0, 0, 1, 1, 1));
  f.world->windows = {{22, "b"}};
  source_list_round(f.ctx);
  auto previews = f.state->previews();
  EXPECT_EQ(previews.size(), 2u);
  EXPECT_FALSE(previews.contains({true, 21}));
  EXPECT_TRUE(previews.contains({false, 11})) << "a screen and a window with one id are different keys";
}

TEST(PickerScreens, RefreshedOnTheScreenTabOnlyFilledInOnTheWindowTab) {
  Fixture f;
  f.world->screens = {{3, ""}, {4, ""}};
  source_list_round(f.ctx);
  ScreenCapturers capturers;
  // The capturers belong to the caller and carry over between rounds, which is why their count is
  // checked after sources come and go.
  screen_preview_round(f.ctx, capturers);
  auto first = f.state->previews();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(at(first, false, 3)->source_width, 300u);
  EXPECT_EQ(at(first, false, 4)->source_width, 400u);

  // Window tab: existing thumbnails stay, a newly connected screen gets its first.
  f.state->set_windows_tab(true);
  f.world->screens.push_back({5, ""});
  source_list_round(f.ctx);
  screen_preview_round(f.ctx, capturers);
  auto tab = f.state->previews();
  // Comparing pointers, not pixels, proves the thumbnail was left alone: a new capture of the same
  // screen would look identical.
  EXPECT_EQ(at(tab, false, 3), at(first, false, 3));
  EXPECT_EQ(at(tab, false, 4), at(first, false, 4));
  ASSERT_TRUE(tab.contains({false, 5}));
  EXPECT_EQ(capturers.size(), 3u);

  // Back on the Screen tab every screen is refreshed; an unlisted one loses its capturer.
  f.state->set_windows_tab(false);
  f.world->screens = {{3, ""}};
  source_list_round(f.ctx);
  screen_preview_round(f.ctx, capturers);
  EXPECT_EQ(capturers.size(), 1u);
  EXPECT_GT(at(f.state->previews(), false, 3)->version, at(first, false, 3)->version);
}

TEST(PickerScreens, ScreenMissingFromItsCapturerGetsNoThumbnail) {
  Fixture f;
  // Stored directly, bypassing the list round, to get a screen 9 that the capturer's own list,
  // empty here, does not know.
  f.state->replace_sources({{"Pantalla 1", 9, 0, false, false}});
  ScreenCapturers capturers;
  screen_preview_round(f.ctx, capturers);
  EXPECT_TRUE(capturers.empty());
  EXPECT_TRUE(f.state->previews().empty());
}

TEST(PickerWindows, FirstRoundThenOnlyOnTheWindowTab) {
  Fixture f;
  f.world->windows = {{21, "a"}, {22, "b"}};
  source_list_round(f.ctx);
  bool first = true;
  // The flag goes in and out: while true it makes the round capture even on the Screen tab, and
  // the round then clears it.
  window_preview_round(f.ctx, first);
  EXPECT_FALSE(first);
  auto previews = f.state->previews();
  ASSERT_EQ(previews.size(), 2u);
  // The fake window is 800x600; limited to 640 wide, its height becomes 600 x 640 / 800 = 480.
  EXPECT_EQ(at(previews, true, 21)->width, 640u);
  EXPECT_EQ(at(previews, true, 21)->height, 480u);
  EXPECT_EQ(f.windows->closed, 2);
  EXPECT_EQ(f.clock->sleeps.back(), kWindowRoundHidden);

  // Screen tab after the first round: no captures.
  window_preview_round(f.ctx, first);
  // Still the two captures of the first round; the Window tab round below brings two more, hence
  // four.
  EXPECT_EQ(f.windows->started.size(), 2u);
  f.state->set_windows_tab(true);
  window_preview_round(f.ctx, first);
  EXPECT_EQ(f.windows->started.size(), 4u);
  EXPECT_EQ(f.clock->sleeps.back(), kWindowRoundShown);
}

TEST(PickerWindows, MinimisedLosesItsThumbnailAndSilentKeepsItsOld) {
  Fixture f;
  f.world->windows = {{21, "a"}, {22, "b"}};
  source_list_round(f.ctx);
  bool first = true;
  window_preview_round(f.ctx, first);
  auto before = f.state->previews();
  ASSERT_EQ(before.size(), 2u);

  // 21 is minimised now: until the list says so its thumbnail stays; then it goes.
  f.windows->minimised_ids = {21};
  f.state->set_windows_tab(true);
  f.windows->delivers = false;  // and 22 gives no frame within 300 ms
  window_preview_round(f.ctx, first);
  EXPECT_EQ(f.state->previews().size(), 2u);
  EXPECT_EQ(at(f.state->previews(), true, 22), at(before, true, 22));
  source_list_round(f.ctx);
  window_preview_round(f.ctx, first);
  auto after = f.state->previews();
  EXPECT_FALSE(after.contains({true, 21}));
  EXPECT_EQ(at(after, true, 22), at(before, true, 22));
  // The silent window was polled every 10 ms for 300 ms.
  EXPECT_EQ(std::count(f.clock->sleeps.begin(), f.clock->sleeps.end(), kWindowFramePoll), 2 * 30);
}

}  // namespace
}  // namespace vokari::picker
