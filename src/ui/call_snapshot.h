#pragma once
// What one frame of the call screen knows about the call: the engine's view of it for the
// frame (held, never copied; the fields below refer into it, the chat's lines too) and what
// the frame worked out before drawing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_state.h"

namespace vokari::ui {

struct CallSnapshot {
  explicit CallSnapshot(std::shared_ptr<const engine::CallView> held)
      : view(std::move(held)),
        invite_link(view->call.invite_link),
        own_name(view->call.own_name),
        knocking(view->call.knocking),
        participants(view->call.participants),
        chat(view->call.chat),
        chat_length(view->chat_length),
        chat_dropped(view->call.chat_dropped),
        share_sources(view->call.share_sources),
        audio_apps(view->call.audio_apps),
        notice(view->call.notice),
        sharing_target(view->call.sharing_target),
        shared_audio_mode(view->call.shared_audio_mode),
        mic_open(view->call.mic_open),
        shared_audio_silent(view->call.shared_audio_silent),
        reconnecting(view->call.reconnecting),
        speak_requested(view->call.speak_requested),
        file_offers(view->call.file_offers),
        transfers(view->call.transfers),
        is_host(view->call.is_host),
        share_width(view->call.share_width),
        share_height(view->call.share_height),
        send_fps(view->call.send_fps),
        send_mbps(view->call.send_mbps),
        encoder_name(view->call.encoder_name),
        limitation(view->call.limitation) {}

  std::shared_ptr<const engine::CallView> view;
  const std::string& invite_link;
  const std::string& own_name;
  const std::vector<engine::KnockEntry>& knocking;
  const std::vector<engine::ParticipantRow>& participants;  // never the user
  const engine::ChatLines& chat;
  std::uint64_t chat_length = 0;                            // lines ever added, the dropped ones included
  std::uint64_t chat_dropped = 0;                           // the oldest lines no longer in the record
  const std::vector<engine::ShareSource>& share_sources;
  const std::vector<engine::AudioApp>& audio_apps;
  const std::string& notice;
  std::optional<std::uint64_t> sharing_target;
  engine::SharedAudioMode shared_audio_mode = engine::SharedAudioMode::None;
  bool mic_open = true;
  bool shared_audio_silent = false;
  bool reconnecting = false;
  bool speak_requested = false;
  const std::vector<engine::PendingFileOffer>& file_offers;
  const std::vector<engine::TransferEntry>& transfers;
  bool is_host = false;
  // The user's share as it is sent.
  std::uint32_t share_width = 0;
  std::uint32_t share_height = 0;
  float send_fps = 0;
  float send_mbps = 0;
  const std::string& encoder_name;
  const std::string& limitation;

  // Worked out by the frame: the selected remote screen (an index into `participants`)
  // and each participant's voice level read this frame.
  std::optional<std::size_t> selected;
  std::map<engine::PersonKey, float> voice_levels;

  // A screen or window share of the user runs, or its shared sound does.
  bool sharing() const { return sharing_target.has_value() || shared_audio_mode != engine::SharedAudioMode::None; }
  const engine::ParticipantRow* selected_row() const { return selected ? &participants[*selected] : nullptr; }
};

// The frame's snapshot of `view`; `selected` and `voice_levels` are left empty.
CallSnapshot take_call_snapshot(std::shared_ptr<const engine::CallView> view);

}  // namespace vokari::ui
