#pragma once
// The side panel at the call screen's right edge: the tabs "Personas" (volumes, the
// user's grants while sharing, the host's actions), "Chat" (the history, drawn only where
// it shows, and the message field) and "Conexión" (the figures of the user's share, of
// every participant and of the route).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/call_snapshot.h"
#include "src/ui/host/window_host.h"
#include "src/ui/screen_records.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The window's fields the panel reads and changes.
struct SidePanelApp {
  AnimationStore& hover;
  SidePanelRecord& record;
  std::uint8_t& tab;         // 0 closed, 1 Personas, 2 Chat, 3 Conexión
  std::uint64_t& chat_seen;  // the chat's length when the user last had it open
};

// Draws the panel in `panel` from the frame's snapshot; the commands of its sliders,
// buttons and message field go to `out`.
void draw_side_panel(SidePanelApp& app, const CallSnapshot& call, Rect panel, std::vector<engine::CallCommand>& out);

// Brings the measured heights up to date for `chat` at `width`. `dropped` is how many of the
// oldest lines the record has let go in all: their heights go with them. Entries already
// measured at that width are kept; a shorter chat or a new width measures again.
void measure_chat(ChatLayout& layout, const engine::ChatLines& chat, std::uint64_t dropped, float width);

// The entries that overlap [top, bottom) of the laid-out history: [first, last).
std::pair<std::size_t, std::size_t> visible_entries(const ChatLayout& layout, float top, float bottom);

// Lays the history out in the current toolkit area (a scroll area), drawing only the
// entries that show.
void draw_chat_messages(ChatLayout& layout, const engine::ChatLines& chat, std::uint64_t dropped);

// The label above a chat line: the author's name, checked as UTF-8 and cut to what a
// message may hold; for the user's own lines "Tú", with how far the line got while not
// every receiver has confirmed it.
std::string chat_author(const engine::ChatEntry& e);

// The value shown for a share's limitation reason; empty: the line is left out.
std::string limitation_text(std::string_view reason);

}  // namespace vokari::ui
