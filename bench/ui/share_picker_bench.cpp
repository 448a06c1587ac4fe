// The share picker's thumbnail grid in a real 1180 × 740 window on a private Xvfb
// (llvmpipe): the Window tab with 30 windows of 640 × 360 thumbnails.
//   BM_PickerGrid/0: the thumbnails never change (nothing is uploaded after the first frame);
//   BM_PickerGrid/1: every thumbnail gets a new version twice a second at 60 frames a
//     second (one new 640 × 360 picture per frame, uploaded in place).
// Goal: /1 at most 1.5 × /0 (counter "uploads" counts the textures written per frame).

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench/smoke.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "src/ui/share_picker.h"
#include "tests/support/display_bench.h"
#include "tests/support/x_display.h"

namespace vokari::ui {
namespace {

constexpr std::size_t kWindows = 30;

// A texture store that counts what it writes.
class CountingStore final : public TextureStore {
 public:
  explicit CountingStore(std::shared_ptr<TextureStore> gl) : gl_(std::move(gl)) {}
  std::uint32_t create(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba, bool m) override {
    ++writes;
    return gl_->create(w, h, rgba, m);
  }
  void replace(std::uint32_t t, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba, bool m) override {
    ++writes;
    gl_->replace(t, w, h, rgba, m);
  }
  void release(std::uint32_t t) override { gl_->release(t); }
  std::uint32_t max_size() override { return gl_->max_size(); }
  std::uint64_t writes = 0;

 private:
  std::shared_ptr<TextureStore> gl_;
};

std::shared_ptr<const engine::PickerPreview> thumbnail(std::uint64_t version, std::uint8_t shade) {
  auto p = std::make_shared<engine::PickerPreview>();
  p->width = 640;
  p->height = 360;
  p->version = version;
  p->source_width = 1280;
  p->source_height = 720;
  p->pixels.assign(640 * 360 * 4, shade);
  return p;
}

void BM_PickerGrid(benchmark::State& state) {
  const bool updates = state.range(0) != 0;
  auto host = std::move(*host::Host::create());
  auto window = std::move(*host->open_window({.title = "Vokari", .width = 1180, .height = 740}));
  AtlasFonts fonts(host->fonts());
  set_fonts(&fonts);
  ImGui::SetCurrentContext(window->context());
  apply_style(ImGui::GetStyle());
  CountingStore store(gl_texture_store());

  auto shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial({}));
  std::vector<engine::ShareSource> sources{{.label = "Pantalla 1", .id = 0}};
  // Two pictures per window, so that a new version is always a different picture.
  std::vector<std::array<std::shared_ptr<const engine::PickerPreview>, 2>> pictures;
  for (std::size_t i = 0; i < kWindows; ++i) {
    sources.push_back({.label = "Ventana " + std::to_string(i), .id = 100 + i, .pid = 1000, .is_window = true});
    pictures.push_back({thumbnail(2 * i + 1, 60), thumbnail(2 * i + 2, 180)});
    shared->lock()->previews[{true, 100 + i}] = pictures.back()[0];
  }
  AnimationStore animations;
  PickerState picker;
  picker.open = true;
  picker.tab = PickerTab::Window;
  std::uint32_t quality = 0;
  std::uint64_t frame_number = 0;
  auto frame = [&] {
    if (updates) {
      // 30 windows at 2 Hz, 60 frames a second: one new picture each frame.
      const std::size_t i = frame_number % kWindows;
      const std::size_t which = (frame_number / kWindows) % 2;
      shared->lock()->previews[{true, 100 + i}] = pictures[i][which == 0 ? 1 : 0];
    }
    ++frame_number;
    host->wait(std::chrono::milliseconds(0));
    host->prepare_fonts(window->zoom());
    window->begin_frame();
    animations.frame_dt = 1.0f / 60;
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("central", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    const auto view = shared->view();
    PickerApp app{.store = animations,
                  .picker = picker,
                  .call = view->call,
                  .textures = &store,
                  .quality = quality,
                  .save_settings = {}};
    std::vector<engine::CallCommand> out;
    draw_share_picker(app,
                      {.layout = {0, 48, 1180, 672},
                       .background = {0, 48, 1180, 672},
                       .progress = 1,
                       .sources = sources,
                       .apps = {},
                       .frame_dt = 1.0f / 60},
                      out);
    ImGui::End();
    window->end_frame(kClearRed, kClearGreen, kClearBlue);
  };
  for (int i = 0; i < 5; ++i) frame();  // every texture made once, outside the timing
  const std::uint64_t writes_before = store.writes;
  for (auto _ : state) frame();
  state.counters["uploads"] =
      benchmark::Counter(static_cast<double>(store.writes - writes_before) / static_cast<double>(state.iterations()));
  release_picker_textures(store, picker.textures);
  set_fonts(nullptr);
}
BENCHMARK(BM_PickerGrid)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::min_time<3.0>)
    ->UseRealTime();

}  // namespace
}  // namespace vokari::ui

int main(int argc, char** argv) { return vokari::testkit::run_benchmarks_on_display(argc, argv); }
