#include "src/ui/control_bar.h"

#include "src/ui/app.h"

namespace vokari::ui {

// Until the full bar exists: the microphone and "Colgar", so that a call with a shown
// screen can still be left.
void draw_control_bar(ClientApp& app, const CallSnapshot& call, Rect bar) {
  const float top = bar.top + (bar.height() - 34.0f) / 2;
  if (text_button(app.hover, {.text = "mic"}, {bar.left + 14.0f, top, bar.left + 152.0f, top + 34.0f},
                  &glyph(call.mic_open ? GlyphName::Microphone : GlyphName::MicrophoneOff),
                  call.mic_open ? "Micrófono" : "Silenciado", call.mic_open ? ButtonStyle::Dark : ButtonStyle::Danger)
          .clicked) {
    send_command(app, engine::command::ToggleMute{});
  }
  if (text_button(app.hover, {.text = "colgar"}, {bar.right - 118.0f, top, bar.right - 14.0f, top + 34.0f},
                  &glyph(GlyphName::Phone), "Colgar", ButtonStyle::Danger)
          .clicked) {
    app.call_started_at.reset();
    app.picker.open = false;
    app.side_tab = 0;
    send_command(app, engine::command::HangUp{});
  }
}

void toggle_share_picker(ClientApp& app, const CallSnapshot& call) {
  (void)call;
  app.picker.open = !app.picker.open;
  if (!app.picker.open) app.picker.apps_open = false;
  send_command(app, engine::command::SetPickerOpen{app.picker.open});
}

}  // namespace vokari::ui
