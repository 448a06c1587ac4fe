/*
 * Joins the call screen to the banner, ink and remote control code by packing the snapshot and the
 * frame's facts into the inputs those modules take. The banner half runs first in a frame, because
 * the stage begins where its stack ends, and it also uses up the files dropped on the window. The
 * picture half needs the rectangle where the remote screen was painted, so it can run only after
 * that. Both append their commands to the caller's list.
 */
#include "src/ui/call_overlays.h"

#include <imgui.h>

#include <chrono>
#include <string>

#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "src/ui/remote_control.h"

namespace vokari::ui {

float draw_call_banners(CallBannersApp& app, const CallBannersInput& in, std::vector<engine::CallCommand>& out) {
  const CallSnapshot& call = *in.call;
  const Rect& work = in.work;
  // Here `sharing_image` concerns the user's own share, not the screen being watched. Passing the
  // row memory is what lets finished transfers stay listed for a while.
  const BannerInput banners{.participants = call.participants,
                            .speak_requested = call.speak_requested,
                            .knocking = call.knocking,
                            .file_offers = call.file_offers,
                            .transfers = call.transfers,
                            .reconnecting = call.reconnecting,
                            .sharing_image = call.sharing_target.has_value(),
                            .transfer_rows = &app.transfer_rows,
                            .now = in.now};
  const float stage_top = draw_banners(app.hover, work.left, work.right, work.top, work.bottom, banners, out);
  // Files dropped on the window this frame, in the order reported; beyond the first
  // hundred of a drop they are left out with a word on the notice line.
  offer_dropped_files(app.drops.dropped, out);
  if (app.drops.left_out > 0) {
    out.emplace_back(
        engine::command::ShowNotice{"Se ofrecen como mucho " + std::to_string(platform::x11::kMaxDroppedFiles) +
                                    " archivos a la vez; " + std::to_string(app.drops.left_out) + " no se ofrecieron"});
  }
  // Emptying the report makes each drop count once; otherwise a second pass over it would offer
  // the same files again. The hovering flag is left alone, since `draw_call_screen` reads it later
  // for the outline.
  app.drops.dropped.clear();
  app.drops.left_out = 0;
  return stage_top;
}

void draw_image_overlays(ImageOverlaysApp& app, const ImageOverlaysInput& in, std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const engine::ParticipantRow& shown = *in.shown;
  // The ink goes into the draw list before the pointer, so the sharer's pointer shows on top of
  // the strokes.
  draw_annotation_layer(app.ink, painter, in.image, strokes_over(*in.call, shown.key));
  // A row without a cursor draws nothing. A true result from the drawing marks the store as
  // animating.
  if (shown.cursor && draw_sharer_pointer(painter, in.image, *shown.cursor, in.now)) app.hover.animating = true;

  // Uses the same rectangle as the ink and the pointer, so input positions are measured against
  // the picture as painted.
  const ImageFrame frame{.image = in.image,
                         .owner = shown.key,
                         .granted = shown.granted_to_me,
                         .own_key_first = in.call->own_key[0],
                         .events = in.events,
                         .pointer = in.pointer,
                         .modifiers = in.modifiers,
                         .focused = in.focused,
                         .now = in.now};
  image_interaction(app.control, frame, out);
}

}  // namespace vokari::ui
