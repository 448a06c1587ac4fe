/*
 * Runs the main window's frame, from reading the window and the engine's published state to
 * drawing one screen and sending the commands it produced. app_update gathers the window's state,
 * frame_housekeeping refreshes app.call_view and turns both into decisions, and app_update then
 * applies those, draws through draw_main_screen and records whether animation goes on. Screens
 * append commands to a list that is sent once their drawing returns. ClientApp holds what these
 * steps share within a frame and carry to the next. app_update_floating uses the view and the
 * wanted places left by app_update, so it must run after it.
 */
#include "src/ui/app.h"

#include <imgui.h>

#include <cmath>
#include <thread>
#include <utility>

#include "platform/x11/window_helpers.h"
#include "src/mixer/mixer.h"
#include "src/ui/annotations.h"
#include "src/ui/call_screen.h"
#include "src/ui/floating_windows.h"
#include "src/ui/home.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "src/ui/settings_screen.h"
#include "src/ui/share_picker.h"

namespace vokari::ui {

namespace {

// In seconds. A frame that comes 0.2 s after the last one moves animations on by 0.05 s only, so a
// stall does not make them jump to their end.
constexpr float kMaxFrameStep = 0.05f;

void draw_settings(ClientApp& app, const std::vector<host::RawEvent>& events) {
  SettingsScreenApp screen{.hover = app.hover,
                           .record = app.settings_screen,
                           .settings = app.settings,
                           .data_folder = app.data_folder,
                           .key_text = app.key_text,
                           .mic_preview_sent = app.mic_preview_sent,
                           .mic_level = *app.mic_level};
  std::vector<engine::CallCommand> out;
  // Requests for the engine come back in `out`; those for the mixer come back in `result` and are
  // carried out here on the spot.
  const SettingsScreenResult result =
      draw_settings_screen(screen, {.frame = app.facts, .call = app.call_view->call, .events = events}, out);
  send_commands(app, out);
  // The screen reports decibels, while the mixer takes a gain, hence the conversion. Without a
  // value the current gain stays as it is.
  if (result.voices_db) app.mixer->set_voice_gain(mixer::voice_gain_from_db(*result.voices_db));
  if (result.chime) app.mixer->play_chime(true);
}

// Draws from a copy of the update state, then carries out what the screen asked for: commands, the
// chime, opening the settings, starting the update.
void draw_home(ClientApp& app, engine::CallPhase phase, const std::string& failure) {
  UpdateOffer offer;
  if (app.update_state) {
    // The lock covers only these copies and is released before the screen is drawn, so a thread
    // working on the update does not wait for the drawing.
    std::lock_guard lock(app.update_state->mutex);
    if (app.update_state->offer) offer.version = app.update_state->offer->version;
    offer.updating = app.update_state->updating;
    offer.status = app.update_state->status;
  }
  HomeScreenApp screen{.hover = app.hover,
                       .record = app.home,
                       .display_name = app.display_name,
                       .data_folder = app.data_folder,
                       .mic_preview_sent = app.mic_preview_sent,
                       .mic_level = *app.mic_level,
                       .link_hosts = app.link_hosts,
                       .read_clipboard = app.read_clipboard};
  std::vector<engine::CallCommand> out;
  const HomeScreenResult result = draw_home_screen(
      screen, {.frame = app.facts, .call = app.call_view->call, .phase = phase, .failure = failure, .update = offer},
      out);
  send_commands(app, out);
  if (result.chime) app.mixer->play_chime(true);
  // Any page but 255 counts as open. draw_main_screen has already chosen the home screen for this
  // frame, so page 0 appears on the next one.
  if (result.open_settings) app.settings_screen.page = 0;
  if (result.accept_update) {
    bool start = false;
    {
      std::lock_guard lock(app.update_state->mutex);
      // Reading the old flag and setting it happen under one lock, so of two acceptances only the
      // one that found it false starts an update.
      start = !app.update_state->updating;
      app.update_state->updating = true;
    }
    // Called after the lock is released, so start_update can take the same mutex without deadlock.
    if (start && app.start_update) app.start_update(app.update_state);
  }
}

// The floating windows' records, and this frame's view, facts and decisions.
FloatingApp floating_app(ClientApp& app) {
  return {.windows = app.floating,
          .hover = app.hover,
          .toolbar_preview = app.toolbar_preview,
          .textures = app.textures,
          .call_started_at = app.call_started_at,
          .picker_open = app.picker.open,
          .side_tab = app.side_tab,
          .notices = app.notices,
          .annotations_shown = app.annotations_shown,
          .toolbar_shown = app.toolbar_shown,
          .notices_shown = app.notices_shown};
}
// The wanted places passed here are those frame_housekeeping decided this frame, so the fallbacks
// in app_update and the windows in app_update_floating work from the same decisions.
FloatingInput floating_input(const ClientApp& app) {
  return {.view = app.call_view.get(),
          .frame = app.facts,
          .mixer = app.mixer.get(),
          .chat_seen = app.chat_seen,
          .toolbar_pos = app.toolbar_pos,
          .toolbar_wanted = app.toolbar_wanted,
          .notices_wanted = app.notices_wanted,
          .overlay_wanted = app.overlay_wanted};
}

}  // namespace

void draw_call(ClientApp& app, const std::vector<host::RawEvent>& events) {
  CallScreenApp screen{.hover = app.hover,
                       .tiles = app.tiles,
                       .side_panel = app.side_panel,
                       .top_bar = app.top_bar,
                       .side_tab = app.side_tab,
                       .chat_seen = app.chat_seen,
                       .settings_page = app.settings_screen.page,
                       .picker = app.picker,
                       .control = app.control,
                       .ink = app.ink,
                       .full_screen = app.full_screen,
                       .call_started_at = app.call_started_at,
                       .quality = app.settings.calidad,
                       .transfer_rows = app.transfer_rows,
                       .drops = app.drops,
                       .screen_textures = app.screen_textures,
                       .textures = app.textures,
                       .screen_pixels = app.screen_pixels};
  const CallScreenInput in{
      .view = app.call_view,
      .frame = app.facts,
      .events = events,
      .levels = {.mic = app.mic_level.get(), .shared_sound = app.shared_sound_level.get(), .mixer = app.mixer.get()}};
  std::vector<engine::CallCommand> out;
  const CallScreenResult result = draw_call_screen(screen, in, out);
  if (result.save_settings) save_settings(app.data_folder, app.settings);
  send_commands(app, out);
}

// The first match wins and returns: open settings, then a running call, then home. The cleanup
// after a call belongs to the home branch, so if a call ends while the settings are open, its
// textures and histories stay until home is drawn.
void draw_main_screen(ClientApp& app, engine::CallPhase phase, const std::string& failure,
                      const std::vector<host::RawEvent>& events) {
  // 1. The settings, during a call as well as outside one.
  if (app.settings_screen.page != 255) {
    draw_settings(app, events);
    return;
  }
  // 2. The call: the microphone preview only while the noise is measured.
  if (phase == engine::CallPhase::InCall) {
    // Yields a value only when the preview has to change, so no command is queued on frames where
    // it already matches.
    if (auto change = mic_preview_change(app.call_view->call.measuring, app.mic_preview_sent)) {
      send_command(app, engine::command::SetMicPreview{*change});
    }
    draw_call(app, events);
    return;
  }
  // 3. Home: whatever the call left behind goes.
  app.call_started_at.reset();
  app.picker.open = false;
  app.picker.apps_open = false;
  // The texture store is created on demand, here only if the picker has textures to release. With
  // none held, the pointer passed on below may still be null.
  if (!app.picker.textures.empty() && !app.textures) app.textures = gl_texture_store();
  release_share_picker(app.picker, app.textures.get());
  if (!app.screen_textures.empty()) {
    if (!app.textures) app.textures = gl_texture_store();
    release_departed(*app.textures, app.screen_textures, {});  // nobody is left
  }
  if (std::optional<ToolbarTexture>& held = app.floating.toolbar_texture) {
    // Texture 0 means no texture was made, so only the record is dropped. A real one is released
    // before the reset, which would lose its id.
    if (held->texture != 0) {
      if (!app.textures) app.textures = gl_texture_store();
      app.textures->release(held->texture);
    }
    held.reset();
  }
  app.tiles.level_histories.clear();
  draw_home(app, phase, failure);
}

void hang_up_and_wait(rt::QueueSender<engine::CallCommand> commands) {
  if (commands) (void)commands.send(engine::command::HangUp{});
  // Blocks the calling thread for the full 120 ms, even when there was no queue to send to.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

void app_first_frame_shown(ClientApp& app) {
  // The exchange empties start_threads before the call, so a second call of this function cannot
  // start those threads again.
  if (app.start_threads) app.tray = std::exchange(app.start_threads, nullptr)();
  if (app.update_threads) app.update_threads->start_check();
}

// Decides but does not act on the window or the mixer: app_update carries out what is returned.
// The order matters, as in_front has to be known before the events are taken and the view
// refreshed before the floating windows are decided.
FrameOutput frame_housekeeping(ClientApp& app, const FrameInput& in, float zoom) {
  FrameOutput out;
  // 1. The frame step.
  float dt = app.last_frame_animated ? static_cast<float>(in.now_seconds - app.last_frame_time) : 1.0f / 60.0f;
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // steps.
  if (!(dt >= 0)) dt = 0;
  app.hover.frame_dt = std::min(dt, kMaxFrameStep);
  // Cleared before drawing, so that at the end of app_update these fields tell what this frame
  // asked for.
  app.hover.animating = false;
  app.hover.paced.reset();
  app.hover.watched_level = nullptr;
  app.last_frame_time = in.now_seconds;
  ++app.frame;

  // 2. The dark title bar, once the first frame is on the screen: it takes a display
  // connection of its own, which the first frame need not wait for.
  if (!app.title_bar_done && app.frame > 1) {
    out.style_title_bar = true;
    app.title_bar_done = true;
  }

  // 3. Zoom from the width in unzoomed points.
  out.new_zoom = next_zoom(in.width_points, zoom);

  // 4. In front: focused and not minimised.
  app.facts.in_front = in.focused && !in.minimised;

  // 5. The tray's requests.
  if (app.tray_requests) {
    // Reads and clears the request in one atomic step, so one request acts once and one arriving
    // meanwhile is kept for the next frame.
    if (app.tray_requests->show.exchange(false)) out.restore_and_focus = true;
    if (app.tray_requests->quit.exchange(false)) out.close = true;
  }

  // 6–7. What the engine published.
  app.call_view = app.shared->view();
  const engine::SharedCallState& call = app.call_view->call;
  const engine::CallPhase phase = call.phase;
  // Sharing sound alone counts too, so the toolbar is also wanted without a shared screen.
  app.sharing = call.sharing_target.has_value() || call.shared_audio_mode != engine::SharedAudioMode::None;
  std::vector<engine::UiEvent> events = app.shared->take_ui_events();
  const std::size_t knocking = call.knocking.size();
  const std::size_t people = call.participants.size();

  // 8–9. Cards, one chime, one flash.
  const EventOutcome outcome =
      take_events(std::move(events), app.facts.in_front, app.settings, in.now, app.notices, app.notice_seq);
  out.chime = outcome.chime;
  out.flash = outcome.flash;

  // 10–11. Expiry, and no cards while in front.
  expire_cards(app.notices, in.now);
  // Comes after the events are taken, so cards they just added go as well, while their chime and
  // flash are already in `out`.
  if (app.facts.in_front) app.notices.clear();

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
      const engine::ShareArea area = app.shared_monitor ? app.shared_monitor->get() : engine::ShareArea{};
      if (call.sharing_target && !strokes_over(call, call.own_key).empty() && area.width >= 1) {
        // The area is in pixels and the overlay in points: at a scale of 1.5, a left edge of 1920
        // becomes 1280. A scale of 0 or less falls back to 1, which avoids dividing by zero.
        const float k = in.pixels_per_point > 0 ? in.pixels_per_point : 1.0f;
        app.overlay_wanted = OverlayPlace{.x = static_cast<float>(area.left) / k,
                                          .y = static_cast<float>(area.top) / k,
                                          .width = static_cast<float>(area.width) / k,
                                          .height = static_cast<float>(area.height) / k};
      }
    }
    if (!app.overlay_wanted) app.annotations_shown = false;
    if (app.sharing && !app.facts.in_front) {
      const ToolbarPlace place = toolbar_place(people, app.toolbar_preview, in.monitor_width);
      // Only an empty position is filled, so one already held survives when the number of people
      // changes the computed place.
      if (!app.toolbar_pos) app.toolbar_pos = std::pair{place.first_x, place.first_y};
      app.toolbar_wanted = place;
    } else {
      app.toolbar_shown = false;
    }
    if (!app.facts.in_front) {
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
  app.facts.now = in.now;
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
    // Has to follow frame_housekeeping, which clears this flag.
    app.hover.animating = true;  // the next frame lays out at the new zoom
  }
  if (out.restore_and_focus) window.restore_and_focus();
  if (out.close) window.request_close();
  if (out.chime != Chime::None) app.mixer->play_chime(out.chime == Chime::Rising);
  const platform::NativeWindow handle{window.native_window()};
  if (out.style_title_bar) platform::style_title_bar(handle);
  if (out.flash) platform::flash_taskbar(handle);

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
  {
    // Built after the main screen is drawn, so it reflects changes made there, such as the picker
    // closed by the home branch.
    FloatingApp floating = floating_app(app);
    std::vector<engine::CallCommand> commands;
    draw_floating_fallbacks(floating, floating_input(app), window, commands);
    send_commands(app, commands);
  }
  // Full screen as the call screen wants it.
  if (app.full_screen != app.full_screen_shown) {
    // Called only when the wish differs from what was last applied, not on every frame.
    platform::set_full_screen(handle, app.full_screen);
    app.full_screen_shown = app.full_screen;
  }
  // When false, the next step is 1/60 s instead of the time elapsed: after 10 s idle, an animation
  // starts with about 0.017 s, not the 0.05 s cap.
  app.last_frame_animated = app.hover.animating || app.hover.paced.has_value();
}

void app_update_floating(ClientApp& app, host::Host& host, host::HostWindow& main) {
  FloatingApp floating = floating_app(app);
  std::vector<engine::CallCommand> out;
  update_floating_windows(floating, floating_input(app), host, main, out);
  send_commands(app, out);
}

void app_on_exit(ClientApp& app) { hang_up_and_wait(app.commands); }

// Gives false without an update_threads object, as when the offer is not accepted.
bool accept_update_offer(ClientApp& app) { return app.update_threads && app.update_threads->accept_offer(); }

}  // namespace vokari::ui
