#include "src/main/window_start.h"

#include <imgui.h>

#include <thread>
#include <utility>

#include "platform/audio/audio_system.h"
#include "platform/x11/window_helpers.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/xdnd_target.h"
#include "src/engine/engine_thread.h"
#include "src/engine/share_media.h"
#include "src/engine/signalling_client.h"
#include "src/proto/labels.h"
#include "src/ui/floating_windows.h"
#include "src/ui/host/fonts.h"
#include "src/ui/host/window_icon.h"
#include "src/ui/palette.h"
#include "src/wasapi/media_glue.h"
#include "utils/fault.h"
#include "utils/net/wss_address.h"

namespace vokari::shell {

using namespace ui;

std::unique_ptr<ui::ClientApp> start_engine(ClientStart start, EngineSetup setup, ui::host::RepaintHandle repaint) {
  auto app = std::make_unique<ui::ClientApp>();
  app->data_folder = start.data_folder;

  // 1–2. Fonts and style: the host bakes the families; the style goes into the current
  // (main window's) toolkit context.
  apply_style(ImGui::GetStyle());

  // 4–6. The command queue, the shared call record, the mixer, the level meters and the
  // share area.
  auto [sender, receiver] = rt::make_queue<engine::CallCommand>();
  const engine::PersonKey own_key = start.identity.public_key();
  app->commands = sender;
  app->shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(own_key));
  app->mixer = std::make_shared<mixer::Mixer>();
  app->mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  app->shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  app->shared_monitor = std::make_shared<engine::SharedShareArea>();
  app->tray_requests = std::make_shared<TrayRequests>();

  // 7–8. "atajos", with its own sending end (a failure leaves the program without it),
  // then "motor", on its own from there on: now, or once the first frame is on the screen.
  std::shared_ptr<engine::SignallingTls> tls;
  if (!setup.extra_ca_pem.empty()) {
    auto made = engine::SignallingTls::create(setup.extra_ca_pem);
    if (made) tls = *made;
  }
  engine::EngineInputs inputs{.identity = start.identity,
                              .server_address = start.server_address,
                              .shared = app->shared,
                              .repaint = [repaint] { repaint(); },
                              .mixer = app->mixer,
                              .mic_level = app->mic_level,
                              .shared_sound_level = app->shared_sound_level,
                              .audio_choices = setup.audio_choices,
                              .data_folder = start.data_folder,
                              .media = std::move(setup.media),
                              .signalling_tls = tls,
                              .second_link_host = {},
                              .shared_monitor = app->shared_monitor,
                              .input_injector = setup.input_injector,
                              .pointer_source = setup.pointer_source};
  if (!setup.start_motor) {
    setup.start_motor = [join_setup = std::move(setup.media_join_setup)](
                            engine::EngineInputs in,
                            rt::QueueReceiver<engine::CallCommand> commands) -> std::expected<void, std::string> {
      engine::EngineThreadOptions options;
      options.media_join_setup = join_setup;
      auto thread = engine::start_engine_thread(std::move(in), std::move(commands), std::move(options));
      if (!thread) return std::unexpected(thread.error());
      thread->detach();  // the engine runs on its own; it ends when every sender is gone
      return {};
    };
  }
  app->start_threads = [sender, requests = app->tray_requests, receiver = std::move(receiver),
                        inputs = std::move(inputs), start_tray = std::move(setup.start_tray),
                        start_motor = std::move(setup.start_motor),
                        connect_machine = std::move(setup.connect_machine)]() mutable {
    std::shared_ptr<void> tray;
    if (start_tray) tray = start_tray(sender, requests);
    if (connect_machine) connect_machine(inputs);
    if (auto started = start_motor(std::move(inputs), std::move(receiver)); !started) {
      fault_stop("hilo del motor: " + started.error());
    }
    return tray;
  };
  if (!setup.threads_after_first_frame) app->tray = std::exchange(app->start_threads, nullptr)();

  // 9–10. The key as text; the user's files.
  app->key_text = key_hex(own_key);
  app->settings = read_settings(start.data_folder);
  app->display_name = read_display_name(start.data_folder);
  app->home.link_input = start.pending_invite.value_or("");
  if (auto address = net::parse_wss_address(start.server_address))
    app->link_hosts.signalling_host = address->host_header;
  app->home.link_check =
      LinkCheck([hosts = app->link_hosts](std::string_view text) { return invite_link_parses(text, hosts); });
  app->read_clipboard =
      setup.read_clipboard ? std::move(setup.read_clipboard) : [] { return platform::read_clipboard_text(); };
  app->start_update = std::move(setup.start_update);
  app->frame_clock = std::move(setup.frame_clock);
  app->mixer->set_voice_gain(mixer::voice_gain_from_db(app->settings.voces_db));

  // 11. The stored settings go to the engine, in this order.
  const Settings& s = app->settings;
  send_command(*app, engine::command::SetVoiceLeveling{s.nivelar2});
  send_command(*app, engine::command::SetNoiseReduction{s.ruido});
  send_command(*app, engine::command::SetEchoCancel{s.eco});
  send_command(*app, engine::command::SetPushToTalk{s.ptt});
  send_command(*app, engine::command::SetShareQuality{s.calidad});
  send_command(*app, engine::command::SetHardwareEncoding{s.grafica});
  send_command(*app, engine::command::RefreshAudioSettings{});

  // 12–13. The time base, the update record and "version", which fills it.
  app->facts.started_at = std::chrono::steady_clock::now();
  app->update_state = std::make_shared<update::UpdateState>();
  if (setup.update_host) {
    // A finished update hangs up as the window's close does, then the process ends.
    app->update_threads = std::make_shared<update::UpdateThreads>(
        app->update_state, std::move(*setup.update_host), setup.update_key.value_or(proto::update_public_key()),
        [commands = app->commands] { hang_up_and_wait(commands); });
    // What the threads find shows at once, also in a window that waits for input.
    app->update_threads->on_change([repaint] { repaint(); });
    // "version" itself starts once the first frame is on the screen (app_first_frame_shown).
    // The home screen's button sets the updating flag and asks for "actualizar".
    if (!app->start_update) {
      app->start_update = [threads = std::weak_ptr(app->update_threads)](std::shared_ptr<update::UpdateState>) {
        if (auto t = threads.lock()) t->start_apply();
      };
    }
  }
  return app;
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
    const platform::OwnWindows own = platform::program_windows(hot_key_specs(), embedded);
    engine::wire_screen_share(
        in.media.share, {.display = std::nullopt, .audio = audio, .own_windows = platform::x11_own_window_finder(own)});
    in.input_injector = platform::x11_input_injector(own);
    in.pointer_source = platform::x11_pointer_source();
  };
  setup.start_tray = [embedded](rt::QueueSender<engine::CallCommand> commands, std::shared_ptr<TrayRequests> requests) {
    // The menu in the program's own face.
    return spawn_hotkey_thread(std::move(commands), std::move(requests), ui::host::font_data(ui::host::Family::Regular),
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
  close_floating_windows(app->floating);
  app_on_exit(*app);
  set_fonts(nullptr);
  // The engine and tray threads are never joined: they hold what they share, and the
  // process ends here. The update threads are asked to stop and joined with the app.
  return 0;
}

}  // namespace vokari::shell
