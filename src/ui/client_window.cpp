#include <imgui.h>

#include <functional>

#include "platform/audio/audio_system.h"
#include "platform/x11/x11_input.h"
#include "src/engine/share_media.h"
#include "src/ui/app.h"
#include "src/ui/host/fonts.h"
#include "src/ui/palette.h"
#include "src/wasapi/media_glue.h"
#include "utils/fault.h"

namespace vokari::ui {

void run_frames(host::Host& host, host::HostWindow& window, ClientApp& app, const std::function<bool()>& stop,
                const std::function<void()>& after_first_frame) {
  using Clock = std::chrono::steady_clock;
  FrameWait next{.wait = std::chrono::milliseconds(0)};
  bool first = true;
  int owed = 2;  // frames owed to the last input: the toolkit settles a frame after it
  const std::atomic<std::uint32_t>* watched = nullptr;
  std::optional<Clock::time_point> last_frame;
  while (!stop()) {
    host.wait(next.wait);
    if (window.close_requested()) break;
    if (window.woken() || floating_woken(app) || host.take_repaint_request()) owed = 2;
    // A timed wait (background pacing, an animation) ends in a frame; waiting for input
    // ends in one only when something came, and looking at a resting level only when it
    // moved.
    if (owed == 0 && !next.wait) continue;
    if (owed == 0 && next.only_to_look && watched && watched->load(std::memory_order_relaxed) == 0) continue;
    // Never faster than the monitor shows frames: what comes meanwhile waits its turn
    // (the toolkit takes queued input a change a frame, so none of it is lost).
    if (last_frame) {
      const auto rest = frame_cap_wait(window.refresh_rate(), Clock::now() - *last_frame);
      if (rest.count() > 0) {
        next = {.wait = rest};
        continue;
      }
    }
    last_frame = Clock::now();
    host.prepare_fonts(window.zoom());
    window.begin_frame();
    app_update(app, host, window);
    window.end_frame(kClearRed, kClearGreen, kClearBlue);
    if (first) {
      first = false;
      app_first_frame_shown(app);
      if (after_first_frame) after_first_frame();
    }
    // The floating windows after the main window: each is a window (and a frame) of its own.
    update_floating_windows(app, host, window);
    if (owed > 0) --owed;
    watched = app.hover.watched_level;
    next = plan_frame_wait({.in_front = app.in_front,
                            .animating = app.hover.animating,
                            .sharing = app.sharing,
                            .owed = owed > 0,
                            .paced = app.hover.paced,
                            .watching = watched != nullptr});
  }
}

EngineSetup client_engine_setup(const std::filesystem::path& data_folder) {
  EngineSetup setup;
  setup.audio_choices = std::make_shared<wasapi::AudioChoices>();
  // The window shows first; the threads and their links to the machine follow.
  setup.threads_after_first_frame = true;
  // The tray's icon lives in another program's notification area: the tray lists it here,
  // and screen shares black it out like the program's windows.
  auto embedded = std::make_shared<platform::EmbeddedWindows>();
  setup.connect_machine = [data_folder, choices = setup.audio_choices, embedded](engine::EngineInputs& in) {
    const auto audio = platform::audio::pulse_audio_system();
    in.media = engine::device_engine_media(
        audio, choices, data_folder,
        [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
          return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
        },
        wasapi::media_processor_factory());
    // Sharing, remote control and the sharer's pointer on the display the window is on.
    // What injected input never reaches, and what a screen share blacks out: the
    // program's own windows (and its hot keys).
    const platform::OwnWindows own = platform::program_windows(shell::hot_key_specs(), embedded);
    engine::wire_screen_share(
        in.media.share, {.display = std::nullopt, .audio = audio, .own_windows = platform::x11_own_window_finder(own)});
    in.input_injector = platform::x11_input_injector(own);
    in.pointer_source = platform::x11_pointer_source();
  };
  setup.start_tray = [embedded](rt::QueueSender<engine::CallCommand> commands,
                                std::shared_ptr<shell::TrayRequests> requests) {
    // The menu in the program's own face.
    return shell::spawn_hotkey_thread(std::move(commands), std::move(requests), host::font_data(host::Family::Regular),
                                      embedded);
  };
  setup.update_host = update::download_host();
  return setup;
}

int run_client_window(ClientStart start, EngineSetup setup) {
  auto made = host::Host::create();
  if (!made) fault_stop(made.error());
  std::unique_ptr<host::Host> host = std::move(*made);
  auto opened = host->open_window(
      {.title = std::string(kMainTitle), .width = 1180, .height = 740, .min_width = 860, .min_height = 560});
  if (!opened) fault_stop(opened.error());
  std::unique_ptr<host::HostWindow> window = std::move(*opened);

  AtlasFonts fonts(host->fonts());
  set_fonts(&fonts);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(window->context());
  // The toolkit's own memory (window state) lives in the data folder, never in the
  // working directory.
  std::error_code ec;
  if (std::filesystem::is_directory(start.data_folder, ec)) {
    window->set_memory_file((start.data_folder / "ventanas.ini").string());
  }
  std::unique_ptr<ClientApp> app = start_engine(std::move(start), std::move(setup), host->repaint_handle());
  ImGui::SetCurrentContext(previous);

  // Once the first frame shows: the program's icon (decoding it and sending its quarter
  // megabyte to the display would delay that frame, which does not show it), and files
  // dragged from other programs, the window's hover and drops through a target of our
  // own with its own connection to the display (without it files can still not be
  // dropped, and the call goes on).
  const auto after_first_frame = [&] {
    window->set_icon(host::program_icon());
    if (auto target =
            platform::x11::XdndTarget::create(std::nullopt, window->native_window(), host->repaint_handle())) {
      app->drop_target = std::move(*target);
    }
  };
  run_frames(
      *host, *window, *app, [] { return false; }, after_first_frame);
  close_floating_windows(*app);
  app_on_exit(*app);
  set_fonts(nullptr);
  // The engine and tray threads are never joined: they hold what they share, and the
  // process ends here. The update threads are asked to stop and joined with the app.
  return 0;
}

}  // namespace vokari::ui
