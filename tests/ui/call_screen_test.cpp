// The call screen through a windowless frame driver: the region and tile tables, the
// remote view's texture rules against a recording texture store, the level histories,
// muting from a tile, the bars' texts and colours, and the side panel's chat field and
// grants as commands on the engine's queue.

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/media_tasks.h"
#include "src/ui/app.h"
#include "src/ui/floating_windows.h"
#include "src/ui/call_bars.h"
#include "src/ui/call_screen.h"
#include "src/ui/home.h"
#include "src/ui/screen_records.h"
#include "src/ui/remote_view.h"
#include "src/ui/side_panel.h"
#include "src/ui/tiles.h"
#include "tests/ui/call_people.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using testkit::FrameDriver;

constexpr float kEps = 0.01f;

void expect_rect(const Rect& got, const Rect& want, const std::string& what) {
  EXPECT_NEAR(got.left, want.left, kEps) << what;
  EXPECT_NEAR(got.top, want.top, kEps) << what;
  EXPECT_NEAR(got.right, want.right, kEps) << what;
  EXPECT_NEAR(got.bottom, want.bottom, kEps) << what;
}

using testkit::person;
using testkit::row_of;

// Records what the view does with textures; names count up from 1.
class RecordingTextures final : public TextureStore {
 public:
  struct Call {
    std::string what;
    std::uint32_t texture, width, height;
    bool mipmaps;
    std::vector<std::uint8_t> first_pixel;
  };
  std::uint32_t create(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba, bool mip) override {
    calls.push_back({"create", ++next, w, h, mip, {rgba.begin(), rgba.begin() + 4}});
    live.push_back(next);
    return next;
  }
  void replace(std::uint32_t t, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba,
               bool mip) override {
    calls.push_back({"replace", t, w, h, mip, {rgba.begin(), rgba.begin() + 4}});
  }
  void release(std::uint32_t t) override {
    calls.push_back({"release", t, 0, 0, false, {}});
    std::erase(live, t);
  }
  std::uint32_t max_size() override { return limit; }
  std::vector<Call> calls;
  std::vector<std::uint32_t> live;
  std::uint32_t next = 0;
  std::uint32_t limit = 4096;
};

// An I420 frame of one colour (Y, U, V), as the engine hands it to the window.
std::unique_ptr<engine::ScreenPicture> frame_of(std::uint32_t w, std::uint32_t h, std::uint8_t y = 128,
                                                std::uint8_t u = 128, std::uint8_t v = 128) {
  const std::uint32_t cw = (w + 1) / 2;
  media::I420Buffer buffer = media::I420Buffer::create(w, h, w, cw, cw);
  const media::I420Planes planes = buffer.planes();
  std::memset(planes.y.data(), y, planes.y.size());
  std::memset(planes.u.data(), u, planes.u.size());
  std::memset(planes.v.data(), v, planes.v.size());
  media::VideoFrame frame;
  frame.buffer = std::make_unique<media::I420Buffer>(std::move(buffer));
  return engine::screen_picture_of(std::move(frame));
}

// A window application without an engine: the commands stay on the queue for the test.
struct CallFixture {
  std::unique_ptr<ClientApp> app = std::make_unique<ClientApp>();
  rt::QueueReceiver<engine::CallCommand> receiver;
  std::shared_ptr<RecordingTextures> textures = std::make_shared<RecordingTextures>();
  std::vector<host::RawEvent> events;

  CallFixture() {
    auto [sender, r] = rt::make_queue<engine::CallCommand>();
    app->commands = sender;
    receiver = std::move(r);
    auto state = engine::SharedCallState::initial(person(200));
    state.phase = engine::CallPhase::InCall;
    state.own_name = "Marta";
    app->shared = std::make_shared<engine::SharedCall>(std::move(state));
    app->textures = textures;
    app->mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app->shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  template <class F>
  void edit(F f) {
    auto st = app->shared->lock();
    f(*st);
  }
  std::function<void()> screen() {
    return [this] {
      app->hover.frame_dt = 1.0f / 60;
      app->hover.animating = false;
      app->call_view = app->shared->view();  // as the frame takes it
      draw_call(*app, events);
    };
  }
  std::vector<engine::CallCommand> sent() {
    std::vector<engine::CallCommand> out;
    while (auto item = receiver.try_take()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
};

// The tiles alone in the tile area of a 1180 × 740 call screen without a shown screen,
// (0, 48)–(1180, 672): their record and the frame's snapshot of a view of the call, without
// an application object or an engine; the commands they append are the test's.
struct TilesOnly {
  static constexpr Rect kArea{0, 48, 1180, 672};
  TilesRecord record;
  AnimationStore hover;
  std::atomic<std::uint32_t> mic_level{0};
  engine::CallView view{.call = engine::SharedCallState::initial(person(200))};
  std::vector<engine::CallCommand> out;

  TilesOnly() {
    view.call.phase = engine::CallPhase::InCall;
    view.call.own_name = "Marta";
  }
  std::function<void()> screen() {
    return [this] {
      hover.frame_dt = 1.0f / 60;
      hover.animating = false;
      CallSnapshot call(std::make_shared<const engine::CallView>(view));
      sample_levels(record, {.mic = &mic_level}, call, hover.frame_dt);
      TilesApp app{.hover = hover, .record = record};
      draw_tiles(app, call, kArea, out);
    };
  }
  std::vector<engine::CallCommand> sent() { return std::exchange(out, {}); }
};

// ---------------------------------------------------------------------------------------
// Regions

TEST(CallRegions, BarsAndPanelFollowTheAnimations) {
  const Rect R{0, 0, 1180, 740};
  struct Case {
    float l, e;
    float T, B, xr;
    Rect view, tiles;
  };
  const Case cases[] = {
      // No screen, panel closed: bars at full height, the tiles take the stage.
      {0, 0, 48, 68, 1180, {0, 48, 1180, 48}, {0, 48, 1180, 672}},
      // A screen shown: no top bar, the 46-high bar, the view takes the stage, no tiles.
      {0, 1, 0, 46, 1180, {0, 0, 1180, 694}, {0, 694, 1180, 694}},
      // Half way: the view takes half of what the bars leave.
      {0, 0.5f, 24, 57, 1180, {0, 24, 1180, 24 + (740 - 57 - 24) * 0.5f}, {0, 24 + (740 - 57 - 24) * 0.5f, 1180, 683}},
      // The panel open: the work area ends 318 from the right.
      {1, 0, 48, 68, 862, {0, 48, 862, 48}, {0, 48, 862, 672}},
  };
  for (const Case& c : cases) {
    const std::string what = "l=" + std::to_string(c.l) + " e=" + std::to_string(c.e);
    const CallRegions g = call_regions(R, c.l, c.e);
    EXPECT_NEAR(g.top_bar, c.T, kEps) << what;
    EXPECT_NEAR(g.bottom_bar, c.B, kEps) << what;
    EXPECT_NEAR(g.xr, c.xr, kEps) << what;
    expect_rect(g.bottom, {0, 740 - c.B, c.xr, 740}, what + " bottom bar");
    expect_rect(g.view, c.view, what + " view");
    expect_rect(g.tiles, c.tiles, what + " tiles");
    expect_rect(g.side, {c.xr, 0, c.xr + 318, 740}, what + " side panel");
  }
  // Banners push the stage down.
  const CallRegions g = call_regions(R, 0, 1, 100.0f);
  expect_rect(g.view, {0, 100, 1180, 694}, "below banners");
}

TEST(TileGrid, RowsAndColumnsByPeopleCount) {
  const Rect A{0, 48, 1200, 648};  // 1200 × 600
  struct Case {
    std::size_t n;
    std::vector<std::size_t> per_row;
  };
  const Case cases[] = {{0, {1}}, {1, {2}}, {2, {3}}, {3, {2, 2}}, {4, {3, 2}}, {5, {3, 3}}, {10, {3, 8}}};
  for (const Case& c : cases) {
    const std::vector<Rect> rects = tile_rects(A, c.n);
    ASSERT_EQ(rects.size(), c.n + 1) << c.n;
    const float h = 600.0f / static_cast<float>(c.per_row.size());
    std::size_t k = 0;
    for (std::size_t row = 0; row < c.per_row.size(); ++row) {
      const float w = 1200.0f / static_cast<float>(c.per_row[row]);
      for (std::size_t col = 0; col < c.per_row[row]; ++col, ++k) {
        const float x = w * static_cast<float>(col), y = 48 + h * static_cast<float>(row);
        expect_rect(rects[k], {x + 0.5f, y + 0.5f, x + w - 0.5f, y + h - 0.5f},
                    "n=" + std::to_string(c.n) + " tile " + std::to_string(k));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Remote view

TEST(RemoteView, MipmapsOnlyWhenShownSmallerBothWays) {
  EXPECT_TRUE(wants_mipmaps(1920, 1080, 960, 540));
  EXPECT_FALSE(wants_mipmaps(1920, 1080, 1900, 1070));  // 1881.6 is not above 1900
  EXPECT_FALSE(wants_mipmaps(1920, 1080, 960, 1070));   // smaller one way only
  EXPECT_FALSE(wants_mipmaps(1920, 1080, 1920, 1080));
}

TEST(RemoteView, ImageFitsCentred) {
  expect_rect(fit_image({0, 0, 1000, 1000}, 1920, 1080), {0, 500 - 281.25f, 1000, 500 + 281.25f}, "wide");
  expect_rect(fit_image({0, 0, 1000, 500}, 500, 500), {250, 0, 750, 500}, "square");
  expect_rect(fit_image({0, 0, 4000, 2000}, 100, 50), {0, 0, 4000, 2000}, "no upper limit");
}

TEST(RemoteView, UnusableShapesAreSkipped) {
  struct Case {
    PlaneShape shape;
    bool usable;
  };
  const Case cases[] = {
      {{1920, 1080, 1920, 960, 960}, true},
      {{641, 361, 641, 321, 321}, true},   // odd sizes: chroma rounds up
      {{641, 361, 641, 320, 321}, false},  // a chroma row short of the picture
      {{0, 1080, 0, 0, 0}, false},
      {{1920, 0, 1920, 960, 960}, false},
      {{8192, 8192, 8192, 4096, 4096}, false},  // above the GL limit
      {{4096, 4096, 4096, 2048, 2048}, true},   // at the limit
      {{1920, 1080, 1000, 960, 960}, false},    // rows narrower than the picture
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usable_frame(c.shape, 4096), c.usable)
        << c.shape.width << "x" << c.shape.height << " strides " << c.shape.stride_y << "/" << c.shape.stride_u;
  }
}

TEST(RemoteView, SameSizeReplacesInPlaceNewSizeMakesANewTexture) {
  RecordingTextures store;
  std::map<engine::PersonKey, ScreenTexture> textures;
  std::vector<std::uint8_t> scratch;
  const auto ana = person(1);
  ASSERT_TRUE(upload_screen_frame(store, textures, ana, *frame_of(1920, 1080), 960, 540, scratch));
  const std::uint32_t first = textures.at(ana).texture;
  EXPECT_TRUE(store.calls.back().mipmaps);
  ASSERT_TRUE(upload_screen_frame(store, textures, ana, *frame_of(1920, 1080), 1900, 1070, scratch));
  EXPECT_EQ(textures.at(ana).texture, first);
  EXPECT_EQ(store.calls.back().what, "replace");
  EXPECT_FALSE(store.calls.back().mipmaps);  // the options change with the view
  ASSERT_TRUE(upload_screen_frame(store, textures, ana, *frame_of(1280, 720), 960, 540, scratch));
  EXPECT_NE(textures.at(ana).texture, first);
  EXPECT_EQ(textures.at(ana).width, 1280u);
  EXPECT_EQ(store.live, std::vector<std::uint32_t>{textures.at(ana).texture});  // the old one was released
  // Grey in, grey out, as R, G, B, A.
  const auto made =
      std::find_if(store.calls.rbegin(), store.calls.rend(), [](const auto& c) { return c.what == "create"; });
  ASSERT_NE(made, store.calls.rend());
  EXPECT_EQ(made->width, 1280u);
  const auto& px = made->first_pixel;
  ASSERT_EQ(px.size(), 4u);
  EXPECT_NEAR(px[0], 130, 3);
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
  EXPECT_EQ(px[3], 255);
}

TEST(RemoteView, OversizedFrameKeepsWhatWasShown) {
  RecordingTextures store;
  store.limit = 4096;
  std::map<engine::PersonKey, ScreenTexture> textures;
  std::vector<std::uint8_t> scratch;
  const auto ana = person(1);
  EXPECT_FALSE(upload_screen_frame(store, textures, ana, *frame_of(8192, 16), 960, 540, scratch));
  EXPECT_FALSE(upload_screen_frame(store, textures, ana, *frame_of(16, 8192), 960, 540, scratch));
  EXPECT_TRUE(textures.empty());
  EXPECT_TRUE(store.calls.empty());
  ASSERT_TRUE(upload_screen_frame(store, textures, ana, *frame_of(641, 361), 960, 540, scratch));
  EXPECT_FALSE(upload_screen_frame(store, textures, ana, *frame_of(8192, 16), 960, 540, scratch));
  EXPECT_EQ(textures.at(ana).width, 641u);  // the last good picture stays
}

TEST(RemoteView, WaitsForTheFirstFrameThenTakesItFromTheSlot) {
  FrameDriver driver({1180, 740});
  auto recording = std::make_shared<RecordingTextures>();
  std::shared_ptr<TextureStore> store = recording;
  std::map<engine::PersonKey, ScreenTexture> textures;
  std::vector<std::uint8_t> scratch;
  RemoteViewApp app{.store = store, .textures = textures, .pixels = scratch};
  auto row = row_of(1, "Ana");
  row.shares_screen = row.selected = true;
  row.frame_slot = std::make_shared<engine::ScreenFrameSlot>();
  const Rect view{0, 0, 1180, 694};
  RemoteViewResult shown;
  driver.frame([&] { shown = draw_remote_view(app, row, view, 1.0f); });
  EXPECT_FALSE(shown.image);  // "Esperando la pantalla de Ana"
  {
    std::lock_guard lock(row.frame_slot->mutex);
    row.frame_slot->frame = frame_of(1920, 1080);
  }
  driver.frame([&] { shown = draw_remote_view(app, row, view, 1.0f); });
  ASSERT_TRUE(shown.image);
  const Rect fitted = fit_image(view, 1920, 1080);
  EXPECT_TRUE(shown.image->left == fitted.left && shown.image->top == fitted.top &&
              shown.image->right == fitted.right && shown.image->bottom == fitted.bottom);
  EXPECT_EQ(row.frame_slot->frame, nullptr);  // taken, not copied
  // No new frame: the last picture stays without another upload.
  const std::size_t calls = recording->calls.size();
  driver.frame([&] { shown = draw_remote_view(app, row, view, 1.0f); });
  EXPECT_TRUE(shown.image);
  EXPECT_EQ(recording->calls.size(), calls);
}

TEST(RemoteView, ALeavingPersonsTextureIsReleased) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  auto ana = row_of(1, "Ana");
  ana.shares_screen = ana.selected = true;
  ana.frame_slot = std::make_shared<engine::ScreenFrameSlot>();
  ana.frame_slot->frame = frame_of(1280, 720);
  f.edit([&](engine::SharedCallState& s) { s.participants = {ana, row_of(2, "Beto")}; });
  driver.frame(f.screen());
  ASSERT_EQ(f.textures->live.size(), 1u);
  f.edit([&](engine::SharedCallState& s) { s.participants = {row_of(2, "Beto")}; });
  driver.frame(f.screen());
  EXPECT_TRUE(f.textures->live.empty());
  EXPECT_FALSE(f.app->floating.toolbar_texture.has_value());
  EXPECT_TRUE(f.app->screen_textures.empty());
}

// Back on the home screen after a call, nothing of the call is left: every screen texture
// is released (not only those of people who left), the level graphs, the picker's open
// flag, the knock count and the call's start are cleared.
TEST(RemoteView, TheHomeScreenClearsWhatTheCallLeft) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->update_state = std::make_shared<update::UpdateState>();
  auto ana = row_of(1, "Ana");
  ana.shares_screen = ana.selected = true;
  ana.frame_slot = std::make_shared<engine::ScreenFrameSlot>();
  ana.frame_slot->frame = frame_of(1280, 720);
  f.edit([&](engine::SharedCallState& s) { s.participants = {ana, row_of(2, "Beto")}; });
  const auto main_screen = [&] {
    f.app->hover.frame_dt = 1.0f / 60;
    f.app->call_view = f.app->shared->view();
    draw_main_screen(*f.app, f.app->call_view->call.phase, "", f.events);
  };
  driver.frame(main_screen);
  ASSERT_EQ(f.textures->live.size(), 1u);
  // The toolbar's "mi-pantalla" from the call's self-preview.
  const std::vector<std::uint8_t> pixels(16 * 9 * 4, 0x80);
  f.app->floating.toolbar_texture =
      ToolbarTexture{.texture = f.textures->create(16, 9, pixels, false), .width = 16, .height = 9, .version = 4};
  ASSERT_FALSE(f.app->tiles.level_histories.empty());
  ASSERT_TRUE(f.app->call_started_at.has_value());
  f.app->picker.open = true;
  // Ana is still in the room when the call ends for this side.
  f.edit([](engine::SharedCallState& s) { s.phase = engine::CallPhase::Idle; });
  driver.frame(main_screen);
  EXPECT_TRUE(f.textures->live.empty());
  EXPECT_TRUE(f.app->screen_textures.empty());
  EXPECT_TRUE(f.app->tiles.level_histories.empty());
  EXPECT_FALSE(f.app->picker.open);
  EXPECT_FALSE(f.app->call_started_at.has_value());
}

// ---------------------------------------------------------------------------------------
// Tiles and levels

TEST(Levels, KeyIsFirstEightBytesLittleEndianWithLowBit) {
  engine::PersonKey k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(level_key(k), 0x1716151413121110ull | 1);
  EXPECT_NE(level_key(engine::PersonKey{}), 0u);
}

TEST(Levels, RateAndRingLimit) {
  LevelHistory h;
  for (int i = 0; i < 60; ++i) update_level(h, i == 10 ? 0.7f : 0.1f, 0.2f, 1.0f / 60);
  EXPECT_GE(h.ring.size(), 17u);
  EXPECT_LE(h.ring.size(), 18u);
  // The loud frame survives as the maximum of its sample.
  EXPECT_TRUE(std::any_of(h.ring.begin(), h.ring.end(), [](auto s) { return s.first == 0.7f; }));
  for (int i = 0; i < 60 * 60; ++i) update_level(h, 0, 0, 1.0f / 60);
  EXPECT_EQ(h.ring.size(), 900u);
}

TEST(Levels, OwnVoiceCountsOnlyWhileTheMicrophoneIsOpen) {
  FrameDriver driver({1180, 740});
  TilesOnly t;
  for (bool open : {true, false}) {
    t.view.call.mic_open = open;
    t.record.level_histories.clear();
    for (int i = 0; i < 10; ++i) {
      t.mic_level.store(800);
      driver.frame(t.screen());
    }
    const LevelHistory& own = t.record.level_histories.at(0);
    ASSERT_FALSE(own.ring.empty());
    EXPECT_EQ(own.ring.back().first, open ? 0.8f : 0.0f) << open;
    EXPECT_EQ(t.mic_level.load(), 0u) << "the level is taken once per frame";
  }
}

// The call screen samples the levels into the tiles' record it owns.
TEST(Levels, TheCallScreenSamplesIntoItsTilesRecord) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.edit([&](engine::SharedCallState& s) { s.participants = {row_of(1, "Ana")}; });
  for (int i = 0; i < 10; ++i) {
    f.app->mic_level->store(800);
    driver.frame(f.screen());
  }
  ASSERT_TRUE(f.app->tiles.level_histories.contains(0));
  ASSERT_FALSE(f.app->tiles.level_histories.at(0).ring.empty());
  EXPECT_EQ(f.app->tiles.level_histories.at(0).ring.back().first, 0.8f);
  EXPECT_TRUE(f.app->tiles.level_histories.contains(level_key(person(1))));
}

// Files beyond the most offered at once are left out with a word on the notice line, sent
// to the engine as a command (the window writes nothing into the call's record).
TEST(Drops, FilesLeftOutAreToldOnTheNoticeLineThroughTheEngine) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->drops.left_out = 3;
  driver.frame(f.screen());
  std::vector<std::string> notices;
  for (const auto& c : f.sent()) {
    if (const auto* n = std::get_if<engine::command::ShowNotice>(&c)) notices.push_back(n->text);
  }
  EXPECT_EQ(notices,
            std::vector<std::string>{"Se ofrecen como mucho " + std::to_string(platform::x11::kMaxDroppedFiles) +
                                     " archivos a la vez; 3 no se ofrecieron"});
  EXPECT_EQ(f.app->shared->lock()->notice, "") << "the record is the engine's";
  EXPECT_EQ(f.app->drops.left_out, 0u);
  driver.frame(f.screen());
  EXPECT_TRUE(f.sent().empty()) << "told once";
}

// Reading a level changes nothing: the toolbar sees the levels the call screen drew in the
// same frame, and the toolbar alone (the settings are open) sees them as well.
// The notices' body on its own record: a button answers once (one command, however many
// frames follow), an answered card goes, and frames without a click send nothing.
TEST(FloatingNotices, AButtonSendsItsAnswerOnceAndAnAnsweredCardGoes) {
  FrameDriver driver({340, 400});
  AnimationStore hover;
  std::vector<NoticeCard> notices{
      {.title = "Ana", .text = "pide control", .sequence = 4, .kind = CardKind::ControlRequest, .peer = person(1)}};
  std::uint8_t side_tab = 0;
  RequestsApp app{.hover = hover, .notices = notices, .side_tab = side_tab};
  const std::vector<engine::KnockEntry> knocking{{.key = person(5), .peer = 5, .name = "Beto"}};
  const NoticesPlace place{.width = 340, .height = 192, .shown_knocking = 1, .shown_cards = 1};
  std::vector<engine::CallCommand> out;
  const auto draw = [&] {
    hover.frame_dt = 1.0f / 60;
    FloatingRequests requests;
    draw_requests_overlay(app, {0, 0, 340, 400}, knocking, place, requests, out);
  };
  driver.frame(draw);
  driver.frame(draw, {100, 70});
  EXPECT_TRUE(out.empty()) << "a frame without a click";
  driver.click(draw, {100, 70});  // "Admitir" of Beto's knock
  driver.frame(draw, {300, 300});
  driver.frame(draw);
  ASSERT_EQ(out.size(), 1u) << "an answer not sent, or sent twice";
  ASSERT_TRUE(std::holds_alternative<engine::command::AdmitPerson>(out[0]));
  EXPECT_EQ(std::get<engine::command::AdmitPerson>(out[0]).person, person(5));
  driver.click(draw, {100, 96 + 70});  // "Dar ratón" of Ana's card
  driver.frame(draw);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<engine::command::GrantControl>(out[1]));
  const auto& grant = std::get<engine::command::GrantControl>(out[1]);
  EXPECT_EQ(grant.person, person(1));
  EXPECT_EQ(grant.flags, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_TRUE(notices.empty()) << "the answered card stays";
  EXPECT_EQ(side_tab, 0);
}

TEST(Levels, TheToolbarSeesTheLevelsTheCallScreenRead) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->mixer = std::make_shared<mixer::Mixer>();
  auto ana = row_of(1, "Ana");
  ana.voice_source = 77;
  auto beto = row_of(2, "Beto");
  beto.voice_source = 78;
  f.edit([&](engine::SharedCallState& s) { s.participants = {ana, beto}; });
  f.app->mixer->add_source(77, true);
  f.app->mixer->add_source(78, true);
  const std::vector<std::int16_t> loud(960, 16000);
  for (int round = 0; round < 2; ++round) {
    f.app->mixer->push_samples(77, loud, 1);
    ++f.app->frame;
    const bool call_screen = round == 0;
    if (call_screen) driver.frame(f.screen());
    const ToolbarInputs in = toolbar_inputs({.view = f.app->call_view.get(),
                                             .frame = f.app->facts,
                                             .mixer = f.app->mixer.get(),
                                             .chat_seen = f.app->chat_seen,
                                             .call_started_at = f.app->call_started_at});
    EXPECT_GT(in.levels.at(ana.key), 0.4f) << "round " << round;
    EXPECT_EQ(in.levels.at(beto.key), 0.0f) << "round " << round;
  }
}

// A graph bar cut into stretches: together they cover exactly the bar's rows, each with the
// values that cover it, and the baseline's rows are told apart (they keep the blended bars).
// A graph bar at x = 50 with the given heights of its two values (0: none).
SparklineBar graph_bar(float second_h, float first_h) {
  SparklineBar bar{.x = 50};
  if (second_h > 0) {
    bar.second_h = second_h;
    bar.second = IM_COL32(76, 195, 138, 77);
  }
  if (first_h > 0) {
    bar.first_h = first_h;
    bar.first = IM_COL32(255, 255, 255, 101);
  }
  return bar;
}

TEST(Tiles, GraphBarStretchesCoverTheBarOnceWithTheirValues) {
  const float cy = 300;
  struct Case {
    float second_h, first_h;
  };
  for (const Case c : {Case{120, 80}, Case{80, 120}, Case{100, 100}, Case{0, 90}, Case{90, 0}, Case{1.5f, 40}}) {
    const SparklineBar bar = graph_bar(c.second_h, c.first_h);
    const auto bands = sparkline_bands(bar, cy, cy - 2, cy + 3);
    const float h = std::max(c.second_h, c.first_h);
    ASSERT_FALSE(bands.empty());
    EXPECT_EQ(bands.front().top, cy - h);
    EXPECT_EQ(bands.back().bottom, cy + h);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const SparklineBand& b = bands[i];
      SCOPED_TRACE(testing::Message() << c.second_h << "/" << c.first_h << " band " << i);
      EXPECT_LT(b.top, b.bottom);
      // Contiguous: no row left out, none painted twice.
      if (i > 0) {
        EXPECT_EQ(b.top, bands[i - 1].bottom);
      }
      const float mid = (b.top + b.bottom) / 2;
      EXPECT_EQ(b.second, c.second_h > 0 && std::fabs(mid - cy) < c.second_h);
      EXPECT_EQ(b.first, c.first_h > 0 && std::fabs(mid - cy) < c.first_h);
      EXPECT_EQ(b.on_baseline, mid >= cy - 2 && mid < cy + 3);
      // The baseline's rows are cut out exactly.
      EXPECT_TRUE(b.bottom <= cy - 2 || b.top >= cy + 3 || (b.top >= cy - 2 && b.bottom <= cy + 3));
    }
  }
  EXPECT_TRUE(sparkline_bands(SparklineBar{.x = 50}, cy, cy - 2, cy + 3).empty());
}

// A graph bar as the few opaque rectangles it is painted with: side by side, they cover
// exactly the bar's rows, and each row gets the values that cover it there (the same as
// the stretches cut at the baseline say), so the colours match what blending would give.
TEST(Tiles, GraphBarPiecesCoverTheBarOnceWithTheirValues) {
  const float cy = 300;
  struct Case {
    float second_h, first_h;
    std::size_t pieces;
  };
  for (const Case c :
       {Case{120, 80, 3}, Case{80, 120, 3}, Case{100, 100, 1}, Case{0, 90, 1}, Case{90, 0, 1}, Case{1.5f, 40, 3}}) {
    SCOPED_TRACE(testing::Message() << c.second_h << "/" << c.first_h);
    const SparklineBar bar = graph_bar(c.second_h, c.first_h);
    auto pieces = sparkline_pieces(bar, cy);
    ASSERT_EQ(pieces.size(), c.pieces);
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.top < b.top; });
    const float h = std::max(c.second_h, c.first_h);
    EXPECT_EQ(pieces.front().top, cy - h);
    EXPECT_EQ(pieces.back().bottom, cy + h);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const SparklineBand& p = pieces[i];
      EXPECT_LT(p.top, p.bottom);
      if (i > 0) {
        EXPECT_EQ(p.top, pieces[i - 1].bottom);
      }
      // Every stretch of the bar inside this piece has this piece's values.
      for (const SparklineBand& b : sparkline_bands(bar, cy, cy - 2, cy + 3)) {
        if (b.bottom <= p.top || b.top >= p.bottom) continue;
        EXPECT_TRUE(b.top >= p.top && b.bottom <= p.bottom) << "stretch " << b.top << ".." << b.bottom;
        EXPECT_EQ(b.second, p.second);
        EXPECT_EQ(b.first, p.first);
      }
    }
  }
  EXPECT_TRUE(sparkline_pieces(SparklineBar{.x = 50}, cy).empty());
}

// The colour of a stretch is the bars blended over the background as the renderer blends
// 8-bit colours (each product scaled by 1/255 and rounded its own way, then added): white
// at 101 over 33 gives 121, and white at 2 over 191 gives 191 where exact rounding gives
// 192; green and white together blend in drawing order.
TEST(Tiles, GraphStretchColourIsTheRenderersBlend) {
  const SparklineBand white_only{.top = 0, .bottom = 1, .second = false, .first = true};
  const SparklineBand both{.top = 0, .bottom = 1, .second = true, .first = true};
  SparklineBar bar{.x = 0,
                   .second_h = 10,
                   .second = IM_COL32(76, 195, 138, 77),
                   .first_h = 10,
                   .first = IM_COL32(255, 255, 255, 101)};
  EXPECT_EQ(sparkline_band_colour(bar, white_only, Rgb{33, 33, 33}), (Rgb{121, 121, 121}));
  bar.first = IM_COL32(255, 255, 255, 2);
  EXPECT_EQ(sparkline_band_colour(bar, white_only, Rgb{191, 191, 191}), (Rgb{191, 191, 191}));
  bar.first = IM_COL32(255, 255, 255, 101);
  // Green at 77 over the field (33, 34, 37): (46, 83, 68); white at 101 over that.
  EXPECT_EQ(sparkline_band_colour(bar, both, colour::field), (Rgb{129, 151, 142}));
}

TEST(Tiles, UnmuteRestoresTheSavedVolume) {
  EXPECT_EQ(unmute_volume(std::nullopt), 1.0f);
  EXPECT_EQ(unmute_volume(1.4f), 1.4f);
  EXPECT_EQ(unmute_volume(0.02f), 0.05f);
  EXPECT_EQ(unmute_volume(0.05f), 0.05f);
}

TEST(Tiles, MuteButtonSendsZeroThenTheSavedVolume) {
  FrameDriver driver({1180, 740});
  for (float before : {1.4f, 0.02f}) {
    TilesOnly t;
    auto ana = row_of(1, "Ana");
    ana.voice_volume = before;
    t.view.call.participants = {ana};
    // Two tiles: Ana's is the right half of (0, 48)–(1180, 672); mute at its bottom left.
    const ImVec2 mute{590.5f + 26, 671.5f - 22};
    driver.click(t.screen(), mute);
    auto sent = t.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* zero = std::get_if<engine::command::SetVoiceVolume>(&sent[0]);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->person, ana.key);
    EXPECT_EQ(zero->gain, 0.0f);
    t.view.call.participants[0].voice_volume = 0;
    driver.click(t.screen(), mute);
    sent = t.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* back = std::get_if<engine::command::SetVoiceVolume>(&sent[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->gain, before > 0.05f ? before : 0.05f);
  }
}

// In the call screen a tile's commands reach the engine.
TEST(Tiles, TheCallScreenSendsWhatATileAsks) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.edit([&](engine::SharedCallState& s) { s.participants = {row_of(1, "Ana")}; });
  driver.click(f.screen(), {590.5f + 26, 671.5f - 22});
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::command::SetVoiceVolume>(sent[0]));
}

// 16 people knocking and 20 file offers are taller than the window: the stack stops at
// half of the work area (48 .. 672), so the tiles keep the rest and answer there, and the
// wheel over the stack brings the last offer into view, where its "No" answers.
TEST(Tiles, ACrowdedBannerStackLeavesTheStageItsShare) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  const auto ana = row_of(1, "Ana");
  f.edit([&](engine::SharedCallState& s) {
    s.participants = {ana};
    for (int i = 0; i < 16; ++i) s.knocking.push_back({.key = person(static_cast<std::uint8_t>(100 + i)), .name = "P"});
    for (std::uint32_t i = 0; i < 20; ++i) {
      s.file_offers.push_back({.sender_name = "Ana", .file_name = "f", .sender = ana.key, .size = 1, .transfer_id = i});
    }
  });
  for (int i = 0; i < 60; ++i) driver.frame(f.screen());  // the knock cards grow in
  driver.click(f.screen(), {590.5f + 26, 671.5f - 22});   // Ana's tile's mute button
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::command::SetVoiceVolume>(sent[0]));

  const float stack_bottom = 48 + (672 - 48) / 2.0f;
  for (int i = 0; i < 60; ++i) driver.frame(f.screen(), {400, 200}, false, 1.0f / 60, -1);
  driver.click(f.screen(), {1180 - ImGui::GetStyle().ScrollbarSize - 39, stack_bottom - 23});
  sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* refused = std::get_if<engine::command::AnswerFileOffer>(&sent[0]);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->transfer_id, 19u);
  EXPECT_FALSE(refused->accept);
}

// ---------------------------------------------------------------------------------------
// Bars

TEST(Bars, TimerText) {
  EXPECT_EQ(call_timer_text(0), "00:00:00");
  EXPECT_EQ(call_timer_text(3723), "01:02:03");
  EXPECT_EQ(call_timer_text(100 * 3600 + 59), "100:00:59");
}

TEST(Bars, SignalBarsByDelay) {
  const Rgb g = colour::good, off{57, 59, 64};
  struct Case {
    float d;
    Rgb a, b, c;
  };
  for (const Case& c : {Case{120, g, g, g}, Case{149, g, g, g}, Case{150, g, g, off}, Case{200, g, g, off},
                        Case{300, g, off, off}, Case{400, g, off, off}}) {
    const SignalColours s = signal_colours(c.d);
    EXPECT_EQ(s.bars[0], c.a) << c.d;
    EXPECT_EQ(s.bars[1], c.b) << c.d;
    EXPECT_EQ(s.bars[2], c.c) << c.d;
  }
}

// The delays measured before a connection was lost are not shown while the call
// reconnects (no signal bars, no "2 ms" per person), and come back with the call.
TEST(Bars, ReconnectingShowsNoStaleDelay) {
  engine::SharedCall shared(engine::SharedCallState::initial({}));
  {
    auto st = shared.lock();
    st->participants.resize(2);
    st->participants[0].delay_ms = 2;
    st->participants[1].delay_ms = 180;
    st->reconnecting = true;
  }
  for (const auto& row : take_call_snapshot(shared.view()).participants) EXPECT_EQ(row.delay_ms, 0);
  EXPECT_EQ(shared.read()->participants[1].delay_ms, 180) << "the record keeps them";
  shared.lock()->reconnecting = false;
  const CallSnapshot back = take_call_snapshot(shared.view());
  EXPECT_EQ(back.participants[0].delay_ms, 2);
  EXPECT_EQ(back.participants[1].delay_ms, 180);
}

TEST(Bars, InviteLabelForTwoWholeSeconds) {
  const Instant t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(invite_label(std::nullopt, t0), "Copiar enlace");
  EXPECT_EQ(invite_label(t0, t0 + std::chrono::milliseconds(1999)), "Enlace copiado");
  EXPECT_EQ(invite_label(t0, t0 + std::chrono::seconds(2)), "Copiar enlace");
  EXPECT_EQ(invite_label(t0 + std::chrono::seconds(5), t0), "Enlace copiado");  // cannot be measured
}

TEST(Bars, HangUpClearsTheCallState) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->side_tab = 0;
  f.app->picker.open = true;
  driver.frame(f.screen());
  ASSERT_TRUE(f.app->call_started_at);
  f.sent();
  driver.click(f.screen(), {1180 - 60, 740 - 34});
  auto sent = f.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::holds_alternative<engine::command::HangUp>(sent.back()));
  EXPECT_FALSE(f.app->picker.open);
}

// The call screen carries out what its top bar asks: the gear opens the settings.
TEST(Bars, TheGearOpensTheSettingsFromTheCallScreen) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  driver.click(f.screen(), {1152, 24});
  EXPECT_EQ(f.app->settings_screen.page, 0);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::command::RefreshAudioSettings>(sent[0]));
}

// ---------------------------------------------------------------------------------------
// Side panel

TEST(SidePanel, LimitationTexts) {
  EXPECT_EQ(limitation_text("Bandwidth"), "Tu subida");
  EXPECT_EQ(limitation_text("Cpu"), "Procesador");
  EXPECT_EQ(limitation_text("None"), "");
  EXPECT_EQ(limitation_text(""), "");
  EXPECT_EQ(limitation_text("Other"), "Other");
}

TEST(SidePanel, OwnLinesSayHowFarTheyGot) {
  using engine::ChatDelivery;
  struct Case {
    bool mine;
    ChatDelivery delivery;
    const char* label;
  };
  for (const Case& c :
       {Case{true, ChatDelivery::Sent, "Tú"}, Case{true, ChatDelivery::Waiting, "Tú · enviando"},
        Case{true, ChatDelivery::NotSent, "Tú · no enviado"}, Case{false, ChatDelivery::NotSent, "Beto"}}) {
    const engine::ChatEntry entry{
        .author = "Beto", .text = "hola", .mine = c.mine, .delivery = c.delivery, .serial = 1};
    EXPECT_EQ(chat_author(entry), c.label);
  }
}

TEST(SidePanel, MouseGrantTogglesOnlyTheMouseFlag) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->side_tab = 1;
  f.edit([&](engine::SharedCallState& s) {
    s.sharing_target = 1;
    s.participants = {row_of(1, "Ana")};
  });
  // Panel at x 862; the row starts at 45, "Ratón" at (876, 119)–(948, 147).
  const ImVec2 raton{900, 130};
  driver.click(f.screen(), raton);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto* grant = std::get_if<engine::command::GrantControl>(&sent[0]);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->flags, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(grant->person, person(1));
  f.edit([&](engine::SharedCallState& s) { s.participants[0].granted_by_me = {1, 0, 1, 0}; });
  driver.click(f.screen(), raton);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  grant = std::get_if<engine::command::GrantControl>(&sent[0]);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->flags, (std::array<std::uint8_t, 4>{0, 0, 1, 0}));
}

TEST(SidePanel, EnterSendsAndKeepsTheFocus) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->side_tab = 2;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = 257;
  const ImVec2 field{900, 740 - 30};
  driver.click(f.screen(), field);
  auto type = [&](const char* text) {
    io.AddInputCharactersUTF8(text);
    driver.frame(f.screen(), field);
  };
  auto enter = [&] {
    io.KeysDown[257] = true;
    driver.frame(f.screen(), field);
    io.KeysDown[257] = false;
    driver.frame(f.screen(), field);
  };
  type("hola");
  EXPECT_EQ(f.app->side_panel.chat_input, "hola");
  enter();
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<engine::command::SendChat>(sent[0]));
  EXPECT_EQ(std::get<engine::command::SendChat>(sent[0]).text, "hola");
  EXPECT_EQ(f.app->side_panel.chat_input, "");
  // No click: the field still has the keyboard.
  type("otra");
  EXPECT_EQ(f.app->side_panel.chat_input, "otra");
  enter();
  sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<engine::command::SendChat>(sent[0]).text, "otra");
}

TEST(SidePanel, ChatSeenFollowsTheOpenChat) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.edit([&](engine::SharedCallState& s) {
    for (int i = 0; i < 5; ++i) s.chat.push_back({});
  });
  f.app->side_tab = 1;
  driver.frame(f.screen());
  EXPECT_EQ(f.app->chat_seen, 0u);
  f.app->side_tab = 2;
  driver.frame(f.screen());
  EXPECT_EQ(f.app->chat_seen, 5u);
  // A full record keeps its length as lines come: they still count as new.
  f.app->side_tab = 1;
  driver.frame(f.screen());
  f.edit([&](engine::SharedCallState& s) {
    s.chat.pop_front();
    s.chat.pop_front();
    s.chat.push_back({});
    s.chat.push_back({});
    s.chat_dropped += 2;
  });
  driver.frame(f.screen());
  EXPECT_EQ(f.app->chat_seen, 5u);
  f.app->side_tab = 2;
  driver.frame(f.screen());
  EXPECT_EQ(f.app->chat_seen, 7u);
}

TEST(SidePanel, LongChatMeasuresOnceAndDrawsOnlyWhatShows) {
  FrameDriver driver({1180, 740});
  engine::ChatLines chat;
  for (std::size_t i = 0; i < 4000; ++i)
    chat.push_back({.author = "Ana", .text = i % 7 == 0 ? std::string(600, 'x') : "hola " + std::to_string(i)});
  ChatLayout layout;
  driver.frame([&] { measure_chat(layout, chat, 0, 280); });
  ASSERT_EQ(layout.heights.size(), 4000u);
  ASSERT_EQ(layout.tops.size(), 4001u);
  EXPECT_GT(layout.heights[0], layout.heights[1]);  // the long one wraps
  const auto [first, last] = visible_entries(layout, layout.tops[2000] + 1, layout.tops[2000] + 400);
  EXPECT_EQ(first, 2000u);
  EXPECT_GT(last, first);
  EXPECT_LT(last - first, 20u);
  EXPECT_GE(layout.tops[last], layout.tops[2000] + 400);
  // One more line measures one more entry; a new width measures everything again.
  chat.push_back({.author = "Beto", .text = "y yo"});
  driver.frame([&] { measure_chat(layout, chat, 0, 280); });
  EXPECT_EQ(layout.heights.size(), 4001u);
  driver.frame([&] { measure_chat(layout, chat, 0, 200); });
  EXPECT_EQ(layout.width, 200.0f);
  EXPECT_GT(layout.tops.back(), 0.0f);
}

// A full record lets go of its oldest line as each new one comes: the kept heights must
// follow the lines, and the new line must be measured although the length stays the same.
TEST(SidePanel, LinesLetGoFromTheFrontTakeTheirHeightsAlong) {
  FrameDriver driver({1180, 740});
  engine::ChatLines chat;
  for (std::size_t i = 0; i < 500; ++i)
    chat.push_back({.author = "Ana", .text = i % 3 == 0 ? std::string(600, 'x') : "hola"});
  ChatLayout layout;
  driver.frame([&] { measure_chat(layout, chat, 0, 280); });
  std::uint64_t dropped = 0;
  for (int step = 0; step < 4; ++step) {
    const std::size_t gone = step == 3 ? 2 : 1;  // two at once as well
    for (std::size_t k = 0; k < gone; ++k) chat.pop_front();
    for (std::size_t k = 0; k < gone; ++k) chat.push_back({.author = "Beto", .text = std::string(900, 'y')});
    dropped += gone;
    driver.frame([&] { measure_chat(layout, chat, dropped, 280); });
    ChatLayout fresh;
    driver.frame([&] { measure_chat(fresh, chat, dropped, 280); });
    ASSERT_EQ(layout.heights, fresh.heights) << "step " << step;
    ASSERT_EQ(layout.tops, fresh.tops) << "step " << step;
  }
  // A record started again (fewer lines let go than measured) measures from scratch.
  chat.clear();
  for (int i = 0; i < 3; ++i) chat.push_back({.author = "Ana", .text = "hola"});
  driver.frame([&] { measure_chat(layout, chat, 0, 280); });
  EXPECT_EQ(layout.heights.size(), 3u);
  EXPECT_EQ(layout.tops.size(), 4u);
}

TEST(SidePanel, ManyPeopleAndHostileTextsOnEveryTab) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  const std::string hostile = std::string("%s%n\xff\xfe##") + std::string(40000, 'x') + "\xe2\x82";
  f.edit([&](engine::SharedCallState& s) {
    s.is_host = true;
    s.sharing_target = 1;
    s.limitation = "Bandwidth";
    s.encoder_name = hostile;
    for (int i = 0; i < 60; ++i) {
      auto r = row_of(static_cast<std::uint8_t>(i), hostile);
      r.codec = hostile;
      r.video_width = 1920;
      r.video_height = 1080;
      r.packets_lost = -3;
      r.sends_shared_audio = i % 2 == 0;
      r.shared_audio_figures = engine::SharedAudioFigures{};
      s.participants.push_back(r);
    }
    for (int i = 0; i < 4000; ++i) s.chat.push_back({.author = hostile, .text = hostile});
  });
  // All of them in tiles (3 in the first row, 58 narrow ones in the second), then every tab.
  for (std::uint8_t tab : {0, 1, 2, 3}) {
    f.app->side_tab = tab;
    for (int i = 0; i < 3; ++i) driver.frame(f.screen());
  }
  EXPECT_EQ(f.app->chat_seen, 0u + 4000);
  EXPECT_EQ(f.app->side_panel.chat_layout.heights.size(), 4000u);
  EXPECT_TRUE(f.sent().empty());  // drawing alone sends nothing
}

// ---------------------------------------------------------------------------------------
// Keys

TEST(Keys, F11AndEscapeToggleFullScreenOnlyWithAScreenAndNotWhileControlling) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  auto key = [](int k) { return host::RawEvent{.kind = host::RawEvent::Kind::Key, .key = k, .pressed = true}; };
  auto ana = row_of(1, "Ana");
  f.edit([&](engine::SharedCallState& s) { s.participants = {ana}; });
  f.events = {key(300)};  // F11 without a selected screen
  driver.frame(f.screen());
  EXPECT_FALSE(f.app->full_screen);
  f.edit([&](engine::SharedCallState& s) { s.participants[0].shares_screen = s.participants[0].selected = true; });
  driver.frame(f.screen());
  EXPECT_TRUE(f.app->full_screen);
  f.events = {key(256)};  // Escape
  driver.frame(f.screen());
  EXPECT_FALSE(f.app->full_screen);
  f.app->control.controlling = true;
  f.edit([&](engine::SharedCallState& s) { s.participants[0].granted_to_me = {1, 0, 0, 0}; });
  f.events = {key(300)};
  driver.frame(f.screen());
  EXPECT_FALSE(f.app->full_screen);  // F11 goes to the controlled side
  // Leaving the screen ends full screen.
  f.app->control.controlling = false;
  driver.frame(f.screen());
  ASSERT_TRUE(f.app->full_screen);
  f.events.clear();
  f.edit([&](engine::SharedCallState& s) { s.participants[0].selected = false; });
  driver.frame(f.screen());
  EXPECT_FALSE(f.app->full_screen);
}

TEST(Keys, EscapeClosesThePicker) {
  FrameDriver driver({1180, 740});
  CallFixture f;
  f.app->picker.open = true;
  f.events = {host::RawEvent{.kind = host::RawEvent::Kind::Key, .key = 256, .pressed = true}};
  driver.frame(f.screen());
  EXPECT_FALSE(f.app->picker.open);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(std::get<engine::command::SetPickerOpen>(sent[0]).open);
}

// ---------------------------------------------------------------------------------------
// The call screen on its own records and a view, without an application or a queue

// The screen's records, kept between frames as the application keeps them.
struct CallScreenRecords {
  AnimationStore hover;
  TilesRecord tiles;
  SidePanelRecord side_panel;
  TopBarRecord top_bar;
  std::uint8_t side_tab = 0;
  std::uint64_t chat_seen = 0;
  std::uint8_t settings_page = 255;
  PickerState picker;
  RemoteControlState control;
  InkLayer ink;
  bool full_screen = false;
  std::optional<Instant> call_started_at;
  std::uint32_t quality = 0;
  TransferRows transfer_rows;
  platform::x11::XdndTarget::Report drops;
  std::map<engine::PersonKey, ScreenTexture> screen_textures;
  std::shared_ptr<TextureStore> textures = std::make_shared<RecordingTextures>();
  std::vector<std::uint8_t> screen_pixels;

  // One frame over `view` with `events`; what the screen appended.
  std::vector<engine::CallCommand> frame(FrameDriver& driver, const engine::CallView& view,
                                         std::vector<host::RawEvent> events = {}) {
    CallScreenApp app{.hover = hover,
                      .tiles = tiles,
                      .side_panel = side_panel,
                      .top_bar = top_bar,
                      .side_tab = side_tab,
                      .chat_seen = chat_seen,
                      .settings_page = settings_page,
                      .picker = picker,
                      .control = control,
                      .ink = ink,
                      .full_screen = full_screen,
                      .call_started_at = call_started_at,
                      .quality = quality,
                      .transfer_rows = transfer_rows,
                      .drops = drops,
                      .screen_textures = screen_textures,
                      .textures = textures,
                      .screen_pixels = screen_pixels};
    const CallScreenInput in{.view = std::make_shared<const engine::CallView>(view),
                             .frame = {.now = Instant{} + std::chrono::hours(1)},
                             .events = events,
                             .levels = {}};
    std::vector<engine::CallCommand> out;
    driver.frame([&] {
      hover.frame_dt = 1.0f / 60;
      (void)draw_call_screen(app, in, out);
    });
    return out;
  }
};

engine::CallView call_with_ana(bool shown) {
  engine::CallView view{.call = engine::SharedCallState::initial(person(200))};
  view.call.phase = engine::CallPhase::InCall;
  auto ana = row_of(1, "Ana");
  ana.shares_screen = ana.selected = shown;
  ana.granted_to_me = {1, 1, 0, 0};
  view.call.participants = {row_of(2, "Beto"), ana};
  return view;
}

// What remote control holds pressed is let go once, to the screen's owner, on the frame
// the shown screen goes away, and never again after it.
TEST(CallScreenRecords, WhatIsHeldIsLetGoOnceToItsOwnerWhenTheShownScreenGoes) {
  FrameDriver driver({1180, 740});
  CallScreenRecords screen;
  EXPECT_TRUE(screen.frame(driver, call_with_ana(true)).empty());  // nothing held, nothing sent
  screen.control.held_owner = person(1);
  screen.control.buttons_held = {proto::MouseButtonKind::Left};
  screen.control.keys_held = {{0x1e, false}};
  screen.control.modifiers_sent.shift = true;
  const std::vector<engine::CallCommand> out = screen.frame(driver, call_with_ana(false));
  ASSERT_EQ(out.size(), 3u);
  std::vector<proto::RemoteInput> inputs;
  for (const engine::CallCommand& c : out) {
    const auto* input = std::get_if<engine::command::SendRemoteInput>(&c);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->person, person(1));
    inputs.push_back(input->input);
  }
  const auto* button = std::get_if<proto::MouseButton>(&inputs[0]);
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->pressed);
  const auto* key = std::get_if<proto::Key>(&inputs[1]);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->scan_code, 0x1e);
  EXPECT_FALSE(key->pressed);
  ASSERT_TRUE(std::holds_alternative<proto::Key>(inputs[2]));
  EXPECT_FALSE(std::get<proto::Key>(inputs[2]).pressed);
  EXPECT_TRUE(screen.frame(driver, call_with_ana(false)).empty()) << "let go twice";
}

// Each key's answer lands in the records (or as one command) on the frame of its press; a
// held key's repeats are not presses.
TEST(CallScreenRecords, KeysActOnceOnTheirPress) {
  auto key = [](int k, bool repeat = false) {
    return host::RawEvent{.kind = host::RawEvent::Kind::Key, .key = k, .pressed = true, .repeat = repeat};
  };
  constexpr int kEscape = 256, kF11 = 300;
  struct Case {
    const char* what;
    bool shown;
    bool picker_open;
    bool full_screen;
    int key;
    bool picker_after;
    bool full_screen_after;
    std::size_t picker_commands;
  };
  const Case cases[] = {
      {"escape closes the picker", true, true, false, kEscape, false, false, 1},
      {"F11 over a shown screen", true, false, false, kF11, false, true, 0},
      {"F11 with nothing shown", false, false, false, kF11, false, false, 0},
      {"escape ends full screen", true, false, true, kEscape, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDriver driver({1180, 740});
    CallScreenRecords screen;
    screen.picker.open = c.picker_open;
    screen.full_screen = c.full_screen;
    std::size_t picker_commands = 0;
    auto count = [&](const std::vector<engine::CallCommand>& out) {
      for (const auto& command : out) {
        if (const auto* p = std::get_if<engine::command::SetPickerOpen>(&command)) {
          EXPECT_FALSE(p->open);
          ++picker_commands;
        }
      }
    };
    count(screen.frame(driver, call_with_ana(c.shown), {key(c.key)}));
    EXPECT_EQ(screen.picker.open, c.picker_after);
    EXPECT_EQ(screen.full_screen, c.full_screen_after);
    // The key held down: repeats change nothing and send nothing.
    count(screen.frame(driver, call_with_ana(c.shown), {key(c.key, true), key(c.key, true)}));
    EXPECT_EQ(screen.picker.open, c.picker_after);
    EXPECT_EQ(screen.full_screen, c.full_screen_after);
    EXPECT_EQ(picker_commands, c.picker_commands);
  }
}

}  // namespace
}  // namespace vokari::ui
