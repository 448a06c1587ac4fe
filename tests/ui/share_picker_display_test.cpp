// The share picker in a real window on a private display (openbox), fed by the picker's
// real threads on that display: its screen and the windows on it, two of them test
// windows of known colours. What the window shows is read from the screen. With
// VOKARI_PICTURES naming a folder, a picture of each tab is left there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/engine/share_media.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "src/ui/share_picker.h"
// Xlib's macros clash with names above: its headers come last.
#include "tests/support/display.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using testkit::Pixel;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

// A plain top-level window of one colour, titled.
class ColourWindow {
 public:
  ColourWindow(Display* d, const std::string& title, Rgb c, int x, int y) : d_(d) {
    const unsigned long pixel = static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 | c.b;
    const auto limit = vokari::testkit::x_round_trip("a coloured window's mapping");
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 320, 200, 0, 0, pixel);
    XStoreName(d, w_, title.c_str());
    XChangeProperty(d, w_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d, w_);
    XSync(d, False);
  }
  ~ColourWindow() {
    const auto limit = vokari::testkit::x_round_trip("a coloured window's end");
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  Window id() const { return w_; }

 private:
  Display* d_;
  Window w_;
};

struct PickerWindow {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<host::HostWindow> window;
  std::optional<AtlasFonts> fonts;
  std::shared_ptr<TextureStore> textures;
  AnimationStore store;
  PickerState picker;
  std::uint32_t quality = 0;
  std::vector<engine::AudioApp> apps;
  Rect layout{0, 48, 1180, 672};

  bool open() {
    auto h = host::Host::create();
    if (!h) return false;
    host = std::move(*h);
    auto w = host->open_window({.title = "Vokari", .width = 1180, .height = 740});
    if (!w) return false;
    window = std::move(*w);
    fonts.emplace(host->fonts());
    set_fonts(&*fonts);
    ImGui::SetCurrentContext(window->context());
    apply_style(ImGui::GetStyle());
    textures = gl_texture_store();
    picker.open = true;
    return true;
  }
  ~PickerWindow() {
    if (textures) release_picker_textures(*textures, picker.textures);
    set_fonts(nullptr);
  }

  void frame(engine::SharedCall& shared) {
    host->wait(0ms);
    host->prepare_fonts(window->zoom());
    window->begin_frame();
    store.frame_dt = 1.0f / 60;
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("central", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    const std::vector<engine::ShareSource> sources = shared.lock()->share_sources;
    const auto view = shared.view();
    PickerApp app{.store = store,
                  .picker = picker,
                  .call = view->call,
                  .textures = textures.get(),
                  .quality = quality,
                  .save_settings = {}};
    std::vector<engine::CallCommand> out;
    draw_share_picker(app,
                      {.layout = layout,
                       .background = layout,
                       .progress = 1,
                       .sources = sources,
                       .apps = apps,
                       .frame_dt = 1.0f / 60},
                      out);
    ImGui::End();
    window->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
};

void picture(const testkit::DisplayRig& rig, const std::string& name) {
  const char* folder = std::getenv("VOKARI_PICTURES");
  if (folder == nullptr) return;
  rig.save_png((std::filesystem::path(folder) / ("selector-" + name + ".png")).string());
}

TEST(SharePickerDisplay, ThumbnailsOfTheDisplaysRealSources) {
  testkit::DisplayRig rig({.window_manager = true});
  ASSERT_TRUE(rig.ok());
  PickerWindow ui;
  ASSERT_TRUE(ui.open());
  const auto main = rig.wait_window("Vokari", getpid());
  ASSERT_TRUE(main);
  auto shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial({}));
  auto at = [&](float x, float y) {
    const auto b = rig.box(*main);
    return rig.pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  };
  // Text in a box around (x, y): pixels far lighter than the panel (the glyphs' cores).
  auto text_near = [&](float x, float y) {
    const auto b = rig.box(*main);
    const auto pixels = rig.grab(b.x + static_cast<int>(x) - 60, b.y + static_cast<int>(y) - 12, 120, 24);
    return std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xff) > 110; }) > 10;
  };
  const Rect content{0, 99, 1180, 612};

  // Before the first list: "Buscando" on both grids.
  for (const PickerTab tab : {PickerTab::Screen, PickerTab::Window}) {
    ui.picker.tab = tab;
    EXPECT_TRUE(testkit::wait_until(
        [&] {
          ui.frame(*shared);
          return text_near(content.centre().x, content.centre().y);
        },
        10s))
        << "no \"Buscando\" on tab " << static_cast<int>(tab);
  }
  EXPECT_EQ(at(5, 300), px(colour::panel));

  // Two windows of known colours, then the picker's threads on this display.
  const Rgb red{220, 30, 40}, blue{30, 60, 210};
  ColourWindow first(rig.x(), "Prueba roja", red, 1300, 100);
  ColourWindow second(rig.x(), "Prueba azul", blue, 1300, 500);
  ASSERT_TRUE(rig.focus(*main));
  engine::SharingLinks links;
  engine::ScreenShareSetup setup;
  setup.display = rig.name();
  ASSERT_TRUE(engine::wire_screen_share(links, std::move(setup)));
  const engine::StopFlag stop = links.start_picker_threads(shared);
  struct Stop {
    engine::StopFlag flag;
    ~Stop() { flag->store(true); }
  } stop_at_end{stop};

  auto index_of = [&](std::uint64_t id) -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const auto& s : shared->lock()->share_sources) {
      if (!s.is_window) continue;
      if (s.id == id) return i;
      ++i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        ui.frame(*shared);
        return index_of(first.id()) && index_of(second.id());
      },
      20s))
      << "the test windows were not listed";

  // The Window tab: each test window's cell shows its colour in the middle.
  ui.picker.tab = PickerTab::Window;
  auto cell_centre = [&](std::uint64_t id) {
    std::size_t windows = 0;
    for (const auto& s : shared->lock()->share_sources) windows += s.is_window ? 1 : 0;
    const PickerGrid g = picker_grid(true, content.width(), content.height(), 0, windows);
    return picker_cell_rect(g, content.min(), *index_of(id)).centre();
  };
  for (const auto& [w, c] : {std::pair{first.id(), red}, std::pair{second.id(), blue}}) {
    Pixel seen;
    EXPECT_TRUE(testkit::wait_until(
        [&] {
          ui.frame(*shared);
          const ImVec2 m = cell_centre(w);
          seen = at(m.x, m.y);
          return seen == px(c);
        },
        20s))
        << "the cell of window " << w << " shows " << seen;
  }
  // Choosing one: its border turns light.
  ui.picker.window = first.id();
  for (int i = 0; i < 20; ++i) ui.frame(*shared);
  picture(rig, "ventana");

  // The Screen tab: the screen's cell with its size.
  ui.picker.tab = PickerTab::Screen;
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        ui.frame(*shared);
        return shared->lock()->previews.contains({false, 0});
      },
      10s));
  for (int i = 0; i < 10; ++i) ui.frame(*shared);
  EXPECT_EQ(ui.picker.screen, 0u);  // the first screen is chosen
  picture(rig, "pantalla");

  // Sound only, with programs making sound.
  ui.picker.tab = PickerTab::AudioOnly;
  ui.apps = {{"Música", 901, 0.6f}, {"Navegador", 902, 0.05f}};
  for (int i = 0; i < 200; ++i) {
    ui.apps[0].level = 0.3f + 0.3f * static_cast<float>((i / 7) % 3);
    ui.apps[1].level = (i / 11) % 2 ? 0.02f : 0.0f;
    ui.frame(*shared);
  }
  EXPECT_FALSE(ui.picker.levels[901].ring.empty());
  // The chosen all-sound row is raised, the next one is not.
  EXPECT_EQ(at(5, 99 + 27), px(colour::raised));
  EXPECT_EQ(at(5, 99 + 54 + 27), px(colour::panel));
  picture(rig, "audio");

  // The programs' pop-up over the Screen tab.
  ui.picker.tab = PickerTab::Screen;
  ui.picker.apps_open = true;
  for (int i = 0; i < 5; ++i) ui.frame(*shared);
  picture(rig, "apps");
}

}  // namespace
}  // namespace vokari::ui
