#pragma once
// The user's own screen or window share: starting it from the picker's choice, switching,
// stopping, the sharing quality and hardware-encoding settings, the picker's previews, and
// the capture's and encoder's failures.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/remote_control.h"
#include "src/engine/room_session.h"

namespace vokari::engine {

inline constexpr std::string_view kEncoderFallbackOpen = "La gráfica no pudo codificar (";
inline constexpr std::string_view kEncoderFallbackClose = "); se usa el procesador";

// The sender's bit-rate cap for a quality: Fluidez 12 Mbit/s, Nitidez 8, otherwise 10.
std::uint32_t share_bitrate_cap(ShareQuality quality);

// What the "pantalla" publication needs around a share start: whether the old one goes
// first (made for the other encoder) and whether a new one is made afterwards.
struct ScreenPublicationPlan {
  bool unpublish_first = false;
  bool republish = false;
  bool operator==(const ScreenPublicationPlan&) const = default;
};
ScreenPublicationPlan plan_screen_publication(bool published, bool published_with_hardware, bool hardware);

// Starts, switches or (without a choice) stops the share.
void start_share(CallEngine& engine, const std::optional<ShareChoice>& choice);

// Starts the picker's previews, or stops them and empties the picker's lists.
void set_picker_open(CallEngine& engine, bool open);

// Starts, switches or stops the shared sound.
void set_shared_audio(CallEngine& engine, SharedAudioMode mode, std::uint32_t pid);

// Stops every local capture thread and releases the window's capture exclusion.
void stop_local_media_threads(CallEngine& engine);

// The sharing commands; false for every other command.
bool handle_sharing_command(CallEngine& engine, const CallCommand& command);

// The sharing events (share and encoder failures); false for every other kind.
bool handle_sharing_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
