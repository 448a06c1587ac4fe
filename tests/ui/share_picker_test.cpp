// The share picker through the windowless frame driver: the sharing rules as the exact
// commands a click sends, the grid's geometry, the sound and quality selectors, the
// programs pop-up, thumbnails uploaded only on a new version, and hostile titles, names
// and previews from other programs.

#include <gtest/gtest.h>

#include <variant>

#include <imgui_internal.h>

#include "src/ui/remote_view.h"
#include "src/ui/share_picker.h"
#include "tests/ui/frame_driver.h"
#include "utils/utf8.h"

namespace vokari::ui {
namespace {

using engine::AudioApp;
using engine::SharedAudioMode;
using engine::ShareSource;

std::string describe(const engine::CallCommand& c) {
  using namespace engine::command;
  if (const auto* s = std::get_if<StartShare>(&c)) {
    if (!s->choice) return "StartShare(-)";
    return std::string("StartShare(") + (s->choice->is_window ? "v" : "p") + std::to_string(s->choice->id) + "," +
           std::to_string(s->choice->pid) + ")";
  }
  if (const auto* a = std::get_if<SetShareAudio>(&c)) {
    return "SetShareAudio(" + std::to_string(static_cast<int>(a->mode)) + "," + std::to_string(a->process_id) + ")";
  }
  if (const auto* o = std::get_if<SetPickerOpen>(&c))
    return std::string("SetPickerOpen(") + (o->open ? "1" : "0") + ")";
  if (const auto* q = std::get_if<SetShareQuality>(&c)) return "SetShareQuality(" + std::to_string(q->quality) + ")";
  if (const auto* t = std::get_if<SetPickerTab>(&c))
    return std::string("SetPickerTab(") + (t->windows ? "1" : "0") + ")";
  return "other";
}

std::vector<std::string> describe(const std::vector<engine::CallCommand>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(describe(c));
  return out;
}

// Texture calls, checking that nothing past a preview's pixels is ever handed over.
class RecordingStore final : public TextureStore {
 public:
  std::uint32_t create(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba, bool) override {
    EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
    calls.push_back("create " + std::to_string(w) + "x" + std::to_string(h));
    return ++next;
  }
  void replace(std::uint32_t t, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba, bool) override {
    EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
    calls.push_back("replace " + std::to_string(t));
  }
  void release(std::uint32_t t) override { calls.push_back("release " + std::to_string(t)); }
  std::uint32_t max_size() override { return 16384; }
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::uint32_t next = 0;
};

ShareSource screen(std::uint64_t id) { return {.label = "Pantalla " + std::to_string(id + 1), .id = id}; }
ShareSource window(std::uint64_t id, std::uint32_t pid, std::string title = "Editor") {
  return {.label = std::move(title), .id = id, .pid = pid, .is_window = true};
}

std::shared_ptr<const engine::PickerPreview> preview(std::uint32_t w, std::uint32_t h, std::uint64_t version,
                                                     std::size_t bytes = 0) {
  auto p = std::make_shared<engine::PickerPreview>();
  p->width = w;
  p->height = h;
  p->version = version;
  p->source_width = w;
  p->source_height = h;
  p->pixels.assign(bytes ? bytes : std::size_t{w} * h * 4, 200);
  return p;
}

// The panel as the call screen gives it in a 1180 × 740 window: the stage between the top
// bar (48) and the bottom bar (68), fully open.
struct Picker {
  Picker() : driver({1180, 740}) {
    shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial({}));
    picker.open = true;
  }
  testkit::FrameDriver driver;
  AnimationStore store;
  PickerState picker;
  std::shared_ptr<engine::SharedCall> shared;
  RecordingStore textures;
  std::uint32_t quality = 0;
  int saves = 0;
  std::vector<ShareSource> sources{screen(0), window(77, 500), window(78, 0, "Sin dueño")};
  std::vector<AudioApp> apps{{"Música", 900, 0.5f}, {"Navegador", 901, 0.1f}};
  Rect layout{0, 48, 1180, 672};
  std::vector<engine::CallCommand> out;

  void frame(ImVec2 mouse = {-1, -1}, bool down = false) {
    driver.frame(
        [&] {
          store.frame_dt = 1.0f / 60;
          const auto view = shared->view();
          PickerApp app{.store = store,
                        .picker = picker,
                        .call = view->call,
                        .textures = &textures,
                        .quality = quality,
                        .save_settings = [this] { ++saves; }};
          draw_share_picker(app,
                            {.layout = layout,
                             .background = layout,
                             .progress = 1,
                             .sources = sources,
                             .apps = apps,
                             .frame_dt = 1.0f / 60},
                            out);
        },
        mouse, down);
  }
  void click(ImVec2 at) {
    frame(at);
    frame(at, true);
    frame(at);
  }
  Rect content() const { return {layout.left, layout.top + 51, layout.right, layout.bottom - 60}; }
  float bar() const { return layout.bottom - 30; }
  ImVec2 share_button() const { return {layout.right - 90, bar()}; }
  // The image rectangle of cell i on the tab shown.
  Rect cell(std::size_t i) const {
    const bool windows = picker.tab == PickerTab::Window;
    std::size_t screens = 0, cells = 0;
    for (const auto& s : sources) {
      screens += s.is_window ? 0 : 1;
      cells += s.is_window == windows ? 1 : 0;
    }
    const Rect c = content();
    return picker_cell_rect(picker_grid(windows, c.width(), c.height(), screens, cells), c.min(), i);
  }
  // Option i of the sound selector.
  ImVec2 sound_option(std::size_t i) const { return {60 + 112 * static_cast<float>(i) + 56, bar()}; }
};

TEST(SharePicker, SharingRulesSendExactlyTheseCommands) {
  struct Case {
    const char* name;
    std::function<void(Picker&)> setup;
    bool double_click;  // on the first cell of the tab instead of "Compartir "
    std::vector<std::string> sent;
    bool stays_open = false;
  };
  const std::vector<Case> cases = {
      {"the same window again with a new sound sends only the sound",
       [](Picker& p) {
         p.shared->lock()->current_share = window(77, 500);
         p.picker.tab = PickerTab::Window;
         p.picker.window = 77;
         p.picker.audio[1] = {PickerAudio::AllSound, 0};
       },
       false,
       {"SetShareAudio(1,0)", "SetPickerOpen(0)"}},
      {"the same screen with the same sound only closes",
       [](Picker& p) {
         auto st = p.shared->lock();
         st->current_share = screen(0);
         st->shared_audio_mode = SharedAudioMode::AllButThis;
       },
       false,
       {"SetPickerOpen(0)"}},
      {"sound only while a screen is shared stops the image, then the sound, then closes",
       [](Picker& p) {
         p.shared->lock()->current_share = screen(0);
         p.picker.tab = PickerTab::AudioOnly;
       },
       false,
       {"StartShare(-)", "SetShareAudio(1,0)", "SetPickerOpen(0)"}},
      {"sound only without an image share starts no image",
       [](Picker& p) { p.picker.tab = PickerTab::AudioOnly; },
       false,
       {"SetShareAudio(1,0)", "SetPickerOpen(0)"}},
      {"\"Esta ventana\" of a window without a process shares all the sound",
       [](Picker& p) {
         p.picker.tab = PickerTab::Window;
         p.picker.window = 78;
       },
       false,
       {"StartShare(v78,0)", "SetShareAudio(1,0)", "SetPickerOpen(0)"}},
      {"\"Esta ventana\" of a window with a process shares that process",
       [](Picker& p) {
         p.picker.tab = PickerTab::Window;
         p.picker.window = 77;
       },
       false,
       {"StartShare(v77,500)", "SetShareAudio(2,500)", "SetPickerOpen(0)"}},
      {"one program's sound keeps its process id and the same program sends no sound",
       [](Picker& p) {
         auto st = p.shared->lock();
         st->shared_audio_mode = SharedAudioMode::OneProgram;
         st->shared_audio_pid = 900;
         p.picker.audio[0] = {PickerAudio::App, 900};
       },
       false,
       {"StartShare(p0,0)", "SetPickerOpen(0)"}},
      {"another program's sound is sent with its id",
       [](Picker& p) {
         auto st = p.shared->lock();
         st->shared_audio_mode = SharedAudioMode::OneProgram;
         st->shared_audio_pid = 900;
         p.picker.audio[0] = {PickerAudio::App, 901};
       },
       false,
       {"StartShare(p0,0)", "SetShareAudio(2,901)", "SetPickerOpen(0)"}},
      {"a double click on a cell chooses it and shares at once",
       [](Picker& p) { p.picker.tab = PickerTab::Window; },
       true,
       {"StartShare(v77,500)", "SetShareAudio(2,500)", "SetPickerOpen(0)"}},
      {"a chosen window no longer listed sends nothing and the picker stays open",
       [](Picker& p) {
         p.picker.tab = PickerTab::Window;
         p.picker.window = 77;
         // Listed when the frame checks its choices, gone when it shares.
       },
       false,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picker p;
    c.setup(p);
    p.frame();
    p.out.clear();
    if (c.double_click) {
      const ImVec2 at = p.cell(0).centre();
      p.click(at);
      p.click(at);
    } else if (c.stays_open) {
      // The list changes between the frame's check and the sharing step.
      const std::vector<ShareSource> gone{screen(0)};
      PickerState& picker = p.picker;
      EXPECT_FALSE(share_choice(picker, gone, read_current_share(p.shared->view()->call), p.out));
    } else {
      p.click(p.share_button());
    }
    EXPECT_EQ(describe(p.out), c.sent);
    EXPECT_EQ(p.picker.open, c.stays_open);
  }
}

TEST(SharePicker, NothingChosenShowsNoShareButton) {
  Picker p;
  p.sources = {screen(0)};
  p.picker.tab = PickerTab::Window;
  p.frame();
  p.out.clear();  // the tab, told to the engine
  p.click(p.share_button());
  EXPECT_TRUE(p.out.empty());
  EXPECT_TRUE(p.picker.open);
}

TEST(SharePicker, ChoicesFollowTheSourceList) {
  Picker p;
  p.sources = {screen(4), screen(5), window(77, 500)};
  p.picker.screen = 9;
  p.picker.window = 66;
  p.frame();
  EXPECT_EQ(p.picker.screen, 4u);  // the first screen
  EXPECT_FALSE(p.picker.window);
  p.sources = {window(77, 500)};
  p.frame();
  EXPECT_FALSE(p.picker.screen);
  // A click on a window cell chooses it.
  p.picker.tab = PickerTab::Window;
  p.frame();
  p.out.clear();  // the tab, told to the engine
  p.click(p.cell(0).centre());
  EXPECT_EQ(p.picker.window, 77u);
  EXPECT_TRUE(p.out.empty());
}

TEST(SharePicker, GridGeometry) {
  struct Row {
    bool windows;
    float w;  // W, the content width less the margins
    float h;  // the content height
    std::size_t screens, cells;
    std::size_t columns;
    float cell_width;
    float scrolled;
  };
  const float H = 513;                   // a 1180 × 740 window's panel
  const float tall = (H - 62) * 16 / 9;  // the widest 16:9 screen image the height allows
  const std::vector<Row> rows = {
      {false, 1148, H, 0, 0, 1, std::min(1148.0f, tall), 16},
      {false, 1148, H, 1, 1, 1, tall, tall * 9 / 16 + 44 + 16},
      {false, 1148, H, 2, 2, 2, 567, 567.0f * 9 / 16 + 44 + 16},
      {false, 1148, H, 3, 3, 3, 1120.0f / 3, 1120.0f / 3 * 9 / 16 + 44 + 16},
      {false, 1148, H, 4, 4, 3, 1120.0f / 3, 2 * (1120.0f / 3 * 9 / 16 + 44) + 16},
      {true, 250, H, 1, 5, 1, 250, 5 * (250.0f * 9 / 16 + 44) + 16},
      {true, 282, H, 0, 5, 1, 282, 5 * (282.0f * 9 / 16 + 44) + 16},
      {true, 514, H, 0, 5, 2, 250, 3 * (250.0f * 9 / 16 + 44) + 16},
      {true, 800, H, 0, 7, 3, 772.0f / 3, 3 * (772.0f / 3 * 9 / 16 + 44) + 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.windows ? "windows" : "screens") << " W=" << r.w << " cells=" << r.cells);
    const PickerGrid g = picker_grid(r.windows, r.w + 32, r.h, r.screens, r.cells);
    EXPECT_EQ(g.columns, r.columns);
    EXPECT_NEAR(g.cell_width, r.cell_width, 0.01);
    EXPECT_NEAR(g.image_height, r.cell_width * 9 / 16, 0.01);
    EXPECT_NEAR(g.scrolled_height, r.scrolled, 0.01);
  }
  // The fourth screen starts the second row under the first.
  const PickerGrid g = picker_grid(false, 1180, H, 4, 4);
  const Rect first = picker_cell_rect(g, {0, 99}, 0), fourth = picker_cell_rect(g, {0, 99}, 3),
             third = picker_cell_rect(g, {0, 99}, 2);
  EXPECT_FLOAT_EQ(first.left, 16);
  EXPECT_FLOAT_EQ(first.top, 99 + 16);
  EXPECT_FLOAT_EQ(fourth.left, 16);
  EXPECT_FLOAT_EQ(fourth.top, 99 + 16 + g.image_height + 44);
  EXPECT_FLOAT_EQ(third.left, 16 + 2 * (g.cell_width + 14));
  // A screen cell never grows taller than a 16:9 image with its strip allows.
  EXPECT_LE(picker_grid(false, 5000, H, 1, 1).image_height + 30 + 32, H + 0.01);
}

TEST(SharePicker, SoundSelectorAndTheProgramsPopUp) {
  Picker p;
  p.frame();
  // Screen tab: "Sin audio", "Todo el sonido", the program option.
  p.click(p.sound_option(0));
  EXPECT_EQ(p.picker.audio[0], (PickerAudio{PickerAudio::None, 0}));
  p.click(p.sound_option(2));
  EXPECT_TRUE(p.picker.apps_open);
  EXPECT_EQ(p.picker.audio[0].kind, PickerAudio::None);
  // The pop-up spans rows of 32 above the selector: the second program.
  const float sel_right = 60 + 3 * 112, sel_top = p.bar() - 17;
  const float top = sel_top - 16 - 32 * 2;
  p.click({sel_right - 280 + 40, top + 4 + 32 + 16});
  EXPECT_EQ(p.picker.audio[0], (PickerAudio{PickerAudio::App, 901}));
  EXPECT_FALSE(p.picker.apps_open);
  EXPECT_EQ(app_option_label(p.picker, p.picker.audio[0]), "Navegador");
  // The program option again while chosen opens and closes the pop-up, the choice stays.
  p.click(p.sound_option(2));
  EXPECT_TRUE(p.picker.apps_open);
  p.click(p.sound_option(2));
  EXPECT_FALSE(p.picker.apps_open);
  EXPECT_EQ(p.picker.audio[0], (PickerAudio{PickerAudio::App, 901}));
  // Choosing another option closes the pop-up; so does a tab.
  p.click(p.sound_option(2));
  p.click(p.sound_option(1));
  EXPECT_FALSE(p.picker.apps_open);
  EXPECT_EQ(p.picker.audio[0], (PickerAudio{PickerAudio::AllSound, 0}));
  // Window tab: "Esta ventana" is the second option.
  p.picker.tab = PickerTab::Window;
  p.frame();
  p.out.clear();  // the tab, told to the engine
  p.click(p.sound_option(1));
  EXPECT_EQ(p.picker.audio[1], (PickerAudio{PickerAudio::ThisWindow, 0}));
  p.click(p.sound_option(2));
  EXPECT_EQ(p.picker.audio[1], (PickerAudio{PickerAudio::AllSound, 0}));
  EXPECT_TRUE(p.out.empty());
}

TEST(SharePicker, AProgramLeavingTheListFallsBackOnlyOnTheSoundOnlyTab) {
  Picker p;
  p.frame();  // the names are seen
  p.picker.audio[2] = {PickerAudio::App, 900};
  p.picker.audio[1] = {PickerAudio::App, 900};
  p.apps = {{"Navegador", 901, 0.1f}};
  p.picker.tab = PickerTab::Window;
  p.frame();
  EXPECT_EQ(p.picker.audio[1], (PickerAudio{PickerAudio::App, 900}));
  EXPECT_EQ(app_option_label(p.picker, p.picker.audio[1]), "Música");
  p.picker.tab = PickerTab::AudioOnly;
  p.frame();
  EXPECT_EQ(p.picker.audio[2], (PickerAudio{PickerAudio::AllSound, 0}));
  // A row click chooses that program.
  p.click({300, p.content().top + 54 + 27});
  EXPECT_EQ(p.picker.audio[2], (PickerAudio{PickerAudio::App, 901}));
}

// The vertices the last frame drew inside `box` (a text's quads have theirs there; a fill
// around it has its corners elsewhere).
std::size_t vertices_in(Rect box) {
  std::size_t n = 0;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; d != nullptr && i < d->CmdListsCount; ++i) {
    for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) {
      n += v.pos.x > box.left && v.pos.x < box.right && v.pos.y > box.top && v.pos.y < box.bottom ? 1 : 0;
    }
  }
  return n;
}

TEST(SharePicker, QualityChangesAreStoredSavedAndSentAndANarrowDialogHidesThem) {
  Picker p;
  p.frame();
  const float q_left = 60 + 3 * 112 + 74;
  // The label "Imagen" stands before the selector, and goes with it.
  const Rect label{q_left - 52, p.bar() - 9, q_left - 4, p.bar() + 9};
  EXPECT_GT(vertices_in(label), 0u);
  p.click({q_left + 90 + 45, p.bar()});  // "Nitidez"
  EXPECT_EQ(p.quality, 1u);
  EXPECT_EQ(p.saves, 1);
  EXPECT_EQ(describe(p.out), (std::vector<std::string>{"SetShareQuality(1)"}));
  p.out.clear();
  p.click({q_left + 90 + 45, p.bar()});  // the same again: no change
  EXPECT_TRUE(p.out.empty());
  EXPECT_EQ(p.saves, 1);
  // 150 points or less beside it: no selector, the rest of the bar stays.
  p.layout.right = q_left + 270 + 150;
  p.frame();
  EXPECT_EQ(vertices_in(label), 0u);
  p.click({q_left + 180 + 45, p.bar()});
  EXPECT_TRUE(p.out.empty());
  EXPECT_EQ(p.quality, 1u);
  p.click(p.sound_option(0));
  EXPECT_EQ(p.picker.audio[0].kind, PickerAudio::None);
}

TEST(SharePicker, NoInputUntilThePanelIsMostlyIn) {
  Picker p;
  p.picker.open = false;
  p.frame();
  p.click(p.share_button());
  p.click(p.sound_option(0));
  EXPECT_TRUE(p.out.empty());
  EXPECT_EQ(p.picker.audio[0].kind, PickerAudio::AllSound);
}

TEST(SharePicker, CloseButtonClosesAndTellsTheEngine) {
  Picker p;
  p.picker.apps_open = true;
  p.frame();
  p.click({1180 - 28, 48 + 25});
  EXPECT_FALSE(p.picker.open);
  EXPECT_FALSE(p.picker.apps_open);
  EXPECT_EQ(describe(p.out), (std::vector<std::string>{"SetPickerOpen(0)"}));
}

// The preview threads look at windows while the "Ventana" tab shows: the engine is told of
// each change of tab once, and of nothing while the tab stays.
TEST(SharePicker, TheEngineIsToldOfEachChangeOfTab) {
  Picker p;
  p.frame();
  EXPECT_EQ(describe(p.out), std::vector<std::string>{}) << "the record starts on the screens";
  p.picker.tab = PickerTab::Window;
  p.frame();
  p.frame();
  EXPECT_EQ(describe(p.out), std::vector<std::string>{"SetPickerTab(1)"});
  p.out.clear();
  p.click({10 + 40, 48 + 25});  // "Pantalla"
  EXPECT_EQ(p.picker.tab, PickerTab::Screen);
  p.frame();
  EXPECT_EQ(describe(p.out), std::vector<std::string>{"SetPickerTab(0)"});
}

TEST(SharePicker, LevelGraphsSampleAtSeventeenAndAHalfAndKeyZeroTakesTheLoudest) {
  PickerState picker;
  const std::vector<AudioApp> apps{{"a", 3, 0.2f}, {"b", 4, 0.7f}};
  for (int i = 0; i < 60; ++i) feed_picker_levels(picker, apps, 1.0f / 60);
  ASSERT_EQ(picker.levels.size(), 3u);
  EXPECT_EQ(picker.levels[3].ring.size(), 17u);
  EXPECT_FLOAT_EQ(picker.levels[0].ring.back().second, 0.7f);
  EXPECT_FLOAT_EQ(picker.levels[3].ring.back().second, 0.2f);
  EXPECT_FLOAT_EQ(picker.levels[3].ring.back().first, 0.0f);
  for (int i = 0; i < 4000; ++i) feed_picker_levels(picker, apps, 0.05f);
  EXPECT_EQ(picker.levels[4].ring.size(), 900u);
}

TEST(SharePicker, ThumbnailsAreUploadedOnlyForANewVersion) {
  Picker p;
  p.picker.tab = PickerTab::Window;
  auto set = [&](std::uint64_t id, std::shared_ptr<const engine::PickerPreview> pv) {
    p.shared->lock()->previews[{true, id}] = std::move(pv);
  };
  set(77, preview(64, 36, 1));
  p.frame();
  EXPECT_EQ(p.textures.take(), (std::vector<std::string>{"create 64x36"}));
  p.frame();
  p.frame();
  EXPECT_TRUE(p.textures.take().empty());
  set(77, preview(64, 36, 2));  // same size: in place
  p.frame();
  EXPECT_EQ(p.textures.take(), (std::vector<std::string>{"replace 1"}));
  set(77, preview(80, 45, 3));  // a new size: a new texture replaces the old
  p.frame();
  EXPECT_EQ(p.textures.take(), (std::vector<std::string>{"create 80x45", "release 1"}));
  release_picker_textures(p.textures, p.picker.textures);
  EXPECT_EQ(p.textures.take(), (std::vector<std::string>{"release 2"}));
  EXPECT_TRUE(p.picker.textures.empty());
}

TEST(SharePicker, BrokenPreviewsAreSkippedAndTheCellKeepsItsPicture) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t bytes;  // 0: exactly w × h × 4
    bool usable;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, 4, false},
      {"no height", 640, 0, 4, false},
      {"wider than any thumbnail", 16384, 16, 0, false},
      {"taller than a texture may be", 16, 20000, 0, false},
      {"one byte short", 64, 36, 64 * 36 * 4 - 1, false},
      {"a quarter of its rows", 640, 360, 640 * 90 * 4, false},
      {"the widest thumbnail", 1440, 810, 0, true},
      {"more bytes than needed", 64, 36, 64 * 36 * 4 + 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pv = preview(c.w, c.h, 7, c.bytes);
    EXPECT_EQ(usable_preview(*pv, 16384), c.usable);
    RecordingStore store;
    std::map<engine::PreviewKey, PickerTexture> textures{{{true, 1}, {5, 8, 8, 6}}};
    const std::vector<std::pair<engine::PreviewKey, std::shared_ptr<const engine::PickerPreview>>> list{
        {{true, 1}, pv}};
    update_picker_textures(store, textures, list);
    if (c.usable) {
      EXPECT_EQ(store.calls.size(), 2u);
    } else {
      EXPECT_TRUE(store.calls.empty());
      EXPECT_EQ(textures.at(engine::PreviewKey{true, 1}).texture, 5u);  // what it showed stays
    }
  }
}

std::size_t vertices() {
  const ImDrawData* data = ImGui::GetDrawData();
  std::size_t n = 0;
  for (int l = 0; l < data->CmdListsCount; ++l) n += static_cast<std::size_t>(data->CmdLists[l]->VtxBuffer.Size);
  return n;
}

TEST(SharePicker, HostileTitlesAndNamesAreCleanedAndCutBeforeLayout) {
  Picker p;
  // 64 KiB titles and names: format directives, broken UTF-8, a line break late on.
  std::string title = "%s%n%x \xC3\x28 \xFF";
  while (title.size() < 65536) title += "Ventana muy larga %s ";
  title += "\nsegunda";
  p.sources = {screen(0), window(77, 500, title), window(78, 501, std::string(65536, 'W'))};
  p.apps = {{title, 900, 0.4f}, {std::string("\xE2\x82") + std::string(65536, 'A'), 901, 0.3f}};
  p.picker.tab = PickerTab::Window;
  // Hovering a cell shows its title as a tooltip: one line of bounded width.
  for (int i = 0; i < 3; ++i) p.frame(p.cell(0).centre());
  const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->Active);
  EXPECT_GT(tip->Size.x, 100);
  EXPECT_LT(tip->Size.x, 700) << "the tooltip laid out the whole title";
  EXPECT_LT(tip->Size.y, 60) << "the tooltip went past the first line";
  for (int i = 0; i < 3; ++i) p.frame(p.cell(1).centre());
  EXPECT_LT(tip->Size.x, 700);
  // The programs' names: stored cleaned and cut, the option label 14 whole characters.
  EXPECT_LE(p.picker.app_names[900].size(), 4096u + 16);
  EXPECT_TRUE(is_valid_utf8(p.picker.app_names[901]));
  EXPECT_EQ(app_option_label(p.picker, {PickerAudio::App, 901}), "\xEF\xBF\xBD" + std::string(13, 'A'));
  EXPECT_EQ(app_option_label(p.picker, {PickerAudio::App, 900}), "%s%n%x \xEF\xBF\xBD( \xEF\xBF\xBDVen");
  // The Sound-only tab and the pop-up draw the same names.
  p.picker.tab = PickerTab::AudioOnly;
  p.frame();
  p.picker.tab = PickerTab::Screen;
  p.picker.apps_open = true;
  p.frame();
  EXPECT_LT(vertices(), 40000u);
}

}  // namespace
}  // namespace vokari::ui
