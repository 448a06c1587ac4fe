#pragma once
// The user's own screen or window share: starting it from the picker's choice, switching,
// stopping, the sharing quality and hardware-encoding settings, the picker's previews, and
// the capture's and encoder's failures.
//
// Its state is its record (`SharingControl`, sharing_links.h); its functions take that
// record and the links below, and the engine's entries hand it the engine's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/feature_links.h"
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

// The "pantalla" publication as the sharing control drives it (room_session.h on the engine).
class ScreenPublication {
 public:
  // Whether it is held or under way.
  virtual bool published() = 0;
  // Withdraws it; a publish still under way goes as soon as it is done.
  virtual void withdraw() = 0;
  // Makes and publishes a new one from the current screen source.
  virtual void publish() = 0;

 protected:
  ~ScreenPublication() = default;
};

// What the sharing control reaches beyond its record (`SharingControl`, sharing_links.h).
struct ShareControlLinks {
  // The window's record; the share sender and the picker's threads keep it.
  const SharedCallHandle& shared;
  const PersonKey& own_key;
  // The application's share sender, pointer and picker threads, shared sound and window
  // helpers.
  const SharingLinks& threads;
  const rt::QueueSender<CallEvent>& events;
  // The process's share area and the local pointer.
  const std::shared_ptr<SharedShareArea>& area;
  const std::shared_ptr<platform::PointerSource>& pointer_source;
  // The flags the share's threads read: a share runs, it encodes on the hardware encoder,
  // and its frame-rate cap.
  const std::shared_ptr<std::atomic<bool>>& sharing;
  const std::shared_ptr<std::atomic<bool>>& hardware_in_use;
  const std::shared_ptr<std::atomic<std::uint32_t>>& frame_rate_cap;
  ScreenPublication& screen;
  PeerSender& peers;
  // Remote control of the user's share, which every new share or stop ends.
  RemoteControlRecord& remote_control;
  RemoteControlLinks remote_control_links;
  // What the shared-sound capture is made on: the record's mode, the status line, the
  // engine's meters, its stereo source and the "sistema" publication.
  std::function<wasapi::SharedAudioHooks()> shared_audio_hooks;
};

// Starts, switches or (without a choice) stops the share.
void start_share(SharingControl& record, const ShareControlLinks& links, const std::optional<ShareChoice>& choice);
void start_share(CallEngine& engine, const std::optional<ShareChoice>& choice);

// Starts the picker's previews, or stops them and empties the picker's lists.
void set_picker_open(SharingControl& record, const ShareControlLinks& links, bool open);
void set_picker_open(CallEngine& engine, bool open);

// Starts, switches or stops the shared sound.
void set_shared_audio(SharingControl& record, const ShareControlLinks& links, SharedAudioMode mode, std::uint32_t pid);
void set_shared_audio(CallEngine& engine, SharedAudioMode mode, std::uint32_t pid);

// Stops the share's, the picker's and the shared sound's threads and releases the window's
// capture exclusion.
void stop_share_threads(SharingControl& record, const ShareControlLinks& links);
// Stops every local capture thread (the microphone's first, then the share's).
void stop_local_media_threads(CallEngine& engine);

// The sharing commands; false for every other command.
bool handle_sharing_command(SharingControl& record, const ShareControlLinks& links, const CallCommand& command);
bool handle_sharing_command(CallEngine& engine, const CallCommand& command);

// The sharing events (share and encoder failures); false for every other kind.
bool handle_sharing_event(SharingControl& record, const ShareControlLinks& links, const CallEvent& event);
bool handle_sharing_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
