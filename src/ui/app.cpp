#include "src/ui/app.h"

#include <imgui.h>

#include <cmath>
#include <thread>
#include <utility>

#include "platform/x11/window_helpers.h"
#include "src/engine/engine_thread.h"
#include "src/engine/peer_messages.h"
#include "src/engine/signalling_client.h"
#include "src/proto/labels.h"
#include "src/ui/annotations.h"
#include "src/ui/home.h"
#include "src/ui/palette.h"
#include "utils/fault.h"
#include "utils/net/wss_address.h"

namespace vokari::ui {

namespace {

constexpr float kMaxFrameStep = 0.05f;

// "HangUp", then 120 ms for the engine to leave the room; dropped when the engine has gone.
void hang_up_and_wait(rt::QueueSender<engine::CallCommand> commands) {
  if (commands) (void)commands.send(engine::command::HangUp{});
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

}  // namespace

std::string key_hex(const engine::PersonKey& key) { return engine::identity_of(key); }

void send_command(ClientApp& app, engine::CallCommand command) {
  // A send to an engine that has gone is dropped by the queue itself.
  if (app.commands) (void)app.commands.send(std::move(command));
}

std::unique_ptr<ClientApp> start_engine(ClientStart start, EngineSetup setup, host::RepaintHandle repaint) {
  auto app = std::make_unique<ClientApp>();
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
  app->tray_requests = std::make_shared<shell::TrayRequests>();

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
    std::unique_ptr<shell::TrayThread> tray;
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
  app->link_input = start.pending_invite.value_or("");
  if (auto address = net::parse_wss_address(start.server_address))
    app->link_hosts.signalling_host = address->host_header;
  app->link_check =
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
  app->started_at = std::chrono::steady_clock::now();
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

void app_first_frame_shown(ClientApp& app) {
  if (app.start_threads) app.tray = std::exchange(app.start_threads, nullptr)();
  if (app.update_threads) app.update_threads->start_check();
}

FrameOutput frame_housekeeping(ClientApp& app, const FrameInput& in, float zoom) {
  FrameOutput out;
  // 1. The frame step.
  float dt = app.last_frame_animated ? static_cast<float>(in.now_seconds - app.last_frame_time) : 1.0f / 60.0f;
  if (!(dt >= 0)) dt = 0;
  app.hover.frame_dt = std::min(dt, kMaxFrameStep);
  app.hover.animating = false;
  app.hover.paced.reset();
  app.hover.watched_level = nullptr;
  app.last_frame_time = in.now_seconds;
  ++app.frame;

  // 2. The dark title bar, once the first frame is on the screen: finding the window
  // takes a display connection of its own, which the first frame need not wait for.
  if (!app.title_bar_done && app.frame > 1) {
    platform::style_title_bar(std::string(kMainTitle));
    app.title_bar_done = true;
  }

  // 3. Zoom from the width in unzoomed points.
  out.new_zoom = next_zoom(in.width_points, zoom);

  // 4. In front: focused and not minimised.
  app.in_front = in.focused && !in.minimised;

  // 5. The tray's requests.
  if (app.tray_requests) {
    if (app.tray_requests->show.exchange(false)) out.restore_and_focus = true;
    if (app.tray_requests->quit.exchange(false)) out.close = true;
  }

  // 6–7. What the engine published.
  app.call_view = app.shared->view();
  const engine::SharedCallState& call = app.call_view->call;
  const engine::CallPhase phase = call.phase;
  app.sharing = call.sharing_target.has_value() || call.shared_audio_mode != engine::SharedAudioMode::None;
  std::vector<engine::UiEvent> events = app.shared->take_ui_events();
  const std::size_t knocking = call.knocking.size();
  const std::size_t people = call.participants.size();

  // 8–9. Cards, one chime, one flash.
  const EventOutcome outcome =
      take_events(std::move(events), app.in_front, app.settings, in.now, app.notices, app.notice_seq);
  out.chime = outcome.chime;
  out.flash = outcome.flash;

  // 10–11. Expiry, and no cards while in front.
  expire_cards(app.notices, in.now);
  if (app.in_front) app.notices.clear();

  // 13. The floating windows' decisions.
  app.toolbar_wanted.reset();
  app.notices_wanted.reset();
  app.overlay_wanted.reset();
  if (phase != engine::CallPhase::InCall) {
    app.notices.clear();
    app.annotations_shown = app.toolbar_shown = app.notices_shown = false;
  } else {
    // a. The ink over the user's own shared screen, over the shared picture's rectangle.
    {
      auto st = app.shared->read();
      const engine::ShareArea area = app.shared_monitor ? app.shared_monitor->get() : engine::ShareArea{};
      const auto own = st->annotations.find(st->own_key);
      if (st->sharing_target && own != st->annotations.end() && !own->second.empty() && area.width >= 1) {
        const float k = in.pixels_per_point > 0 ? in.pixels_per_point : 1.0f;
        app.overlay_wanted = OverlayPlace{.x = static_cast<float>(area.left) / k,
                                          .y = static_cast<float>(area.top) / k,
                                          .width = static_cast<float>(area.width) / k,
                                          .height = static_cast<float>(area.height) / k};
        // Copied only when changed, and then only what is new.
        const std::uint64_t version = strokes_version(own->second);
        if (version != app.overlay_version) {
          (void)follow_strokes(app.overlay_strokes, own->second);
          app.overlay_version = version;
        }
      }
    }
    if (!app.overlay_wanted) app.annotations_shown = false;
    if (app.sharing && !app.in_front) {
      const ToolbarPlace place = toolbar_place(people, app.toolbar_preview, in.monitor_width);
      if (!app.toolbar_pos) app.toolbar_pos = std::pair{place.first_x, place.first_y};
      app.toolbar_wanted = place;
    } else {
      app.toolbar_shown = false;
    }
    if (!app.in_front) {
      app.notices_wanted = notices_place(app.notices, knocking, in.monitor_width, in.monitor_height);
      if (!app.notices_wanted) app.notices_shown = false;
    } else {
      app.notices_shown = false;
    }
  }
  return out;
}

void app_update(ClientApp& app, host::Host& host, host::HostWindow& window) {
  FrameInput in;
  in.now_seconds = host.time();
  in.now = app.frame_clock ? app.frame_clock() : std::chrono::steady_clock::now();
  app.now = in.now;
  in.width_points = window.inner_width_points().value_or(1180.0f);
  in.focused = window.focused();
  in.minimised = window.minimised();
  in.pixels_per_point = window.content_scale();
  if (auto m = window.monitor_size()) {
    in.monitor_width = static_cast<float>(m->first);
    in.monitor_height = static_cast<float>(m->second);
  }
  const FrameOutput out = frame_housekeeping(app, in, window.zoom());
  if (out.new_zoom) {
    window.set_zoom(*out.new_zoom);
    app.hover.animating = true;  // the next frame lays out at the new zoom
  }
  if (out.restore_and_focus) window.restore_and_focus();
  if (out.close) window.request_close();
  if (out.chime != Chime::None) app.mixer->play_chime(out.chime == Chime::Rising);
  if (out.flash) platform::flash_taskbar(std::string(kMainTitle));

  // Files hovering or dropped since the last frame (the call screen offers them).
  app.drops = app.drop_target ? app.drop_target->take() : platform::x11::XdndTarget::Report{};

  // 12. The central area.
  const engine::SharedCallState& call = app.call_view->call;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBackground);  // the clear colour is the panel
  draw_main_screen(app, call.phase, call.failure_text, window.events());
  ImGui::End();
  // The floating windows that could not be opened, inside the main window.
  draw_floating_fallbacks(app, window);
  app.last_frame_animated = app.hover.animating || app.hover.paced.has_value();
}

void app_on_exit(ClientApp& app) { hang_up_and_wait(app.commands); }

bool accept_update_offer(ClientApp& app) { return app.update_threads && app.update_threads->accept_offer(); }

}  // namespace vokari::ui
