#pragma once
// The client's window in this process with the engine's place taken by the test: the host,
// the main window "Vokari", the application object and the frame loop of the program run
// on a thread of their own; the test writes the call record, reads the commands the window
// sends, and runs code on the window's thread between frames. Everything else (frames, the
// floating windows, the X side) is the program's own.

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "src/main/window_start.h"
#include "src/ui/app.h"
#include "src/ui/floating_windows.h"
#include "src/ui/host/window_host.h"
#include "tests/support/run_folder.h"
#include "tests/support/wait_limit.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/display.h"

namespace vokari::ui::testkit {

class FloatingRig {
 public:
  // `frames`: the frame loop to run (none: the program's `run_frames`).
  using Loop = std::function<void(host::Host&, host::HostWindow&, ClientApp&, const std::function<bool()>&)>;
  explicit FloatingRig(Loop loop = {}) {
    // The benchmarks use this rig too: a folder of the run's, not of a test.
    static std::atomic<int> made{0};
    home_ = vokari::testkit::RunFolder::path() / ("flotantes-" + std::to_string(++made));
    std::filesystem::create_directories(home_);
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread(
        [this, loop = std::move(loop), started = std::move(started)]() mutable { run(std::move(loop), started); });
    // The window's start waits on the X server (the GL context, the window manager).
    ok_ = vokari::testkit::get_within(ready, kLimit, "the program's window opening on its thread");
  }
  ~FloatingRig() {
    stop_ = true;
    if (thread_.joinable()) {
      vokari::testkit::WaitLimit limit("the window thread's end (its last frame, its windows closing)", kLimit);
      thread_.join();
    }
    std::filesystem::remove_all(home_);
  }
  FloatingRig(const FloatingRig&) = delete;
  FloatingRig& operator=(const FloatingRig&) = delete;

  bool ok() const { return ok_; }
  engine::SharedCall& shared() { return *shared_; }
  engine::SharedShareArea& share_area() { return *area_; }
  // The main window: only inside `on_window`.
  host::HostWindow& main_window() { return *main_; }

  // Runs `f` on the window's thread between two frames and returns its result.
  template <class F>
  auto on_window(F f) -> decltype(f(std::declval<ClientApp&>(), std::declval<host::Host&>())) {
    using R = decltype(f(std::declval<ClientApp&>(), std::declval<host::Host&>()));
    auto task = std::make_shared<std::packaged_task<R(ClientApp&, host::Host&)>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task](ClientApp& a, host::Host& h) { (*task)(a, h); });
    }
    repaint_();  // a window in front waits for input otherwise
    return vokari::testkit::get_within(result, kLimit, "a task run on the window's thread between two frames");
  }

  // The commands the window sent since the last call.
  std::vector<engine::CallCommand> take_commands() {
    std::vector<engine::CallCommand> out;
    std::lock_guard lock(mutex_);
    for (;;) {
      auto item = receiver_.try_take();
      if (!item || !*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }

 private:
  void run(Loop loop, std::promise<bool>& started) {
    auto made = host::Host::create();
    if (!made) return started.set_value(false);
    std::unique_ptr<host::Host> host = std::move(*made);
    auto opened = host->open_window({.title = "Vokari", .width = 1180, .height = 740, .position = std::pair{40, 200}});
    if (!opened) return started.set_value(false);
    std::unique_ptr<host::HostWindow> window = std::move(*opened);
    main_ = window.get();
    AtlasFonts fonts(host->fonts());
    set_fonts(&fonts);
    ImGui::SetCurrentContext(window->context());
    shell::EngineSetup setup;
    setup.start_motor = [this](engine::EngineInputs in,
                               rt::QueueReceiver<engine::CallCommand> commands) -> std::expected<void, std::string> {
      shared_ = in.shared;
      area_ = in.shared_monitor;
      receiver_ = std::move(commands);
      return {};
    };
    proto::Key32 seed{};
    seed[0] = 7;
    std::unique_ptr<ClientApp> app = shell::start_engine({.identity = proto::identity_from_seed(seed),
                                                          .server_address = "wss://localhost:1/ws",
                                                          .pending_invite = {},
                                                          .data_folder = home_},
                                                         std::move(setup), host->repaint_handle());
    repaint_ = host->repaint_handle();
    started.set_value(true);
    auto stop = [&] {
      std::deque<std::function<void(ClientApp&, host::Host&)>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t(*app, *host);
      return stop_.load();
    };
    if (loop) {
      loop(*host, *window, *app, stop);
    } else {
      run_frames(*host, *window, *app, stop);
    }
    close_floating_windows(app->floating);
    app.reset();
    set_fonts(nullptr);
  }

  // Generous for a loaded machine: each of these takes well under a second when quiet.
  static constexpr std::chrono::seconds kLimit{120};

  std::filesystem::path home_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mutex_;
  std::deque<std::function<void(ClientApp&, host::Host&)>> tasks_;
  std::shared_ptr<engine::SharedCall> shared_;
  std::shared_ptr<engine::SharedShareArea> area_;
  rt::QueueReceiver<engine::CallCommand> receiver_;
  host::RepaintHandle repaint_;
  host::HostWindow* main_ = nullptr;
};

// A plain window of one colour covering the screen, which takes the focus from the main
// window (the program is then in the background) and reports the clicks that reach it.
class CoverWindow {
 public:
  CoverWindow(vokari::testkit::DisplayRig& rig, vokari::testkit::Pixel colour) : rig_(rig) {
    const auto limit = vokari::testkit::x_round_trip("the cover window's opening");
    d_ = XOpenDisplay(rig.name().c_str());
    const unsigned long pixel = static_cast<unsigned long>(colour.r) << 16 | colour.g << 8 | colour.b;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, pixel, pixel);
    XStoreName(d_, w_, "tapa");
    XSelectInput(d_, w_, ButtonPressMask);
    XMapWindow(d_, w_);
    XSync(d_, False);
  }
  ~CoverWindow() {
    const auto limit = vokari::testkit::x_round_trip("the cover window's closing");
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  Window id() const { return w_; }
  // Whether the window is viewable (the window manager has mapped it) and then took the focus.
  bool take_focus() {
    const bool viewable = vokari::testkit::wait_until(
        [&] {
          const auto limit = vokari::testkit::x_round_trip("the cover window's attributes");
          XWindowAttributes a{};
          XGetWindowAttributes(d_, w_, &a);
          return a.map_state == IsViewable;
        },
        std::chrono::seconds(60));
    return viewable && rig_.focus(w_);
  }
  // Whether a button press reached the window since the last call.
  bool clicked() {
    const auto limit = vokari::testkit::x_round_trip("the cover window's events");
    XSync(d_, False);
    XEvent e;
    bool any = false;
    while (XCheckWindowEvent(d_, w_, ButtonPressMask, &e)) any = true;
    return any;
  }

 private:
  vokari::testkit::DisplayRig& rig_;
  Display* d_ = nullptr;
  Window w_ = 0;
};

}  // namespace vokari::ui::testkit
