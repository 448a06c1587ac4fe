#include "src/ui/call_overlays.h"

#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <string>

#include "src/ui/annotations.h"
#include "src/ui/client_app.h"
#include "src/ui/banners.h"
#include "src/ui/control_bar.h"
#include "src/ui/remote_control.h"

namespace vokari::ui {

float draw_call_banners(ClientApp& app, const CallSnapshot& call, const Rect& work) {
  std::vector<engine::CallCommand> out;
  const BannerInput in{.participants = call.participants,
                       .speak_requested = call.speak_requested,
                       .knocking = call.knocking,
                       .file_offers = call.file_offers,
                       .transfers = call.transfers,
                       .reconnecting = call.reconnecting,
                       .sharing_image = call.sharing_target.has_value(),
                       .transfer_rows = &app.transfer_rows,
                       .now = std::chrono::steady_clock::now()};
  const float stage_top = draw_banners(app.hover, work.left, work.right, work.top, work.bottom, in, out);
  // Files dropped on the window this frame, in the order reported; beyond the first
  // hundred of a drop they are left out with a word on the notice line.
  offer_dropped_files(app.drops.dropped, out);
  if (app.drops.left_out > 0) {
    out.emplace_back(
        engine::command::ShowNotice{"Se ofrecen como mucho " + std::to_string(platform::x11::kMaxDroppedFiles) +
                                    " archivos a la vez; " + std::to_string(app.drops.left_out) + " no se ofrecieron"});
  }
  app.drops.dropped.clear();
  app.drops.left_out = 0;
  send_commands(app, out);
  return stage_top;
}

void draw_stage_overlays(ClientApp& app, const Rect& stage) {
  if (app.drops.hovering) draw_drop_outline(stage);
}

void draw_image_overlays(ClientApp& app, const engine::ParticipantRow& shown, const Rect& image,
                         const std::vector<host::RawEvent>& events) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Instant now = std::chrono::steady_clock::now();
  std::uint8_t own_first = 0;
  {
    // Only what changed since the last frame is copied: while a peer draws, the points of
    // its last batches, not the whole list.
    auto st = app.shared->read();
    own_first = st->own_key[0];
    auto it = st->annotations.find(shown.key);
    const std::span<const engine::AnnotationStroke> strokes =
        it != st->annotations.end() ? std::span<const engine::AnnotationStroke>(it->second)
                                    : std::span<const engine::AnnotationStroke>();
    const std::uint64_t version = strokes_version(strokes);
    if (shown.key != app.ink_owner) app.ink_strokes.clear();
    if (version != app.ink_version || shown.key != app.ink_owner) {
      (void)follow_strokes(app.ink_strokes, strokes);
      app.ink_version = version;
      app.ink_owner = shown.key;
    }
  }
  draw_annotation_layer(app.ink, painter, image, app.ink_strokes);
  if (shown.cursor && draw_sharer_pointer(painter, image, *shown.cursor, now)) app.hover.animating = true;

  const ImGuiIO& io = ImGui::GetIO();
  ImageFrame frame{
      .image = image,
      .owner = shown.key,
      .granted = shown.granted_to_me,
      .own_key_first = own_first,
      .events = events,
      .pointer = io.MousePos.x > -FLT_MAX / 2 ? std::optional<ImVec2>(io.MousePos) : std::nullopt,
      .modifiers = {.alt = io.KeyAlt, .ctrl = io.KeyCtrl, .shift = io.KeyShift, .super = io.KeySuper, .command = false},
      .focused = app.facts.in_front,
      .now = now};
  std::vector<engine::CallCommand> out;
  image_interaction(app.control, frame, out);
  send_commands(app, out);
}

void end_image_control(ClientApp& app) {
  std::vector<engine::CallCommand> out;
  end_control(app.control, out);
  send_commands(app, out);
}

}  // namespace vokari::ui
