#pragma once
// The main window's content: `draw_main_screen` chooses the settings pages, the call
// screen or the home screen (name, "Abrir una sala", the invitation with "Entrar", the
// waiting panel, the refusal or failure line, the microphone and output column, the
// settings and update buttons).

#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/host/window_host.h"

namespace vokari::ui {

struct ClientApp;

void draw_main_screen(ClientApp& app, engine::CallPhase phase, const std::string& failure,
                      const std::vector<host::RawEvent>& events);

// What a single-line text input reports this frame.
struct FieldResponse {
  bool changed = false;
  bool focused = false;
};

// A single-line text input with its label above and its own box (`text` is edited; any
// length is kept, what shows is clipped to the box).
FieldResponse text_field(std::string_view id, float left, float top, float right, float bottom, std::string_view label,
                         std::string_view hint, std::string& text);

}  // namespace vokari::ui
