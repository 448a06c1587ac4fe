#include "src/engine/sharing.h"

#include <string>

#include "src/engine/engine_links.h"
#include "src/engine/microphone.h"
#include "src/engine/peer_messages.h"
#include "src/engine/pointer_thread.h"
#include "src/proto/gate.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace {

// Tells the threads on the flag to end and forgets it; they are never joined.
void raise_and_forget(StopFlag& flag) {
  if (!flag) return;
  flag->store(true, std::memory_order_release);
  flag.reset();
}

// Hardware only when wanted, never after an encoder failure, and when the probe (run on
// first need) could make an encoder.
bool hardware_allowed(CallEngine& engine) {
  auto& control = engine.share_control;
  if (!engine.hardware_encoding_wanted || control.hardware_failed) return false;
  if (!control.hardware_probe) {
    const auto& probe = engine.media.share.hardware_encoder_probe;
    control.hardware_probe = probe ? probe() : false;
  }
  return *control.hardware_probe;
}

void republish(CallEngine& engine) {
  unpublish_source(engine, kScreenTrack);
  republish_screen(engine);
}

void set_share_quality(CallEngine& engine, ShareQuality mode) {
  const ShareQuality stored = mode <= 1 ? mode : 2;
  engine.frame_rate_cap->store(mode == 1 ? 30 : 60, std::memory_order_release);
  const bool changed = stored != engine.share_quality;
  engine.share_quality = stored;
  engine.shared->lock()->share_quality = stored;
  // The running sender keeps its cap; the publication takes the new bit rate and preference.
  if (changed && engine.share_control.share_stop) republish(engine);
}

void encoder_failed(CallEngine& engine, const std::string& error) {
  if (!engine.hardware_in_use->exchange(false, std::memory_order_acq_rel)) return;  // a late second report
  engine.share_control.hardware_failed = true;
  engine.shared->lock()->share_status = std::string(kEncoderFallbackOpen) + error + std::string(kEncoderFallbackClose);
  // The new track is made on the raw-frame source, which "pantalla" now feeds.
  if (is_published(engine, kScreenTrack)) republish(engine);
}

}  // namespace

std::uint32_t share_bitrate_cap(ShareQuality quality) {
  switch (quality) {
    case 2: return 12'000'000;
    case 1: return 8'000'000;
    default: return 10'000'000;
  }
}

ScreenPublicationPlan plan_screen_publication(bool published, bool published_with_hardware, bool hardware) {
  const bool unpublish_first = published && published_with_hardware != hardware;
  return {.unpublish_first = unpublish_first, .republish = !published || unpublish_first};
}

void start_share(CallEngine& engine, const std::optional<ShareChoice>& choice) {
  raise_and_forget(engine.share_control.share_stop);
  // A new share, or a stop, always ends remote control, and says so.
  {
    EngineLinks links(engine);
    end_remote_control(engine.remote_control, links.remote_control());
  }
  {
    auto state = engine.shared->lock();
    state->sharing_target = choice ? std::optional(choice->id) : std::nullopt;
    state->current_share = choice;
    state->share_status.clear();
    state->encoder_name.clear();
    state->limitation.clear();
    state->self_preview.reset();
    state->share_width = 0;
    state->share_height = 0;
    state->capture_fps = 0;
    state->send_mbps = 0;
    state->send_fps = 0;
  }
  engine.sharing->store(choice.has_value(), std::memory_order_release);

  if (!choice) {
    engine.share_control.pointer.finish();
    unpublish_source(engine, kScreenTrack);
    engine.shared->lock()->annotations.erase(engine.own_key);
    send_peer_message(engine, std::nullopt, proto::ClearStrokes{.owner = engine.own_key, .all = true});
    return;
  }

  const bool hardware = hardware_allowed(engine);
  engine.hardware_in_use->store(hardware, std::memory_order_release);
  const ScreenPublicationPlan plan =
      plan_screen_publication(is_published(engine, kScreenTrack), engine.published_with_hardware, hardware);
  if (plan.unpublish_first) unpublish_source(engine, kScreenTrack);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  engine.share_control.share_stop = stop;
  const auto& links = engine.media.share;
  if (choice->is_window && links.window_minimised && links.window_minimised(choice->id) && links.restore_window) {
    links.restore_window(choice->id);
  }
  if (links.start_screen_sender) {
    links.start_screen_sender(ScreenShareStart{.choice = *choice,
                                               .stop = stop,
                                               .share_active = engine.sharing,
                                               .hardware_encoding = engine.hardware_in_use,
                                               .configured_fps = engine.frame_rate_cap,
                                               .bitrate_cap = share_bitrate_cap(engine.share_quality),
                                               .shared = engine.shared,
                                               .events = engine.event_sender,
                                               .area = engine.shared_monitor});
  }
  if (links.start_pointer_thread) {
    links.start_pointer_thread(stop, engine.event_sender);
  } else if (engine.pointer_source) {
    engine.share_control.pointer = FlaggedThread(
        stop, start_pointer_thread(stop, engine.shared_monitor, engine.pointer_source, engine.event_sender));
  }
  // Kept across a switch with the same encoder: the new thread feeds the same sources.
  if (plan.republish) republish_screen(engine);
}

void set_picker_open(CallEngine& engine, bool open) {
  raise_and_forget(engine.share_control.preview_stop);
  const auto& links = engine.media.share;
  if (open) {
    if (links.start_picker_threads) engine.share_control.preview_stop = links.start_picker_threads(engine.shared);
  } else {
    auto state = engine.shared->lock();
    state->previews.clear();
    state->share_sources.clear();
    state->audio_apps.clear();
  }
  // The main window stays out of its own previews while the picker is open.
  if (links.set_main_window_excluded) links.set_main_window_excluded(open);
}

void set_shared_audio(CallEngine& engine, SharedAudioMode mode, std::uint32_t pid) {
  const auto& link = engine.media.share.set_shared_audio;
  engine.shared_sound_capture = link ? link(mode, pid) : false;
}

void stop_local_media_threads(CallEngine& engine) {
  stop_microphone(engine);
  set_shared_audio(engine, SharedAudioMode::None, 0);
  raise_and_forget(engine.share_control.share_stop);
  raise_and_forget(engine.share_control.preview_stop);
  engine.share_control.pointer.finish();
  if (engine.media.share.set_main_window_excluded) engine.media.share.set_main_window_excluded(false);
}

bool handle_sharing_command(CallEngine& engine, const CallCommand& command) {
  using namespace command;
  return std::visit(Overload{
                        [&](const StartShare& c) {
                          start_share(engine, c.choice);
                          return true;
                        },
                        [&](const StopShare&) {
                          start_share(engine, std::nullopt);
                          set_shared_audio(engine, SharedAudioMode::None, 0);
                          return true;
                        },
                        [&](const SetShareAudio& c) {
                          set_shared_audio(engine, c.mode, c.process_id);
                          return true;
                        },
                        [&](const SetPickerOpen& c) {
                          set_picker_open(engine, c.open);
                          return true;
                        },
                        [&](const SetShareQuality& c) {
                          set_share_quality(engine, c.quality);
                          return true;
                        },
                        [&](const SetHardwareEncoding& c) {
                          engine.hardware_encoding_wanted = c.on;  // counts from the next share
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    command);
}

bool handle_sharing_event(CallEngine& engine, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const ShareFailed& e) {
                          // A share that was already replaced or stopped ended by itself.
                          if (e.share && e.share != engine.share_control.share_stop) return true;
                          start_share(engine, std::nullopt);
                          // The sound shared with the picture ends with it, as on a stop.
                          set_shared_audio(engine, SharedAudioMode::None, 0);
                          engine.shared->lock()->share_status = e.reason;
                          return true;
                        },
                        [&](const EncoderFailed& e) {
                          encoder_failed(engine, e.error);
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    event);
}

}  // namespace vokari::engine
