#pragma once
// The banners between the call screen's top bar and its stage, from the top: who controls
// this computer, the host's request to speak, people knocking, people asking to control
// the shared screen, file offers, transfers in progress and the reconnecting notice; and the outline over the stage
// while files hover.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_state.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// What the banners read from the frame's snapshot.
// What the transfer rows remember between frames: when each transfer was first seen ended
// (a finished one shows for `kTransferEndShownFor`, saying where it went) and the ended
// rows the user closed. Keyed by the rows' serials.
struct TransferRows {
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> ended_at;
  std::set<std::uint64_t> closed;
};
inline constexpr std::chrono::seconds kTransferEndShownFor{5};

struct BannerInput {
  std::span<const engine::ParticipantRow> participants{};
  bool speak_requested = false;
  std::span<const engine::KnockEntry> knocking{};
  std::span<const engine::PendingFileOffer> file_offers{};
  std::span<const engine::TransferEntry> transfers{};
  bool reconnecting = false;
  // The user shares a screen or a window: people's requests for control show, to be
  // answered.
  bool sharing_image = false;
  // The rows' memory and this frame's instant; without it the finished rows are left out
  // and the failed ones stay.
  TransferRows* transfer_rows = nullptr;
  std::chrono::steady_clock::time_point now{};
};

// Whether a transfer has ended (sent, received, refused or failed), and whether it failed.
bool transfer_ended(const engine::TransferEntry& e);
bool transfer_failed(const engine::TransferEntry& e);
// The transfer rows shown this frame, as indexes into `transfers`: the running ones, the
// failed ones until closed, and the finished ones for a while after they end. Forgets the
// serials of rows no longer in the list.
std::vector<std::size_t> shown_transfers(std::span<const engine::TransferEntry> transfers, TransferRows& rows,
                                         std::chrono::steady_clock::time_point now);
// A transfer row's text: the file, who it goes to or comes from, its state and progress.
std::string transfer_text(const engine::TransferEntry& t, std::span<const engine::ParticipantRow> participants);

enum class BannerKind : std::uint8_t { Control, Speak, Knock, ControlAsk, Offer, Transfer, Reconnecting };
struct BannerBox {
  BannerKind kind = BannerKind::Control;
  float top = 0, bottom = 0;
};

// The stack takes at most this share of the height from its top to the bottom bar, so
// the stage below it keeps at least as much room as the banners. Beyond that the lists
// (knocks, offers, transfers) scroll with the wheel between the control and speak banners
// above and the reconnecting notice below, showing at least one offer's height.
inline constexpr float kBannerStackShare = 0.5f;
inline constexpr float kBannerScrollMinimum = 46.0f;
float banner_stack_bound(float top, float bottom);

// Draws the stack across x0 .. xr from `top` down, within its share of the room down to
// `bottom`; clicks become commands in `out`. The stage's top is returned; `boxes`, when
// given, receives each banner laid out (where it shows on the screen, scrolled or not).
// Banners wholly outside the view are not drawn.
float draw_banners(AnimationStore& store, float x0, float xr, float top, float bottom, const BannerInput& in,
                   std::vector<engine::CallCommand>& out, std::vector<BannerBox>* boxes = nullptr);

// A byte count as the banners show it: "1000 KB", "1.0 MB", "2.50 GB".
std::string size_text(std::uint64_t bytes);

// Whether a transfer is a finished success (and leaves the rows).
bool transfer_done(const engine::TransferEntry& entry);

// Files dropped on the window this frame are offered to the call, in the order reported.
void offer_dropped_files(std::span<const std::filesystem::path> paths, std::vector<engine::CallCommand>& out);

// The outline around the stage while files hover over the window (foreground layer).
void draw_drop_outline(const Rect& stage);

}  // namespace vokari::ui
