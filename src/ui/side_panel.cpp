/*
 * Draws the panel beside a call: a strip of three tabs over one content area for the people, the
 * chat or the connection figures. Each frame reads a call snapshot and leaves it untouched; what
 * the user does in the people and chat tabs becomes commands in `out`, and the result shows once a
 * later snapshot carries it. The open tab, the chat's typed text and the chat layout live in the
 * app's own state between frames. Chat lines are measured once and kept as heights and running
 * tops, so drawing a long history only touches the entries in view. That needs measuring to run
 * before the search for visible entries, and the search before drawing.
 */
#include "src/ui/side_panel.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "src/ui/call_text.h"
#include "src/ui/palette.h"

namespace vokari::ui {

namespace {

constexpr float kPanelWidth = 318.0f;
constexpr Rgb kHovered{196, 197, 201};

ImFont* regular(float size) { return font(host::Family::Regular, size); }
ImFont* mono(float size) { return font(host::Family::Plex, size); }

// `value` with `decimals` decimals.
std::string fixed(double value, int decimals) {
  // A result longer than 63 characters is cut, since snprintf stays within the buffer and ends it
  // with a zero. Rounding is to the last decimal kept: 29.97 with one decimal gives "30.0".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "×" + std::to_string(h); }

// Measuring and drawing both take their strings from this helper and the next, so a stored height
// belongs to the same text that is drawn. The byte cut comes before the UTF-8 pass because it can
// fall inside a character.
std::string author_of(const engine::ChatEntry& e) { return chat_author(e); }
std::string text_of(const engine::ChatEntry& e) {
  // The engine keeps a line at 2,000 characters; 4 bytes each is the most that can be.
  return clean_utf8(std::string_view(e.text).substr(0, 8000));
}

// Only `width` breaks the lines, as the maximum width is left unbounded. The explicit end pointer
// makes the whole string count rather than stopping at a zero byte.
float wrapped_height(ImFont* f, float size, const std::string& text, float width) {
  return f->CalcTextSizeA(size, FLT_MAX, width, text.data(), text.data() + text.size()).y;
}

// `app.tab` counts from 1 in label order, and 0 means that no tab is open. Each tab is as wide as
// its label plus 11 on either side, so the positions follow from the font and the texts.
void tabs(SidePanelApp& app, Rect p) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  static constexpr std::string_view kLabels[3] = {"Personas", "Chat", "Conexión"};
  ImFont* f = medium_font(13.5f);
  float x = p.left + 6.0f;
  float open_left = p.left + 6.0f, open_width = 0;
  const ImGuiID lateral = widget_id("lateral", {});
  for (int i = 0; i < 3; ++i) {
    const float w = line_width(f, 13.5f, kLabels[i]) + 22.0f;
    const Rect tab{x, p.top, x + w, p.top + 44.0f};
    ImGui::SetCursorScreenPos(tab.min());
    // The pushed id keeps these buttons apart from other widgets that might use the same label as
    // their id.
    ImGui::PushID(static_cast<int>(lateral));
    const std::string id(kLabels[i]);
    const bool clicked = ImGui::InvisibleButton(id.c_str(), {tab.width(), tab.height()});
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The click is applied before `open` is computed, so the new tab is already highlighted in the
    // frame of the click.
    if (clicked) app.tab = static_cast<std::uint8_t>(i + 1);
    const bool open = app.tab == i + 1;
    const Rgb c = open ? colour::text : hovered ? kHovered : colour::muted_text;
    draw_text(painter, f, 13.5f, {x + 11.0f, line_top(p.top + 22.0f, 13.5f)}, opaque(c), kLabels[i], no_clip_rect());
    if (open) {
      open_left = x;
      open_width = w;
    }
    x += w;
  }
  // The underline's left edge and width are animated separately, under two ids hashed from the
  // same seed, so neither overwrites the other's state. With no tab open the target width is 0,
  // and the underline is not drawn once it has shrunk.
  const float ix = hover_animation(app.hover, ImHashStr("x", 1, lateral), open_left, 22.0f);
  const float iw = hover_animation(app.hover, ImHashStr("w", 1, lateral), open_width, 22.0f);
  painter->AddRectFilled({p.left, p.top + 44.0f}, {p.right, p.top + 45.0f}, opaque(colour::line));
  if (iw > 0.01f) painter->AddRectFilled({ix, p.top + 42.0f}, {ix + iw, p.top + 44.0f}, opaque(colour::text));
  if (icon_button(app.hover, {.text = "cerrar-lado"}, {p.right - 38.0f, p.top + 6.0f, p.right - 6.0f, p.top + 38.0f},
                  glyph(GlyphName::Cross), "Cerrar", false, std::nullopt, 0)
          .clicked) {
    app.tab = 0;
  }
}

// Stacks one row per participant, with `y0` as the running top. The row height is worked out
// before anything is drawn, and the offsets inside the row must agree with it.
void people(SidePanelApp& app, const CallSnapshot& call, Rect p, std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (call.participants.empty()) {
    draw_text(painter, regular(13.5f), 13.5f, {p.left + 14.0f, p.top + 61.0f}, opaque(colour::muted_text),
              "Aún no hay nadie más", no_clip_rect());
    return;
  }
  const bool sharing = call.sharing_target.has_value();
  float y0 = p.top + 45.0f;
  for (const auto& row : call.participants) {
    if (y0 >= p.bottom) break;  // the list does not scroll: rows below the panel are cut
    // The second volume line adds 26, and the host's buttons and the control buttons add 36 each.
    // With all three a row is 112 + 36 + 36 = 184 high: the control buttons take 100 to 128 and
    // the host's 144 to 172. Changing one offset means changing the sum as well.
    const float h =
        (row.sends_shared_audio ? 112.0f : 86.0f) + (call.is_host ? 36.0f : 0.0f) + (sharing ? 36.0f : 0.0f);
    // The id comes from the person's key and not from the row's position, so slider state stays
    // with the person when others join or leave.
    const ImGuiID row_id = widget_id("fila-persona", {.text = {}, .person = row.key});
    draw_avatar(painter, {p.left + 14.0f, y0 + 12.0f, p.left + 42.0f, y0 + 40.0f}, row.name, 13.0f);
    text_left(painter, medium_font(14.0f), 14.0f, p.left + 50.0f, y0 + 26.0f, opaque(colour::text), row.name,
              {p.left + 50.0f, p.top, p.right - 60.0f, p.bottom});
    if (row.delay_ms > 0) {
      text_right(painter, mono(12.0f), 12.0f, p.right - 14.0f, y0 + 26.0f, opaque(colour::muted_text),
                 fixed(row.delay_ms, 0) + " ms");
    }
    // Both volumes share this line. The printed figure is the snapshot's value as a percentage
    // (1.0 shows "100"), while the command gets the slider's new value, so the number follows once
    // the record has taken the change.
    auto volume_line = [&](float cy, std::string_view label, ImGuiID id, float value, float max, auto&& command) {
      text_left(painter, regular(12.5f), 12.5f, p.left + 14.0f, cy, opaque(colour::muted_text), label);
      const auto [changed, v] = volume_slider(app.hover, id, {p.left + 94.0f, cy - 11.0f, p.left + 254.0f, cy + 11.0f},
                                              value, max, 1.0f, 0.05f);
      text_right(painter, mono(12.0f), 12.0f, p.right - 14.0f, cy, opaque(colour::muted_text),
                 fixed(static_cast<double>(value) * 100.0, 0));
      if (changed) command(v);
    };
    // A voice can be raised to 2.0, shown as 200, but shared sound stops at 1.0.
    volume_line(y0 + 56.0f, "Voz", ImHashStr("v", 1, row_id), row.voice_volume, 2.0f, [&](float v) {
      out.emplace_back(engine::command::SetVoiceVolume{row.key, v});
    });
    if (row.sends_shared_audio) {
      volume_line(y0 + 82.0f, "Compartido", ImHashStr("c", 1, row_id), row.shared_volume, 1.0f, [&](float v) {
        out.emplace_back(engine::command::SetSharedVolume{row.key, v});
      });
    }
    const float y = row.sends_shared_audio ? y0 + 100.0f : y0 + 74.0f;
    if (sharing) {
      const bool mouse = row.granted_by_me[0] != 0, keys = row.granted_by_me[1] != 0;
      if (text_button(app.hover, {.text = "raton", .person = row.key}, {p.left + 14.0f, y, p.left + 86.0f, y + 28.0f},
                      nullptr, "Ratón", mouse ? ButtonStyle::Light : ButtonStyle::Dark)
              .clicked) {
        // The command carries the full set of grants, so the current flags are copied and just one
        // is flipped. With the mouse granted and the keyboard not, {1, 0}, a click on the keyboard
        // button sends {1, 1} and the mouse stays granted.
        auto flags = row.granted_by_me;
        flags[0] = mouse ? 0 : 1;
        out.emplace_back(engine::command::GrantControl{flags, row.key});
      }
      if (text_button(app.hover, {.text = "teclado", .person = row.key},
                      {p.left + 90.0f, y, p.left + 166.0f, y + 28.0f}, nullptr, "Teclado",
                      keys ? ButtonStyle::Light : ButtonStyle::Dark)
              .clicked) {
        auto flags = row.granted_by_me;
        flags[1] = keys ? 0 : 1;
        out.emplace_back(engine::command::GrantControl{flags, row.key});
      }
    }
    if (call.is_host) {
      // Measured up from the row's bottom, so these buttons keep their place whichever optional
      // lines stand above them.
      const float yb = y0 + h - 40.0f;
      auto host_request = [&](proto::HostActionKind action) {
        out.emplace_back(engine::command::HostRequest{action, row.key});
      };
      if (text_button(app.hover, {.text = "silenciar", .person = row.key},
                      {p.left + 14.0f, yb, p.left + 98.0f, yb + 28.0f}, nullptr, "Silenciar", ButtonStyle::Dark)
              .clicked)
        host_request(proto::HostActionKind::Mute);
      if (text_button(app.hover, {.text = "pedir-hablar", .person = row.key},
                      {p.left + 102.0f, yb, p.left + 218.0f, yb + 28.0f}, nullptr, "Pedir que hable", ButtonStyle::Dark)
              .clicked)
        host_request(proto::HostActionKind::AskToSpeak);
      // Offered only when the person shares a screen or sound, as there is nothing to stop
      // otherwise.
      if (row.shares_screen || row.sends_shared_audio) {
        const ButtonResponse r =
            text_button(app.hover, {.text = "quitar", .person = row.key},
                        {p.left + 222.0f, yb, p.left + 302.0f, yb + 28.0f}, nullptr, "Quitar", ButtonStyle::Danger);
        if (r.hovered) ImGui::SetTooltip("%s", "Dejar de mostrar lo que comparte");
        if (r.clicked) host_request(proto::HostActionKind::StopShare);
      }
    }
    painter->AddRectFilled({p.left, y0 + h - 1.0f}, {p.right, y0 + h}, opaque(colour::line));
    y0 += h;
  }
}

void chat(SidePanelApp& app, const CallSnapshot& call, Rect p, std::vector<engine::CallCommand>& out) {
  // Set on every frame in which this tab is drawn, so messages that arrive while the chat is open
  // count as seen at once.
  app.chat_seen = call.chat_length;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos({p.left + 14.0f, p.top + 55.0f});
  // ImGui reads a child size of zero or less as relative to the space left, so a very low panel
  // must still ask for a height of at least 1.
  const ImVec2 area{p.right - 10.0f - (p.left + 14.0f), std::max(1.0f, p.bottom - 58.0f - (p.top + 55.0f))};
  if (ImGui::BeginChild("mensajes", area, false, ImGuiWindowFlags_NoBackground)) {
    draw_chat_messages(app.record.chat_layout, call.chat, call.chat_dropped);
  }
  // ImGui wants EndChild after every BeginChild, even one that returned false, so it stands
  // outside the condition.
  ImGui::EndChild();

  // This box is the visible frame of the text field. The field itself is drawn above it with
  // transparent backgrounds and no border.
  painter->AddRectFilled({p.left + 10.0f, p.bottom - 50.0f}, {p.right - 10.0f, p.bottom - 10.0f}, opaque(colour::field),
                         5.0f);
  painter->AddRect({p.left + 10.0f, p.bottom - 50.0f}, {p.right - 10.0f, p.bottom - 10.0f}, opaque(colour::line), 5.0f,
                   0, 1.0f);
  ImGui::SetCursorScreenPos({p.left + 20.0f, p.bottom - 39.0f});
  if (ImGui::BeginChild("escribir", {p.right - 20.0f - (p.left + 20.0f), 18.0f}, false,
                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar)) {
    ImGui::PushFont(regular(14.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::SetNextItemWidth(p.width() - 20.0f - 20.0f);
    const bool entered =
        ImGui::InputTextWithHint("##mensaje", "Mensaje", &app.record.chat_input, ImGuiInputTextFlags_EnterReturnsTrue);
    if (entered) {
      std::string text;
      // The swap takes the typed text and leaves the field's string empty in one step; the command
      // then owns the text without a copy.
      text.swap(app.record.chat_input);
      out.emplace_back(engine::command::SendChat{std::move(text)});
      // The field starts again from the empty text and keeps the keyboard, so the next
      // message goes straight in.
      ImGui::ClearActiveID();
      // The -1 refers to the item submitted just before, which is the text field. A widget placed
      // between the two would receive the keyboard instead.
      ImGui::SetKeyboardFocusHere(-1);
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  }
  ImGui::EndChild();
}

// `header` and `line` share `y` and move it down by 26 and 27, so the order of the calls is the
// layout. The first header starts at the panel's top + 53 and the line after it at + 79.
void connection(const CallSnapshot& call, Rect p) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  float y = p.top + 53.0f;
  auto header = [&](std::string_view text) {
    text_left(painter, medium_font(13.5f), 13.5f, p.left + 14.0f, y + 12.0f, opaque(colour::text), text,
              {p.left + 14.0f, p.top, p.right - 14.0f, p.bottom});
    y += 26.0f;
  };
  auto line = [&](std::string_view label, std::string_view value) {
    text_left(painter, regular(12.5f), 12.5f, p.left + 14.0f, y + 13.0f, opaque(colour::muted_text), label);
    text_right(painter, mono(12.0f), 12.0f, p.right - 14.0f, y + 13.0f, opaque(colour::text), value,
               {p.left + 14.0f, p.top, p.right - 14.0f, p.bottom});
    painter->AddRectFilled({p.left + 14.0f, y + 26.0f}, {p.right - 14.0f, y + 27.0f}, opaque(colour::line));
    y += 27.0f;
  };
  if (call.sharing_target) {
    header("Enviando");
    line("Imagen", size_text(call.share_width, call.share_height));
    line("Cuadros", fixed(call.send_fps, 1) + "/s");
    line("Video", fixed(call.send_mbps, 1) + " Mbps");
    line("Codificador", call.encoder_name);
    // An empty text means that nothing limits the sending, and the line is left out.
    if (const std::string reason = limitation_text(call.limitation); !reason.empty()) line("Lo limita", reason);
    y += 8.0f;
  }
  for (const auto& row : call.participants) {
    if (y >= p.bottom) break;  // nothing below the panel shows
    header(row.name);
    // A width of 0 stands for no picture from this person, so the three picture lines are dropped
    // together.
    if (row.video_width != 0) {
      line("Imagen", size_text(row.video_width, row.video_height));
      line("Cuadros", fixed(row.received_fps, 1) + "/s");
      line("Códec", row.codec);
    }
    line("Bajada", fixed(static_cast<double>(row.download_kbps) / 1000.0, 1) + " Mbps");
    line("Perdidos", std::to_string(row.packets_lost));
    line("Retraso", fixed(row.delay_ms, 0) + " ms");
    if (row.shared_audio_figures) {
      const auto& a = *row.shared_audio_figures;
      line("Audio: búfer", fixed(a.jitter_delay_ms, 0) + " ms");
      line("Audio: relleno", fixed(a.concealed_percent, 1) + " %");
      // The first operand is widened so that the additions are made in 64 bits and large counters
      // do not wrap.
      line("Audio: tropiezos",
           std::to_string(std::uint64_t{a.source.underruns} + a.source.resyncs + a.source.dropped_frames));
    }
    y += 8.0f;
  }
  header("Tu conexión");
  line("Ruta", "Servidor");
  line("Cifrado", "De punta a punta");
}

}  // namespace

// The user's own lines show their delivery state in place of a name, and `author` is not read for
// them. A sent line leaves the switch and gets the plain "Tú".
std::string chat_author(const engine::ChatEntry& e) {
  if (!e.mine) return clean_utf8(std::string_view(e.author).substr(0, kMaxLineBytes));
  switch (e.delivery) {
    case engine::ChatDelivery::Waiting: return "Tú · enviando";
    case engine::ChatDelivery::NotSent: return "Tú · no enviado";
    case engine::ChatDelivery::Sent: break;
  }
  return "Tú";
}

// An empty result tells the caller to show no line. A reason not known here is passed through as
// it came, so a new one still appears, though untranslated.
std::string limitation_text(std::string_view reason) {
  if (reason.empty() || reason == "None") return {};
  if (reason == "Cpu") return "Procesador";
  if (reason == "Bandwidth") return "Tu subida";
  return std::string(reason);
}

// Keeps `heights[i]` in step with `chat[i]`, and `tops` one entry longer: it starts at 0 and ends
// with the total. Heights of 30 and 50 give tops of 0, 30 and 80. Only entries without a height
// yet are measured.
void measure_chat(ChatLayout& layout, const engine::ChatLines& chat, std::uint64_t dropped, float width) {
  // Lines gone from the front take their heights along; the tops are summed again.
  if (dropped != layout.dropped) {
    // `dropped` is a running total, so going from 3 to 5 removes two heights. If it went backwards
    // the kept heights belong to another history, and all of them go. The clamp below covers more
    // lines gone than were ever measured.
    const std::uint64_t gone = dropped > layout.dropped ? dropped - layout.dropped : layout.heights.size();
    layout.heights.erase(
        layout.heights.begin(),
        layout.heights.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(gone, layout.heights.size())));
    layout.tops.assign(1, 0.0f);
    for (const float h : layout.heights) layout.tops.push_back(layout.tops.back() + h);
    layout.dropped = dropped;
  }
  // Another width breaks the lines differently, and a chat shorter than the kept heights cannot be
  // the one measured. Either way everything is measured again.
  if (width != layout.width || chat.size() < layout.heights.size()) {
    layout.width = width;
    layout.heights.clear();
    layout.tops.assign(1, 0.0f);
  }
  // A fresh layout has no tops, and both the loop below and the drawing read the last one.
  if (layout.tops.empty()) layout.tops.assign(1, 0.0f);
  ImFont* author_font = medium_font(12.5f);
  ImFont* text_font = regular(14.0f);
  // Starts at the first entry without a height, so a frame with no new messages measures nothing.
  // The 10 added to each entry is the gap below its text.
  for (std::size_t i = layout.heights.size(); i < chat.size(); ++i) {
    const float h = wrapped_height(author_font, 12.5f, author_of(chat[i]), width) +
                    wrapped_height(text_font, 14.0f, text_of(chat[i]), width) + 10.0f;
    layout.heights.push_back(h);
    layout.tops.push_back(layout.tops.back() + h);
  }
}

// Returns a half-open range of entries that overlap the view, found by two binary searches because
// the tops only grow. With tops 0, 30, 80, 100 and a view from 30 to 80 the result is {1, 2}:
// entry 0 ends exactly at the view's top and entry 2 starts at its bottom, so neither is included.
std::pair<std::size_t, std::size_t> visible_entries(const ChatLayout& layout, float top, float bottom) {
  const std::size_t n = layout.heights.size();
  if (n == 0) return {0, 0};
  // tops[i + 1] is entry i's bottom.
  const auto first = std::upper_bound(layout.tops.begin() + 1, layout.tops.end(), top) - (layout.tops.begin() + 1);
  // The final total is left out of this search, as it is no entry's top; the result therefore
  // cannot exceed the number of entries. The max in the return keeps the range from running
  // backwards.
  const auto last =
      std::lower_bound(layout.tops.begin(), layout.tops.begin() + static_cast<std::ptrdiff_t>(n), bottom) -
      layout.tops.begin();
  return {static_cast<std::size_t>(first), std::max(static_cast<std::size_t>(first), static_cast<std::size_t>(last))};
}

void draw_chat_messages(ChatLayout& layout, const engine::ChatLines& chat, std::uint64_t dropped) {
  // Kept positive because ImGui takes a wrap width of 0 as no wrapping at all.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  measure_chat(layout, chat, dropped, width);
  // Stuck to the bottom: a view at the end follows new messages.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  const float scroll = ImGui::GetScrollY();
  const float view_height = ImGui::GetWindowHeight();
  const ImVec2 origin = ImGui::GetCursorPos();
  const auto [first, last] = visible_entries(layout, scroll, scroll + view_height);
  // Wraps at the same width the heights were measured with; any difference would make entries
  // overlap or leave gaps.
  ImGui::PushTextWrapPos(origin.x + width);
  for (std::size_t i = first; i < last; ++i) {
    // Each entry is placed by its stored top instead of ImGui's own flow, which is what allows the
    // entries above the view to be skipped.
    ImGui::SetCursorPos({origin.x, origin.y + layout.tops[i]});
    ImGui::PushFont(medium_font(12.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, opaque(colour::muted_text));
    // Names and messages come from other people, so they are drawn unformatted and a percent sign
    // stays plain text.
    ImGui::TextUnformatted(author_of(chat[i]).c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PushFont(regular(14.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, opaque(colour::text));
    const std::string text = text_of(chat[i]);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  // The whole history's height, so the scroll area knows its extent.
  ImGui::SetCursorPos({origin.x, origin.y + layout.tops.back()});
  // Moving the cursor alone does not extend the scroll area; an item has to be submitted there,
  // even an empty one.
  ImGui::Dummy({0, 0});
  // `at_end` was taken before this frame's content could change the scroll range, so a message
  // that has just made the history longer does not count as the user having scrolled up.
  if (at_end) ImGui::SetScrollHereY(1.0f);
}

void draw_side_panel(SidePanelApp& app, const CallSnapshot& call, Rect p, std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  host::fill_opaque(painter, p.left, p.top, p.right, p.bottom, colour::panel.r, colour::panel.g, colour::panel.b);
  painter->AddRectFilled({p.left, p.top}, {p.left + 1.0f, p.bottom}, opaque(colour::line));
  // Runs before the switch below, so a click on a tab shows its content in the same frame.
  tabs(app, p);
  const Rect content{p.left, p.top + 45.0f, p.right, p.bottom};
  // Cuts the content below the tab strip and at the panel's bottom, intersected with the clip
  // already in force. The lists rely on it for a last row that is only partly inside.
  painter->PushClipRect(content.min(), content.max(), true);
  switch (app.tab) {
    case 1: people(app, call, p, out); break;
    case 2: chat(app, call, p, out); break;
    default: connection(call, p); break;
  }
  painter->PopClipRect();
  (void)kPanelWidth;
}

}  // namespace vokari::ui
