#pragma once
// What one frame of the call screen knows about the call: a copy of the shared call
// record taken under its lock at the start of the frame (nothing is drawn while it is
// held), and what the frame worked out from it before drawing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_state.h"

namespace vokari::ui {

struct CallSnapshot {
  std::string invite_link;
  std::string own_name;
  std::vector<engine::KnockEntry> knocking;
  std::vector<engine::ParticipantRow> participants;  // never the user
  std::vector<engine::ChatEntry> chat;               // copied only while the Chat tab shows
  std::uint64_t chat_length = 0;                     // lines ever added, the dropped ones included
  std::uint64_t chat_dropped = 0;                    // the oldest lines no longer in the record
  std::vector<engine::ShareSource> share_sources;
  std::vector<engine::AudioApp> audio_apps;
  std::string notice;
  std::optional<std::uint64_t> sharing_target;
  engine::SharedAudioMode shared_audio_mode = engine::SharedAudioMode::None;
  bool mic_open = true;
  bool shared_audio_silent = false;
  bool reconnecting = false;
  bool speak_requested = false;
  std::vector<engine::PendingFileOffer> file_offers;
  std::vector<engine::TransferEntry> transfers;
  bool is_host = false;
  // The user's share as it is sent.
  std::uint32_t share_width = 0;
  std::uint32_t share_height = 0;
  float send_fps = 0;
  float send_mbps = 0;
  std::string encoder_name;
  std::string limitation;

  // Worked out by the frame: the selected remote screen (an index into `participants`)
  // and each participant's voice level read this frame.
  std::optional<std::size_t> selected;
  std::map<engine::PersonKey, float> voice_levels;

  // A screen or window share of the user runs, or its shared sound does.
  bool sharing() const { return sharing_target.has_value() || shared_audio_mode != engine::SharedAudioMode::None; }
  const engine::ParticipantRow* selected_row() const { return selected ? &participants[*selected] : nullptr; }
};

// Copies the record (one lock); the chat's lines only `with_chat` (its length always);
// `selected` and `voice_levels` are left empty.
CallSnapshot take_call_snapshot(engine::SharedCall& shared, bool with_chat);

}  // namespace vokari::ui
