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

float draw_banners(AnimationStore& store, float x0, float xr, float top, const BannerInput& in,
                   std::vector<engine::CallCommand>& out, std::vector<BannerBox>* boxes) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(kContents);
  BannerCuts cuts(painter);
  const float right = xr;
  const float bottom_of_view = ImGui::GetIO().DisplaySize.y;
  float y = top;
  auto record = [&](BannerKind kind, float t, float b) {
    if (boxes) boxes->push_back({kind, t, b});
  };

  // 1. Who may control this computer.
  std::string names;
  for (const engine::ParticipantRow& row : in.participants) {
    if (std::none_of(row.granted_by_me.begin(), row.granted_by_me.end(), [](std::uint8_t g) { return g != 0; })) {
      continue;
    }
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  const ImGuiID aviso = widget_id("aviso", {});
  store.values.try_emplace(aviso, 0.0f);  // grows in
  const float a = hover_animation(store, aviso, names.empty() ? 0.0f : 1.0f, 18.0f);
  const float control_h = 36.0f * a;
  if (a > 0.01f) {
    const float b = y + control_h, mid = (y + b) / 2;
    cuts.next_banner(y);
    fill(painter, x0, y, xr, b, colour::danger);
    ImGui::PushClipRect({x0, y}, {xr, b}, true);
    const ImVec4 clip{x0, y,
                      right - 138.0f - line_width(font(host::Family::Plex, 12.0f), 12.0f, "Ctrl + Alt + F12") - 8, b};
    draw_outside_text(painter, medium_font(13.5f), 13.5f, centred(x0 + 16, mid, 13.5f), opaque(colour::white),
                      names + " puede controlar esta PC", clip);
    ImFont* mono = font(host::Family::Plex, 12.0f);
    const float kw = line_width(mono, 12.0f, "Ctrl + Alt + F12");
    draw_text(painter, mono, 12.0f, centred(right - 138.0f - kw, mid, 12.0f), opaque(colour::white), "Ctrl + Alt + F12",
              kNoClip);
    if (a > 0.9f) {
      if (text_button(store, {.text = "cortar"}, {right - 128, y + 4, right - 8, b - 4}, nullptr, "Cortar ahora",
                      ButtonStyle::Dark)
              .activated()) {
        out.emplace_back(CutRemoteControl{});
      }
    }
    ImGui::PopClipRect();
    record(BannerKind::Control, y, b);
    y = b;
  }

  // 2. The host asks the user to speak.
  if (in.speak_requested) {
    const float b = y + 50, mid = y + 25;
    cuts.next_banner(y);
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
    record(BannerKind::Speak, y, b);
    y = b;
  }

  // 3. People knocking, each card growing in.
  for (const engine::KnockEntry& knock : in.knocking) {
    const ImGuiID pide = widget_id("pide", {.text = {}, .person = knock.key});
    store.values.try_emplace(pide, 0.0f);  // a new card grows in
    const float k = hover_animation(store, pide, 1.0f, 14.0f);
    const float b = y + 50 * k, mid = (y + b) / 2;
    if (b - y > 0 && y < bottom_of_view) {
      ImGui::PushClipRect({x0, y}, {xr, b}, true);
      cuts.next_banner(y);
      fill(painter, x0, y, xr, b, colour::raised);
      bottom_line(painter, x0, xr, b);
      draw_avatar(painter, {x0 + 16, mid - 15, x0 + 46, mid + 15}, knock.name, 13);
      ImFont* name_font = medium_font(14);
      const ImVec4 clip{x0, y, right - 164, b};
      const float nw = line_width(name_font, 14, clean_utf8(knock.name), right - x0);
      draw_outside_text(painter, name_font, 14, centred(x0 + 56, mid, 14), opaque(colour::text), knock.name, clip);
      draw_text(painter, font(host::Family::Regular, 14), 14, centred(x0 + 64 + nw, mid, 14), opaque(colour::soft_text),
                "quiere entrar", clip);
      if (k > 0.7f) {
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
    }
    record(BannerKind::Knock, y, b);
    y = b;
  }

  // 4. Files offered to the user.
  for (const engine::PendingFileOffer& offer : in.file_offers) {
    const float b = y + 46, mid = y + 23;
    record(BannerKind::Offer, y, b);
    if (y >= bottom_of_view) {  // below the window: laid out, not drawn
      y = b;
      continue;
    }
    cuts.next_banner(y);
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
    y = b;
  }

  // 5. Transfers still running or failed.
  for (const engine::TransferEntry& t : in.transfers) {
    if (transfer_done(t)) continue;
    const float b = y + 30, mid = y + 15;
    record(BannerKind::Transfer, y, b);
    if (y >= bottom_of_view) {
      y = b;
      continue;
    }
    cuts.next_banner(y);
    fill(painter, x0, y, xr, b, colour::field);
    const float f =
        t.bytes_total == 0
            ? 0.0f
            : static_cast<float>(std::min(1.0, static_cast<double>(t.bytes_done) / static_cast<double>(t.bytes_total)));
    if (f > 0) fill(painter, x0, b - 2, x0 + f * (xr - x0), b, colour::soft_text);
    const std::string text =
        t.file_name + " · " + t.state + " · " + size_text(t.bytes_done) + " de " + size_text(t.bytes_total);
    draw_outside_text(painter, font(host::Family::Regular, 12.5f), 12.5f, centred(x0 + 16, mid, 12.5f),
                      opaque(colour::soft_text), text, {x0, y, xr, b});
    y = b;
  }

  // 6. The connection is being restored.
  if (in.reconnecting) {
    const float b = y + 30, mid = y + 15;
    cuts.next_banner(y);
    fill(painter, x0, y, xr, b, colour::raised);
    draw_text(painter, medium_font(13), 13, centred(x0 + 16, mid, 13), IM_COL32(220, 167, 63, 255), "Reconectando",
              {x0, y, xr, b});
    record(BannerKind::Reconnecting, y, b);
    y = b;
  }
  painter->ChannelsMerge();
  return y;
}

void offer_dropped_files(std::span<const std::filesystem::path> paths, std::vector<engine::CallCommand>& out) {
  for (const auto& p : paths) out.emplace_back(SendFile{.path = p});
}

void draw_drop_outline(const Rect& stage) {
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddRect({stage.left + 6, stage.top + 6}, {stage.right - 6, stage.bottom - 6}, opaque(colour::soft_text), 8.0f,
              ImDrawFlags_None, 2.0f);
}

}  // namespace vokari::ui
