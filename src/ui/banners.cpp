#include "src/ui/banners.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "src/ui/glyphs.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

using namespace engine::command;

const ImVec4 kNoClip{-1e9f, -1e9f, 1e9f, 1e9f};

ImVec2 centred(float x, float mid, float size) { return {x, mid - size / 2 - 1.0f}; }

// Banner backgrounds are opaque: filled as scissored clears, far cheaper than blended quads
// on a software renderer. All of them go first, one after another (a layer of their own
// under the banners' contents): that renderer finishes what was drawn before each clear
// that follows other shapes, so clears between shapes cost far more. The banners do not
// overlap, and nothing of a banner's contents reaches into another (see `BannerCuts`).
constexpr int kBackgrounds = 0, kContents = 1;

void fill(ImDrawList* painter, float x0, float top, float xr, float bottom, Rgb c) {
  painter->ChannelsSetCurrent(kBackgrounds);
  host::fill_opaque(painter, x0, top, xr, bottom, c.r, c.g, c.b);
  painter->ChannelsSetCurrent(kContents);
}

// What a banner draws on its contents layer is cut where the next banner's background
// starts: that clear used to come after it and cover it (a smoothed bottom line reaches a
// pixel below its banner, and a growing card's clip ends on the pixel its height rounds
// up to, while the clear below starts at the nearest one).
class BannerCuts {
 public:
  explicit BannerCuts(ImDrawList* painter) : painter_(painter) {}
  // A banner's background starts at `top` (the contents layer is the current one).
  void next_banner(float top) {
    if (first_ >= 0) {
      const float s = ImGui::GetIO().DisplayFramebufferScale.y;
      const float cut = static_cast<float>(std::lround(top * s));
      for (int i = first_; i < painter_->CmdBuffer.Size; ++i) {
        ImDrawCmd& cmd = painter_->CmdBuffer[i];
        if (cmd.UserCallback != nullptr) continue;
        // The clip's rows as the renderer takes them: down to the whole pixel at its
        // bottom, as many as the whole pixels of its height.
        ImVec4& c = cmd.ClipRect;
        const float end = std::ceil(c.w * s);
        const float first_row = end - std::trunc(c.w * s - c.y * s);
        const float last = std::min(end, cut);
        if (last <= first_row) {
          c.w = c.y;  // nothing left
          continue;
        }
        c.y = (first_row - 0.5f) / s;
        c.w = (last - 0.25f) / s;
      }
      // What comes next is not cut.
      painter_->AddDrawCmd();
    }
    first_ = painter_->CmdBuffer.Size - 1;
  }

 private:
  ImDrawList* painter_;
  int first_ = -1;
};

void bottom_line(ImDrawList* painter, float x0, float xr, float bottom) {
  painter->AddLine({x0, bottom - 0.5f}, {xr, bottom - 0.5f}, opaque(colour::line), 1.0f);
}

}  // namespace

std::string size_text(std::uint64_t n) {
  char buffer[48];
  if (n >= 1'000'000'000) {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(n) / 1e9);
  } else if (n < 1'000'000) {
    std::snprintf(buffer, sizeof buffer, "%.0f KB", static_cast<double>(n) / 1000.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return buffer;
}

bool transfer_done(const engine::TransferEntry& e) {
  return e.bytes_done >= e.bytes_total && (e.state.starts_with("Enviado") || e.state.starts_with("Recibido"));
}

bool transfer_failed(const engine::TransferEntry& e) {
  return e.state.starts_with("No se pudo") || e.state.starts_with("Rechazado");
}

bool transfer_ended(const engine::TransferEntry& e) { return transfer_done(e) || transfer_failed(e); }

std::vector<std::size_t> shown_transfers(std::span<const engine::TransferEntry> transfers, TransferRows& rows,
                                         std::chrono::steady_clock::time_point now) {
  std::vector<std::size_t> shown;
  std::set<std::uint64_t> present;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const engine::TransferEntry& t = transfers[i];
    present.insert(t.serial);
    if (!transfer_ended(t)) {
      shown.push_back(i);
      continue;
    }
    const auto ended = rows.ended_at.try_emplace(t.serial, now).first->second;
    if (rows.closed.contains(t.serial)) continue;
    if (transfer_failed(t) || now - ended < kTransferEndShownFor) shown.push_back(i);
  }
  std::erase_if(rows.ended_at, [&](const auto& e) { return !present.contains(e.first); });
  std::erase_if(rows.closed, [&](std::uint64_t serial) { return !present.contains(serial); });
  return shown;
}

std::string transfer_text(const engine::TransferEntry& t, std::span<const engine::ParticipantRow> participants) {
  std::string text = t.file_name;
  const auto person = std::find_if(participants.begin(), participants.end(),
                                   [&](const engine::ParticipantRow& row) { return row.key == t.peer; });
  if (person != participants.end()) text += (t.outgoing ? " · para " : " · de ") + person->name;
  text += " · " + t.state;
  if (!transfer_ended(t) || t.bytes_done > 0) text += " · " + size_text(t.bytes_done) + " de " + size_text(t.bytes_total);
  return text;
}

namespace {

// One banner of the stack as laid out this frame (its animation already stepped).
struct Planned {
  BannerKind kind;
  float height;
  std::size_t index = 0;  // into its list, for knocks, offers and transfers
  float open = 1;         // how far a growing banner is open
};

// The names of those this user let control the computer, joined for the control banner.
std::string control_names(std::span<const engine::ParticipantRow> rows) {
  std::string names;
  for (const engine::ParticipantRow& row : rows) {
    if (std::none_of(row.granted_by_me.begin(), row.granted_by_me.end(), [](std::uint8_t g) { return g != 0; })) {
      continue;
    }
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  return names;
}

// Draws a run of banners on one painter from `y` down, across x0 .. right, leaving out
// (but laying out and recording) those wholly outside the rows `visible_top` ..
// `visible_bottom`; the bottom of the run.
struct Run {
  AnimationStore& store;
  const BannerInput& in;
  const std::string& names;
  std::vector<engine::CallCommand>& out;
  std::vector<BannerBox>* boxes;
  float x0, right, visible_top, visible_bottom;

  float draw(std::span<const Planned> plan, float y) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->ChannelsSplit(2);
    painter->ChannelsSetCurrent(kContents);
    BannerCuts cuts(painter);
    for (const Planned& p : plan) {
      const float b = y + p.height;
      if (boxes) boxes->push_back({p.kind, y, b});
      if (b > visible_top && y < visible_bottom && b > y) {
        cuts.next_banner(y);
        draw_one(painter, p, y, b);
      }
      y = b;
    }
    painter->ChannelsMerge();
    return y;
  }

  // A person's card from `y` to `b`: its background and line, the avatar, the name and
  // what the person wants, the texts ending at `text_right`.
  void person_card(ImDrawList* painter, float y, float b, const std::string& name, std::string_view wants,
                   float text_right) const {
    const float mid = (y + b) / 2;
    fill(painter, x0, y, right, b, colour::raised);
    bottom_line(painter, x0, right, b);
    draw_avatar(painter, {x0 + 16, mid - 15, x0 + 46, mid + 15}, name, 13);
    ImFont* name_font = medium_font(14);
    const ImVec4 clip{x0, y, text_right, b};
    const float nw = line_width(name_font, 14, clean_utf8(name), right - x0);
    draw_outside_text(painter, name_font, 14, centred(x0 + 56, mid, 14), opaque(colour::text), name, clip);
    draw_text(painter, font(host::Family::Regular, 14), 14, centred(x0 + 64 + nw, mid, 14), opaque(colour::soft_text),
              wants, clip);
  }

  void draw_one(ImDrawList* painter, const Planned& p, float y, float b) {
    const float xr = right, mid = (y + b) / 2;
    switch (p.kind) {
      case BannerKind::Control: {  // who may control this computer
        fill(painter, x0, y, xr, b, colour::danger);
        ImGui::PushClipRect({x0, y}, {xr, b}, true);
        ImFont* mono = font(host::Family::Plex, 12.0f);
        const float kw = line_width(mono, 12.0f, "Ctrl + Alt + F12");
        const ImVec4 clip{x0, y, right - 138.0f - kw - 8, b};
        draw_outside_text(painter, medium_font(13.5f), 13.5f, centred(x0 + 16, mid, 13.5f), opaque(colour::white),
                          names + " puede controlar esta PC", clip);
        draw_text(painter, mono, 12.0f, centred(right - 138.0f - kw, mid, 12.0f), opaque(colour::white),
                  "Ctrl + Alt + F12", kNoClip);
        if (p.open > 0.9f) {
          if (text_button(store, {.text = "cortar"}, {right - 128, y + 4, right - 8, b - 4}, nullptr, "Cortar ahora",
                          ButtonStyle::Dark)
                  .activated()) {
            out.emplace_back(CutRemoteControl{});
          }
        }
        ImGui::PopClipRect();
        break;
      }
      case BannerKind::Speak: {  // the host asks the user to speak
        fill(painter, x0, y, xr, b, colour::raised);
        bottom_line(painter, x0, xr, b);
        draw_glyph(painter, glyph(GlyphName::Microphone), {x0 + 30, mid}, 1.0f / 1.2f, 1.4166666f,
                   opaque(colour::soft_text));
        draw_text(painter, medium_font(14), 14, centred(x0 + 52, mid, 14), opaque(colour::text),
                  "El anfitrión te pide que hables", {x0, y, right - 256, b});
        if (text_button(store, {.text = "hablar-si"}, {right - 250, y + 9, right - 102, b - 9},
                        &glyph(GlyphName::Microphone), "Abrir micrófono", ButtonStyle::Light)
                .activated()) {
          out.emplace_back(AnswerSpeakRequest{.open = true});
        }
        if (text_button(store, {.text = "hablar-no"}, {right - 96, y + 9, right - 12, b - 9}, nullptr, "Ahora no",
                        ButtonStyle::Dark)
                .activated()) {
          out.emplace_back(AnswerSpeakRequest{.open = false});
        }
        break;
      }
      case BannerKind::Knock: {  // someone knocking, the card growing in
        const engine::KnockEntry& knock = in.knocking[p.index];
        ImGui::PushClipRect({x0, y}, {xr, b}, true);
        person_card(painter, y, b, knock.name, "quiere entrar", right - 164);
        if (p.open > 0.7f) {
          if (text_button(store, {.text = "admitir", .person = knock.key}, {right - 158, y + 10, right - 72, b - 10},
                          nullptr, "Admitir", ButtonStyle::Light)
                  .activated()) {
            out.emplace_back(AdmitPerson{.person = knock.key});
          }
          if (text_button(store, {.text = "rechazar", .person = knock.key}, {right - 66, y + 10, right - 12, b - 10},
                          nullptr, "No", ButtonStyle::Dark)
                  .activated()) {
            out.emplace_back(RejectPerson{.person = knock.key});
          }
        }
        ImGui::PopClipRect();
        break;
      }
      case BannerKind::ControlAsk: {  // someone asking to control the shared screen, growing in
        const engine::ParticipantRow& row = in.participants[p.index];
        ImGui::PushClipRect({x0, y}, {xr, b}, true);
        person_card(painter, y, b, row.name, "pide control", right - 176);
        if (p.open > 0.7f) {
          // The mouse only, as from the notices; "No" answers with no permission, which
          // ends the request here and on the asker's button.
          if (text_button(store, {.text = "dar-raton", .person = row.key}, {right - 170, y + 10, right - 72, b - 10},
                          nullptr, "Dar ratón", ButtonStyle::Light)
                  .activated()) {
            out.emplace_back(GrantControl{.flags = {1, 0, 0, 0}, .person = row.key});
          }
          if (text_button(store, {.text = "no-raton", .person = row.key}, {right - 66, y + 10, right - 12, b - 10},
                          nullptr, "No", ButtonStyle::Dark)
                  .activated()) {
            out.emplace_back(GrantControl{.flags = {0, 0, 0, 0}, .person = row.key});
          }
        }
        ImGui::PopClipRect();
        break;
      }
      case BannerKind::Offer: {  // a file offered to the user
        const engine::PendingFileOffer& offer = in.file_offers[p.index];
        fill(painter, x0, y, xr, b, colour::raised);
        bottom_line(painter, x0, xr, b);
        const std::string text = offer.sender_name + " envía " + offer.file_name + " · " + size_text(offer.size);
        draw_outside_text(painter, medium_font(14), 14, centred(x0 + 16, mid, 14), opaque(colour::text), text,
                          {x0, y, right - 170, b});
        if (text_button(store, {.text = "recibir", .person = offer.sender, .number = offer.transfer_id},
                        {right - 158, y + 8, right - 72, b - 8}, nullptr, "Recibir", ButtonStyle::Light)
                .activated()) {
          out.emplace_back(AnswerFileOffer{.person = offer.sender, .transfer_id = offer.transfer_id, .accept = true});
        }
        if (text_button(store, {.text = "norec", .person = offer.sender, .number = offer.transfer_id},
                        {right - 66, y + 8, right - 12, b - 8}, nullptr, "No", ButtonStyle::Dark)
                .activated()) {
          out.emplace_back(AnswerFileOffer{.person = offer.sender, .transfer_id = offer.transfer_id, .accept = false});
        }
        break;
      }
      case BannerKind::Transfer: {  // a transfer running, failed, or just finished
        const engine::TransferEntry& t = in.transfers[p.index];
        fill(painter, x0, y, xr, b, colour::field);
        const float f = t.bytes_total == 0 ? 0.0f
                                           : static_cast<float>(std::min(1.0, static_cast<double>(t.bytes_done) /
                                                                                  static_cast<double>(t.bytes_total)));
        if (f > 0) fill(painter, x0, b - 2, x0 + f * (xr - x0), b, colour::soft_text);
        // An ended row can be closed; the text keeps clear of its button.
        const bool closable = in.transfer_rows != nullptr && transfer_ended(t);
        draw_outside_text(painter, font(host::Family::Regular, 12.5f), 12.5f, centred(x0 + 16, mid, 12.5f),
                          opaque(transfer_done(t) ? colour::text : colour::soft_text),
                          transfer_text(t, in.participants), {x0, y, closable ? right - 96 : xr, b});
        if (closable &&
            text_button(store, {.text = "cerrar-envio", .person = t.peer, .number = static_cast<std::uint32_t>(t.serial)},
                        {right - 84, y + 4, right - 12, b - 4}, nullptr, "Cerrar", ButtonStyle::Dark)
                .activated()) {
          in.transfer_rows->closed.insert(t.serial);
        }
        break;
      }
      case BannerKind::Reconnecting:  // the connection is being restored
        fill(painter, x0, y, xr, b, colour::raised);
        draw_text(painter, medium_font(13), 13, centred(x0 + 16, mid, 13), IM_COL32(220, 167, 63, 255), "Reconectando",
                  {x0, y, xr, b});
        break;
    }
  }
};

float total_height(std::span<const Planned> plan) {
  float h = 0;
  for (const Planned& p : plan) h += p.height;
  return h;
}

}  // namespace

float draw_banners(AnimationStore& store, float x0, float xr, float top, float bottom, const BannerInput& in,
                   std::vector<engine::CallCommand>& out, std::vector<BannerBox>* boxes) {
  // The stack as laid out this frame, from the top; each animation steps once.
  const std::string names = control_names(in.participants);
  std::vector<Planned> plan;
  const ImGuiID aviso = widget_id("aviso", {});
  store.values.try_emplace(aviso, 0.0f);  // grows in
  const float a = hover_animation(store, aviso, names.empty() ? 0.0f : 1.0f, 18.0f);
  if (a > 0.01f) plan.push_back({.kind = BannerKind::Control, .height = 36.0f * a, .open = a});
  if (in.speak_requested) plan.push_back({.kind = BannerKind::Speak, .height = 50});
  const std::size_t lists_from = plan.size();
  for (std::size_t i = 0; i < in.knocking.size(); ++i) {
    const ImGuiID pide = widget_id("pide", {.text = {}, .person = in.knocking[i].key});
    store.values.try_emplace(pide, 0.0f);  // a new card grows in
    const float k = hover_animation(store, pide, 1.0f, 14.0f);
    plan.push_back({.kind = BannerKind::Knock, .height = 50 * k, .index = i, .open = k});
  }
  for (std::size_t i = 0; i < in.participants.size(); ++i) {
    const ImGuiID asks = widget_id("pide-control", {.text = {}, .person = in.participants[i].key});
    if (!in.sharing_image || !in.participants[i].asks_control) {
      store.values.erase(asks);  // the next request grows in again
      continue;
    }
    store.values.try_emplace(asks, 0.0f);  // a new card grows in
    const float k = hover_animation(store, asks, 1.0f, 14.0f);
    plan.push_back({.kind = BannerKind::ControlAsk, .height = 50 * k, .index = i, .open = k});
  }
  for (std::size_t i = 0; i < in.file_offers.size(); ++i) {
    plan.push_back({.kind = BannerKind::Offer, .height = 46, .index = i});
  }
  if (in.transfer_rows != nullptr) {
    for (std::size_t i : shown_transfers(in.transfers, *in.transfer_rows, in.now)) {
      plan.push_back({.kind = BannerKind::Transfer, .height = 30, .index = i});
    }
  } else {
    for (std::size_t i = 0; i < in.transfers.size(); ++i) {
      if (!transfer_done(in.transfers[i])) plan.push_back({.kind = BannerKind::Transfer, .height = 30, .index = i});
    }
  }
  const std::size_t lists_to = plan.size();
  if (in.reconnecting) plan.push_back({.kind = BannerKind::Reconnecting, .height = 30});

  Run run{.store = store,
          .in = in,
          .names = names,
          .out = out,
          .boxes = boxes,
          .x0 = x0,
          .right = xr,
          .visible_top = top,
          .visible_bottom = ImGui::GetIO().DisplaySize.y};
  const float bound = banner_stack_bound(top, bottom);
  const std::span<const Planned> all(plan);
  if (total_height(all) <= bound) return run.draw(all, top);

  // Too tall: the notices above and below the lists keep their places, and the knocks,
  // offers and transfers between them scroll in what is left of the bound (at least one
  // offer's height).
  const auto head = all.first(lists_from), lists = all.subspan(lists_from, lists_to - lists_from),
             tail = all.subspan(lists_to);
  const float lists_height = total_height(lists);
  // The scroll area sits on whole points (the toolkit places and sizes it so).
  const float shown_height = std::floor(
      std::min(lists_height, std::max(bound - total_height(head) - total_height(tail), kBannerScrollMinimum)));
  float y = std::floor(run.draw(head, top));
  if (shown_height >= 1) {  // a smaller size would ask the toolkit for all the room left
    ImGui::SetCursorScreenPos({x0, y});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
    if (ImGui::BeginChild("avisos", {std::max(1.0f, xr - x0), shown_height}, false,
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysVerticalScrollbar)) {
      // The banners keep clear of the scroll bar at the right edge.
      Run inner = run;
      inner.right = xr - ImGui::GetStyle().ScrollbarSize;
      inner.visible_top = ImGui::GetWindowDrawList()->GetClipRectMin().y;
      inner.visible_bottom = ImGui::GetWindowDrawList()->GetClipRectMax().y;
      const ImVec2 origin = ImGui::GetCursorScreenPos();
      inner.draw(lists, origin.y);
      ImGui::SetCursorScreenPos(origin);
      ImGui::Dummy({1.0f, lists_height});
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    y += shown_height;
  }
  return run.draw(tail, y);
}

float banner_stack_bound(float top, float bottom) { return std::max(0.0f, bottom - top) * kBannerStackShare; }

void offer_dropped_files(std::span<const std::filesystem::path> paths, std::vector<engine::CallCommand>& out) {
  for (const auto& p : paths) out.emplace_back(SendFile{.path = p});
}

void draw_drop_outline(const Rect& stage) {
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddRect({stage.left + 6, stage.top + 6}, {stage.right - 6, stage.bottom - 6}, opaque(colour::soft_text), 8.0f,
              ImDrawFlags_None, 2.0f);
}

}  // namespace vokari::ui
