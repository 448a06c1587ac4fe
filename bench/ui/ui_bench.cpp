// Frame costs of the window against a bare GLFW + ImGui window of the same size, in one
// run on a private Xvfb (llvmpipe). Reported, not asserted:
//   BM_BareFrame / BM_EmptyFrame / BM_HomeFrame / BM_GalleryFrame: one frame each (the
//     screens' ratios against our host's empty frame);
//   BM_HomeFrameMeterMoving / BM_SettingsAudioFrame: the home screen and the settings'
//     Audio page with the microphone meter moving;
//   BM_FrameRatio/0, /1, /2: the empty frame and the home screen (still, meter moving) or
//     the settings' Audio page in turn in one window, with the ratio and each side's
//     rasteriser CPU per frame ("empty_raster_cpu_ms", "screen_raster_cpu_ms"), which the
//     machine's load disturbs less than the wall time, and what the screen's last frame
//     handed the renderer ("draw_lists", "draw_commands", "triangles", and "covered_kpx":
//     the triangles' summed area in thousands of pixels, overlaps counted again);
//   BM_BareStart / BM_HostStart: window creation to the first swapped frame;
//   BM_ProcessStart: process start to the first frame on the screen, of the bare probe
//     (bare_probe.cpp) and of the development client with its real engine
//     and a warm data folder, alternating (counters "bare_ms", "client_ms", "ratio"). With
//     VOKARI_BENCH_OTHER_CLIENT naming another build of the client (an earlier one, say),
//     that one is started in turn too ("other_ms", "other_ratio").
//   BM_AtlasBuild/100 and /150: the font atlas at zoom 1 and 1.5;
//   BM_IdleFrames/N: frames per second of the client's loop at rest, with a moving meter,
//     covered, minimised, and on the call screen (with its CPU beside the empty window's).

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/smoke.h"
#include "bench/ui/bench_app.h"
#include "bench/ui/render_threads.h"
#include "src/ui/app.h"
#include "src/ui/frame_rules.h"
#include "src/ui/gallery.h"
#include "src/ui/home.h"
#include "src/ui/palette.h"
#include "tests/support/bare_window.h"
#include "tests/support/x_display.h"  // last: the X headers define short macro names
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace vokari::ui {
namespace {

testkit::XDisplay* g_display = nullptr;

// A bare window of the main window's size.
struct BareWindow : testkit::BareWindow {
  BareWindow() : testkit::BareWindow(1180, 740) {}
};

// Our window with an application that has no engine behind it, and device lists for the
// choosers.
struct OurWindow : bench::AppWindow {
  GalleryState gallery;
  explicit OurWindow(engine::SharedCallState state = engine::SharedCallState::initial({}))
      : AppWindow(std::move(state)) {
    auto st = app.shared->lock();
    for (int i = 0; i < 4; ++i) {
      st->input_devices.push_back({"entrada" + std::to_string(i), "Micrófono " + std::to_string(i)});
      st->output_devices.push_back({"salida" + std::to_string(i), "Altavoces " + std::to_string(i)});
    }
    st->default_input_name = "Micrófono 0";
    st->default_output_name = "Altavoces 0";
  }
  void home_frame() {
    frame([&] { app_update(app, *host, *window); });
  }
  // The host's frame with nothing drawn into it.
  void empty_frame() {
    host->wait(std::chrono::milliseconds(0));
    host->prepare_fonts(window->zoom());
    window->begin_frame();
    window->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
  void gallery_frame() {
    app.hover.frame_dt = 1.0f / 60;
    covering_frame("galeria", 0, [&] { draw_widget_gallery(app.hover, gallery, 10); });
  }
};

// What a frame handed the renderer.
struct DrawFigures {
  double lists = 0, commands = 0, triangles = 0, covered_pixels = 0;
};

DrawFigures draw_figures(const ImDrawData* data) {
  DrawFigures f;
  if (data == nullptr) return f;
  const ImVec2 scale = data->FramebufferScale;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    f.lists += 1;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      f.commands += 1;
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned int k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset + k;
        const ImVec2 a = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + idx[0])].pos;
        const ImVec2 b = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + idx[1])].pos;
        const ImVec2 c = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + idx[2])].pos;
        const double area = std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
        f.triangles += 1;
        f.covered_pixels += area * scale.x * scale.y;
      }
    }
  }
  return f;
}

void BM_BareFrame(benchmark::State& state) {
  BareWindow w;
  for (auto _ : state) w.frame();
}
BENCHMARK(BM_BareFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// The empty frame of our host: the base of the screens' ratios.
void BM_EmptyFrame(benchmark::State& state) {
  OurWindow w;
  for (auto _ : state) w.empty_frame();
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_HomeFrame(benchmark::State& state) {
  OurWindow w;
  for (auto _ : state) w.home_frame();
}
BENCHMARK(BM_HomeFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// Frames of a screen whose microphone meter moves: a new peak every frame.
void meter_frames(benchmark::State& state, std::uint8_t settings_page) {
  OurWindow w;
  w.app.settings_screen.page = settings_page;
  std::uint32_t peak = 0;
  for (auto _ : state) {
    peak = (peak + 137) % 1000;
    w.app.mic_level->store(peak);
    w.home_frame();
  }
}

// The home screen, its meter moving.
void BM_HomeFrameMeterMoving(benchmark::State& state) { meter_frames(state, 255); }
BENCHMARK(BM_HomeFrameMeterMoving)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// The settings' Audio page, its meter moving.
void BM_SettingsAudioFrame(benchmark::State& state) { meter_frames(state, 0); }
BENCHMARK(BM_SettingsAudioFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// The screens' frames against the empty frame in one window, taken in turn so both see
// the same load: arg 0 the home screen, 1 home with its meter moving, 2 the settings'
// Audio page with its meter moving (counters "empty_ms", "screen_ms", "ratio").
void BM_FrameRatio(benchmark::State& state) {
  OurWindow w;
  const bool meter = state.range(0) != 0;
  w.app.settings_screen.page = state.range(0) == 2 ? 0 : 255;
  std::uint32_t peak = 0;
  double empty_ms = 0, screen_ms = 0, empty_raster = 0, screen_raster = 0;
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    const double r0 = bench::render_threads_cpu_ms();
    auto t = std::chrono::steady_clock::now();
    w.empty_frame();
    empty_ms += ms_since(t);
    const double r1 = bench::render_threads_cpu_ms();
    if (meter) {
      peak = (peak + 137) % 1000;
      w.app.mic_level->store(peak);
    }
    t = std::chrono::steady_clock::now();
    w.home_frame();
    screen_ms += ms_since(t);
    empty_raster += r1 - r0;
    screen_raster += bench::render_threads_cpu_ms() - r1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["empty_ms"] = empty_ms / n;
  state.counters["screen_ms"] = screen_ms / n;
  state.counters["ratio"] = screen_ms / empty_ms;
  state.counters["empty_raster_cpu_ms"] = empty_raster / n;
  state.counters["screen_raster_cpu_ms"] = screen_raster / n;
  const DrawFigures figures = draw_figures(ImGui::GetDrawData());
  state.counters["draw_lists"] = figures.lists;
  state.counters["draw_commands"] = figures.commands;
  state.counters["triangles"] = figures.triangles;
  state.counters["covered_kpx"] = figures.covered_pixels / 1000.0;
}
BENCHMARK(BM_FrameRatio)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<3.0>);

void BM_GalleryFrame(benchmark::State& state) {
  OurWindow w;
  for (auto _ : state) w.gallery_frame();
}
BENCHMARK(BM_GalleryFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_BareStart(benchmark::State& state) {
  for (auto _ : state) {
    BareWindow w;
    w.frame();
  }
}
BENCHMARK(BM_BareStart)->Unit(benchmark::kMillisecond)->Iterations(vokari::bench::iterations(5));

void BM_HostStart(benchmark::State& state) {
  for (auto _ : state) {
    OurWindow w;
    w.home_frame();
  }
}
BENCHMARK(BM_HostStart)->Unit(benchmark::kMillisecond)->Iterations(vokari::bench::iterations(5));

void BM_AtlasBuild(benchmark::State& state) {
  const float zoom = static_cast<float>(state.range(0)) / 100.0f;
  for (auto _ : state) {
    host::FontSet set;
    set.rebuild(zoom);
    benchmark::DoNotOptimize(set.atlas()->TexHeight);
  }
}
BENCHMARK(BM_AtlasBuild)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::default_time);

// The idle window's frames, each counted over 10 s (1 s in a smoke run) once the loop has
// settled, beside its goal ("goal_frames_per_s"; "meets_goal" 1 or 0) and the process's CPU
// per second meanwhile ("cpu_ms_per_s"):
//   /0 the home in front with a silent microphone (nothing moves: at most 2);
//   /1 the home in front while the microphone's level moves (a new peak every 10 ms: the
//      meter's own pace, at most 30);
//   /2 the home covered by another window that took the focus (the background timer: at
//      most 5);
//   /3 the home minimised under a window manager (likewise at most 5);
//   /4 the call screen with 4 tiles in front, nobody speaking (its graphs move: at most the
//      monitor's refresh, "refresh_cap"), then, for as long, the empty window drawn at the
//      same pace: its CPU per second ("empty_cpu_ms_per_s") and the call's over it
//      ("cpu_ratio").
enum class Idle : std::int64_t { Home, HomeMeter, Covered, Minimised, Call };

// The CPU time (ms) of this process so far, all its threads.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct LoopFigures {
  double frames_per_s = 0;
  double cpu_ms_per_s = 0;
};

// Runs the client's loop: `seconds` are counted once it has settled (0.5 s), then it is
// woken to end. `moving`: a new peak reaches the microphone's level every 10 ms.
LoopFigures count_idle_loop(OurWindow& w, double seconds, bool moving) {
  std::atomic<std::uint64_t> before{0}, after{0};
  std::atomic<double> cpu_before{0}, cpu_after{0};
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  const auto end =
      settled + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::thread waker([&, repaint = w.host->repaint_handle()] {
    bool counting = false;
    while (std::chrono::steady_clock::now() < end) {
      if (moving) w.app.mic_level->store(400);
      if (!counting && std::chrono::steady_clock::now() >= settled) {
        before = w.window->frames_drawn();
        cpu_before = process_cpu_ms();
        counting = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    after = w.window->frames_drawn();
    cpu_after = process_cpu_ms();
    repaint();
  });
  run_frames(*w.host, *w.window, w.app, [&] { return std::chrono::steady_clock::now() >= end; });
  waker.join();
  return {static_cast<double>(after - before) / seconds, (cpu_after - cpu_before) / seconds};
}

// The empty window drawn `per_second` times a second for `seconds`: the process's CPU per
// second.
double empty_loop_cpu_ms_per_s(OurWindow& w, double per_second, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
  const double cpu = process_cpu_ms();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto next = t0; next < end; next += step) {
    std::this_thread::sleep_until(next);
    w.empty_frame();
  }
  return (process_cpu_ms() - cpu) / seconds;
}

// Another window of the display takes the focus and covers ours, as a window put in front
// does; waits (up to 5 s) until it is shown.
Window cover_window(Display* x) {
  const Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1180, 740, 0, 0, 0);
  XMapRaised(x, cover);
  XSync(x, False);
  for (int i = 0; i < 500; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, cover, &a) && a.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSetInputFocus(x, cover, RevertToParent, CurrentTime);
  XSync(x, False);
  return cover;
}

// Minimises the window under a window manager started for it; whether the window says so
// within 30 s.
bool minimise(OurWindow& w, Display* x) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    XIconifyWindow(x, static_cast<Window>(w.window->native_window()), DefaultScreen(x));
    XSync(x, False);
    for (int i = 0; i < 10; ++i) {
      w.home_frame();
      if (w.window->minimised()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

void BM_IdleFrames(benchmark::State& state) {
  const auto what = static_cast<Idle>(state.range(0));
  const double seconds = vokari::bench::smoke_run() ? 1.0 : 10.0;
  std::optional<OurWindow> made;
  if (what == Idle::Call) {
    made.emplace(bench::in_call());
    bench::add_people(made->app, 3);
  } else {
    made.emplace();
  }
  OurWindow& w = *made;
  for (int i = 0; i < 3; ++i) w.home_frame();
  w.window->restore_and_focus();
  for (int i = 0; i < 3; ++i) w.home_frame();
  Display* x = static_cast<Display*>(w.window->native_display());
  Window cover = 0;
  if (what == Idle::Covered) {
    cover = cover_window(x);
    for (int i = 0; i < 3; ++i) w.home_frame();
  }
  if (what == Idle::Minimised) {
    if (!minimise(w, x)) state.SkipWithError("the window was not minimised");
  }
  const int cap = frame_cap_hz(w.window->refresh_rate());
  const double goal = what == Idle::Home ? 2 : what == Idle::HomeMeter ? 30 : what == Idle::Call ? cap : 5;
  for (auto _ : state) {
    const LoopFigures f = count_idle_loop(w, seconds, what == Idle::HomeMeter);
    state.counters["frames_per_s"] = f.frames_per_s;
    state.counters["goal_frames_per_s"] = goal;
    state.counters["meets_goal"] = f.frames_per_s <= goal ? 1 : 0;
    state.counters["cpu_ms_per_s"] = f.cpu_ms_per_s;
    state.counters["in_front"] = w.app.facts.in_front ? 1 : 0;
    if (what == Idle::Call) {
      const double empty = empty_loop_cpu_ms_per_s(w, std::max(f.frames_per_s, 1.0), seconds);
      state.counters["refresh_cap"] = cap;
      state.counters["empty_cpu_ms_per_s"] = empty;
      state.counters["cpu_ratio"] = empty > 0 ? f.cpu_ms_per_s / empty : 0;
    }
  }
  if (cover != 0) XDestroyWindow(x, cover);
  XSync(x, False);
  if (what == Idle::Minimised) {
    w.window->restore_and_focus();
    for (int i = 0; i < 3; ++i) w.home_frame();
  }
}
BENCHMARK(BM_IdleFrames)->DenseRange(0, 4)->Iterations(vokari::bench::iterations(1))->Unit(benchmark::kMillisecond);

#ifdef VOKARI_DEV_PATH
// The colour both programs show first at the probed point: the home screen's right half,
// which the bare probe clears its window to.
constexpr std::uint32_t kFirstFrame = 0x212225;  // (33, 34, 37)
constexpr int kProbeX = 1000, kProbeY = 400;     // in the window, which opens at (0, 0)

// Starts `argv` with the environment given and returns its process id.
pid_t start_process(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The top-level windows the window manager manages (its client list).
std::size_t managed_windows(Display* x) {
  const Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success)
    return 0;
  if (data != nullptr) XFree(data);
  return count;
}

std::uint32_t probed_colour(Display* x) {
  XImage* image = XGetImage(x, DefaultRootWindow(x), kProbeX, kProbeY, 1, 1, AllPlanes, ZPixmap);
  const std::uint32_t seen = image ? static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff) : 0;
  if (image) XDestroyImage(image);
  return seen;
}

// Milliseconds from the start of `args` until the probed point shows the first frame, or
// why it did not.
std::expected<double, std::string> time_to_first_frame(Display* x, const std::vector<std::string>& args,
                                                       const std::vector<std::pair<std::string, std::string>>& env) {
  const std::size_t windows = managed_windows(x);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = start_process(args, env);
  std::expected<double, std::string> result = std::unexpected(args[0] + " showed no first frame within 2 minutes");
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::minutes(2)) {
    if (probed_colour(x) == kFirstFrame) {
      result = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      result = std::unexpected(args[0] + " ended before its first frame, status " + std::to_string(status));
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The window is gone, for the window manager too, before the next start is timed: one it
  // still lists would have the next window placed beside it, away from the probed point.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (probed_colour(x) == kFirstFrame || managed_windows(x) > windows) {
    if (std::chrono::steady_clock::now() > gone) {
      if (result) result = std::unexpected(args[0] + "'s window stayed a minute after it ended");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return result;
}

void BM_ProcessStart(benchmark::State& state) {
  Display* x = XOpenDisplay(g_display->name().c_str());
  if (x == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vokari-arranque-" + std::to_string(getpid()));
  // Each client its own home: a start registers its own program path, which another
  // build's start would have changed.
  const auto home_env = [](const fs::path& folder) {
    fs::create_directories(folder / "datos");
    fs::create_directories(folder / "config");
    return std::vector<std::pair<std::string, std::string>>{{"HOME", folder.string()},
                                                            {"XDG_DATA_HOME", (folder / "datos").string()},
                                                            {"XDG_CONFIG_HOME", (folder / "config").string()}};
  };
  const auto env = home_env(home / "cliente");
  const auto other_env = home_env(home / "otro");
  const std::vector<std::string> client = {VOKARI_DEV_PATH};
  const std::vector<std::string> bare = {VOKARI_BARE_PROBE_PATH};
  const char* other_path = std::getenv("VOKARI_BENCH_OTHER_CLIENT");
  const std::vector<std::string> other = {other_path != nullptr ? other_path : ""};
  // A first start makes the identity and the settings: the data folder is warm after it.
  auto first = time_to_first_frame(x, client, env);
  if (first && other_path != nullptr) first = time_to_first_frame(x, other, other_env);
  if (!first) {
    state.SkipWithError(("the client showed no home screen: " + first.error()).c_str());
    XCloseDisplay(x);
    return;
  }
  double bare_ms = 0, client_ms = 0, other_ms = 0;
  for (auto _ : state) {
    const auto b = time_to_first_frame(x, bare, env);
    const auto c = time_to_first_frame(x, client, env);
    const auto o = other_path != nullptr ? time_to_first_frame(x, other, other_env) : 0.0;
    const auto failed = !b ? &b : !c ? &c : !o ? &o : nullptr;
    if (failed != nullptr) {
      state.SkipWithError(failed->error().c_str());
      break;
    }
    bare_ms += *b;
    client_ms += *c;
    other_ms += *o;
  }
  XCloseDisplay(x);
  fs::remove_all(home);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["client_ms"] = client_ms / n;
  state.counters["ratio"] = client_ms / bare_ms;
  if (other_path != nullptr) {
    state.counters["other_ms"] = other_ms / n;
    state.counters["other_ratio"] = other_ms / bare_ms;
  }
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond)->Iterations(vokari::bench::iterations(5));

#endif

}  // namespace
}  // namespace vokari::ui

int main(int argc, char** argv) {
  // With a window manager: a window is minimised only through one (BM_IdleFrames/3).
  vokari::testkit::XDisplay display(true, "1920x1080x24");
  if (!display.ok()) return 1;
  vokari::ui::g_display = &display;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
