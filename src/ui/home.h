#pragma once
// The main window's content: the home screen (name, "Abrir una sala", the waiting panel,
// the failure line) and, until the call screen exists, a plain view of the call.

#include <string>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/host/window_host.h"

namespace vokari::ui {

struct ClientApp;

void draw_main_screen(ClientApp& app, engine::CallPhase phase, const std::string& failure,
                      const std::vector<host::RawEvent>& events);

// A single-line text input with its label above and its own box (`text` is edited).
bool text_field(std::string_view id, float left, float top, float right, float bottom, std::string_view label,
                std::string_view hint, std::string& text);

}  // namespace vokari::ui
