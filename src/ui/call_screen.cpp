/*
 * Builds one frame of the call: it takes a snapshot, settles whose screen is shown, advances the
 * animations, lays out the regions and draws each part into its own. State that outlives the frame
 * sits in the window's fields, which are lent by reference to the parts, while commands collect in
 * one list. The order matters: the selection drives the animations, the animations drive the
 * regions, and the banners must be drawn before the stage's top is known. Keys and double clicks
 * come last, once the parts have handled their own input.
 */
#include "src/ui/call_screen.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <span>

#include "src/ui/call_bars.h"
#include "src/ui/call_overlays.h"
#include "src/ui/remote_view.h"
#include "src/ui/share_picker.h"
#include "src/ui/side_panel.h"
#include "src/ui/tiles.h"

namespace vokari::ui {

namespace {

// Looks at this frame's events, not at the key's state, so a key pressed and released within one
// frame still counts, and a held one counts once.
bool key_pressed(std::span<const host::RawEvent> events, int key) {
  // A held key's repeats are not new presses.
  return std::any_of(events.begin(), events.end(), [key](const host::RawEvent& e) {
    return e.kind == host::RawEvent::Kind::Key && e.key == key && e.pressed && !e.repeat;
  });
}

bool any_grant(const std::array<std::uint8_t, 4>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; });
}

}  // namespace

CallSnapshot take_call_snapshot(std::shared_ptr<const engine::CallView> view) { return CallSnapshot(std::move(view)); }

// Splits the window by two animation values: `l` is how far the side panel is out, `e` how far the
// stage has turned from tiles to a remote screen. For a window 700 high with e = 0.5 and no
// banners, the top bar takes 24 and the bottom bar 57; the stage runs from 24 to 643, and view and
// tiles get 309.5 each. At e = 0 the view is empty, at e = 1 the tiles are.
CallRegions call_regions(Rect R, float l, float e, std::optional<float> banners_bottom) {
  CallRegions g;
  const float s = kSidePanelWidth * l;
  g.xr = R.right - s;
  g.top_bar = 48.0f * (1.0f - e);
  g.bottom_bar = 68.0f - 22.0f * e;
  g.bottom = {R.left, R.bottom - g.bottom_bar, g.xr, R.bottom};
  g.work = {R.left, R.top + g.top_bar, g.xr, R.bottom - g.bottom_bar};
  const float ys = banners_bottom.value_or(g.work.top);
  g.stage = {R.left, ys, g.xr, R.bottom - g.bottom_bar};
  const float hv = (R.bottom - g.bottom_bar - ys) * e;
  g.view = {R.left, ys, g.xr, ys + hv};
  g.tiles = {R.left, ys + hv, g.xr, R.bottom - g.bottom_bar};
  // Keeps its full width while sliding: just the left edge moves, and the rest lies beyond the
  // window's right side.
  g.side = {g.xr, R.top, g.xr + kSidePanelWidth, R.bottom};
  return g;
}

// Needs a current ImGui window and a view that is not null. Settings to be saved are reported
// through the result; everything else goes into the window's fields or `out`.
CallScreenResult draw_call_screen(CallScreenApp& app, const CallScreenInput& in,
                                  std::vector<engine::CallCommand>& out) {
  CallScreenResult result;
  const std::span<const host::RawEvent> events = in.events;
  const ImGuiIO& io = ImGui::GetIO();
  const Rect R{0, 0, io.DisplaySize.x, io.DisplaySize.y};
  const float dt = app.hover.frame_dt;

  // 1. The snapshot and the timer.
  CallSnapshot call = take_call_snapshot(in.view);
  const Instant now = in.frame.now;
  // An empty start marks a call's first frame; "Colgar" in the bottom bar clears it again. The
  // chat layout is reset here so that nothing measured for an earlier call is reused.
  if (!app.call_started_at) {
    app.call_started_at = now;
    app.side_panel.chat_layout = {};
  }
  // A clock reading before the start would give a negative count, which turns into a huge number
  // once unsigned, hence the floor of zero.
  const auto seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *app.call_started_at).count()));

  // People who left take their screen textures with them.
  if (!app.screen_textures.empty()) {
    // The store is created when textures first call for it, here or at the picker below, and then
    // kept.
    if (!app.textures) app.textures = gl_texture_store();
    release_departed(*app.textures, app.screen_textures, call.participants);
  }

  // 2. The selected remote screen.
  for (std::size_t i = 0; i < call.participants.size(); ++i) {
    // Being selected is not enough: someone who stops sharing no longer counts, and the stage
    // falls back to the tiles. The first match wins.
    if (call.participants[i].selected && call.participants[i].shares_screen) {
      call.selected = i;
      break;
    }
  }
  // Done before any drawing, so control never outlasts the screen it was meant for.
  if (!call.selected) end_control(app.control, out);

  // 3. Animations.
  const float l = hover_animation(app.hover, widget_id("lado", {}), app.side_tab != 0 ? 1.0f : 0.0f, 16.0f);
  // Eases towards its target over several frames, so after the selection ends the view region is
  // still there for a while, shrinking.
  const float e = hover_animation(app.hover, widget_id("escenario", {}), call.selected ? 1.0f : 0.0f, 10.0f);
  const float p = hover_animation(app.hover, widget_id("panel", {}), app.picker.open ? 1.0f : 0.0f, 13.0f);

  // 4. Levels.
  sample_levels(app.tiles, in.levels, call, dt);

  // 5. Regions (the banners between the top bar and the stage), then the stage, the
  // picker's panel, the bars and the side panel.
  const CallRegions above = call_regions(R, l, e);
  CallBannersApp banners{.hover = app.hover, .transfer_rows = app.transfer_rows, .drops = app.drops};
  const float banners_bottom =
      draw_call_banners(banners, {.call = &call, .work = above.work, .now = std::chrono::steady_clock::now()}, out);
  // The second pass differs from the first only in where the stage starts. The bars, work area and
  // side panel come out the same, so what the banners were laid out against still holds.
  const CallRegions g = call_regions(R, l, e, banners_bottom);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const engine::ParticipantRow* selected = call.selected_row();
  if (g.view.height() > 2) {
    if (selected) {
      RemoteViewApp view{.store = app.textures, .textures = app.screen_textures, .pixels = app.screen_pixels};
      // Overlays need the painted rectangle. Without a picture they are skipped, and so is the pen
      // and remote control handling that goes with them.
      if (const RemoteViewResult shown = draw_remote_view(view, *selected, g.view, io.DisplayFramebufferScale.x);
          shown.image) {
        // Over the picture: ink, the sharer's pointer, then the pen or remote control.
        ImageOverlaysApp overlays{.hover = app.hover, .ink = app.ink, .control = app.control};
        // ImGui puts the mouse at -FLT_MAX when it has no position; comparing with half of that
        // tells this apart from real coordinates, and no pointer is passed on.
        const ImageOverlaysInput over{
            .call = &in.view->call,
            .shown = selected,
            .image = *shown.image,
            .events = events,
            .pointer = io.MousePos.x > -FLT_MAX / 2 ? std::optional<ImVec2>(io.MousePos) : std::nullopt,
            .modifiers = {.alt = io.KeyAlt, .ctrl = io.KeyCtrl, .shift = io.KeyShift, .super = io.KeySuper},
            .focused = in.frame.in_front,
            .now = std::chrono::steady_clock::now()};
        draw_image_overlays(overlays, over, out);
      }
    } else {
      // No row is left to draw while the view is still closing after a screen went away, so the
      // shrinking area is filled with black.
      host::fill_opaque(painter, g.view.left, g.view.top, g.view.right, g.view.bottom, 0, 0, 0);
    }
  }
  // Taking back the last grant ends control in this same frame. Pen mode is exempt, as it goes on
  // without a grant.
  if (selected && !app.control.pen_mode && !any_grant(selected->granted_to_me)) end_control(app.control, out);
  if (g.tiles.height() > 4) {
    TilesApp tiles{.hover = app.hover, .record = app.tiles};
    draw_tiles(tiles, call, g.tiles, out);
  }
  if (p > 0.004f) {
    const float hs = g.stage.height();
    // The panel slides up from the stage's lower edge: with a stage 600 high and p = 0.25 it
    // starts 450 down. Its layout keeps the full height and runs past the bottom, so the contents
    // move without being squeezed, while the background stops at the stage's edge.
    const float top = g.stage.top + (1.0f - p) * hs;
    if (!app.textures) app.textures = gl_texture_store();
    // The callback holds a reference to the local `result`, so it must not be kept beyond this
    // call.
    PickerApp picker{.store = app.hover,
                     .picker = app.picker,
                     .call = call.view->call,
                     .textures = app.textures.get(),
                     .quality = app.quality,
                     .save_settings = [&result] { result.save_settings = true; }};
    draw_share_picker_panel(picker,
                            {.layout = {g.stage.left, top, g.stage.right, top + hs},
                             .background = {g.stage.left, top, g.stage.right, g.stage.bottom},
                             .progress = p,
                             .sources = call.share_sources,
                             .apps = call.audio_apps,
                             .frame_dt = dt},
                            out);
  } else if (!app.picker.open) {
    // Reached once the picker is closed and has slid out; until then its thumbnails are still
    // drawn. The store can be null here only when there are no picker textures to free.
    if (!app.picker.textures.empty() && !app.textures) app.textures = gl_texture_store();
    release_share_picker(app.picker, app.textures.get());
  }
  if (g.top_bar > 4) {
    TopBarApp bar{.store = app.hover, .record = app.top_bar, .side_tab = app.side_tab, .chat_seen = app.chat_seen};
    const TopBarResult top = draw_top_bar(
        bar, call, {.frame = in.frame, .x0 = R.left, .y0 = R.top, .xr = g.xr, .height = g.top_bar, .seconds = seconds},
        out);
    if (top.open_settings) app.settings_page = 0;
  }
  {
    ControlBarApp bar{.store = app.hover,
                      .side_tab = app.side_tab,
                      .chat_seen = app.chat_seen,
                      .settings_page = app.settings_page,
                      .picker = app.picker,
                      .control = app.control,
                      .full_screen = app.full_screen,
                      .call_started_at = app.call_started_at};
    // "Colgar" in here may clear the start time, the picker and the side tab. The timer value and
    // animation steps were read earlier, so this frame still finishes with consistent values.
    draw_bottom_bar(bar, call, g.bottom, e, out);
  }
  // Depends on the animation and not on the tab, so the panel is still drawn while it slides out,
  // with `side_tab` already 0.
  if (l > 0.01f) {
    SidePanelApp panel{.hover = app.hover, .record = app.side_panel, .tab = app.side_tab, .chat_seen = app.chat_seen};
    draw_side_panel(panel, call, g.side, out);
  }
  if (app.drops.hovering) draw_drop_outline(g.stage);

  // Keys and full screen.
  const bool escape = key_pressed(events, GLFW_KEY_ESCAPE);
  if (app.picker.open && escape) {
    app.picker.open = false;
    app.picker.apps_open = false;
    out.emplace_back(engine::command::SetPickerOpen{false});
  }
  // During remote control these keys leave full screen alone, since the same events go to the
  // control code.
  if (!app.control.controlling && selected) {
    if (key_pressed(events, GLFW_KEY_F11)) app.full_screen = !app.full_screen;
    if (app.full_screen && escape) app.full_screen = false;
  }
  // ImGui keeps the click count until the next press, so a release with a count of 2 ends a double
  // click, and a third click does not toggle again. Any grant turns this off, because clicks on
  // the picture may then be meant for the remote computer.
  if (selected && !any_grant(selected->granted_to_me) && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
      io.MouseClickedLastCount[ImGuiMouseButton_Left] == 2) {
    const ImVec2 m = io.MousePos;
    if (m.x >= g.view.left && m.x < g.view.right && m.y >= g.view.top && m.y < g.view.bottom) {
      app.full_screen = !app.full_screen;
    }
  }
  // Full screen exists for a remote picture, so it ends with it, whichever way the picture went.
  if (!selected && app.full_screen) app.full_screen = false;

  // 6. The screen moves every frame.
  app.hover.animating = true;
  return result;
}

}  // namespace vokari::ui
