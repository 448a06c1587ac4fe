/*
 * Carries out the commands and events that start, switch and stop the user's screen share, its
 * shared sound and the picker's previews. Both handlers lead to a few control functions, of which
 * start_share is the centre: it ends the old share, resets the call's shared state, picks the
 * encoder, renews the publication and starts the new threads. Those threads are steered only
 * through shared atomics and a stop flag, and their failures come back as events. The overloads
 * taking a CallEngine build the links on the stack and forward to the ones that do the work.
 */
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
  // An empty flag means nothing is running, so calling this twice does no harm.
  if (!flag) return;
  // The threads hold their own reference to the flag, so they still see the raised value after the
  // record drops its own. A flag is never lowered again; the next start makes a new one.
  flag->store(true, std::memory_order_release);
  flag.reset();
}

// Hardware only when wanted, never after an encoder failure, and when the probe (run on
// first need) could make an encoder.
bool hardware_allowed(SharingControl& record, const ShareControlLinks& links) {
  // Tested before the probe, so a user who has hardware encoding off never pays for it.
  if (!record.hardware_wanted || record.hardware_failed) return false;
  if (!record.hardware_probe) {
    // The answer is kept even when it is false, and a missing probe counts as false, so the
    // question is asked once per record.
    const auto& probe = links.threads.hardware_encoder_probe;
    record.hardware_probe = probe ? probe() : false;
  }
  return *record.hardware_probe;
}

// Replaces the track while the sender keeps running. Callers store the new quality or encoder flag
// first, because the new track is made from the state found at that moment.
void republish(const ShareControlLinks& links) {
  links.screen.withdraw();
  links.screen.publish();
}

// Mode 1 trades frame rate for sharpness: 30 frames and, through share_bitrate_cap, 8 Mbit/s.
// Every other mode runs at 60. Values above 2 are stored as 2, so mode 5 gives 60 frames and 12
// Mbit/s.
void set_share_quality(SharingControl& record, const ShareControlLinks& links, ShareQuality mode) {
  const ShareQuality stored = mode <= 1 ? mode : 2;
  // The sender was given this same atomic, so a running share can pick up the new rate without a
  // restart.
  links.frame_rate_cap->store(mode == 1 ? 30 : 60, std::memory_order_release);
  // Compared before the record is overwritten. Choosing the same quality again must not withdraw
  // and remake a live track.
  const bool changed = stored != record.quality;
  record.quality = stored;
  links.shared->lock()->share_quality = stored;
  // The running sender keeps its cap; the publication takes the new bit rate and preference.
  if (changed && record.share_stop) republish(links);
}

void encoder_failed(SharingControl& record, const ShareControlLinks& links, const std::string& error) {
  // The exchange lets one report through: the first turns true into false, and a second finds
  // false and leaves. It also drops a report that arrives once the current share is already on raw
  // frames.
  if (!links.hardware_in_use->exchange(false, std::memory_order_acq_rel)) return;  // a late second report
  // Outlives this share: hardware_allowed refuses from now on, so the next share starts on raw
  // frames too.
  record.hardware_failed = true;
  links.shared->lock()->share_status = std::string(kEncoderFallbackOpen) + error + std::string(kEncoderFallbackClose);
  // The new track is made on the raw-frame source, which "pantalla" now feeds.
  if (links.screen.published()) republish(links);
}

// The "pantalla" publication of the engine's media room.
class EngineScreen final : public ScreenPublication {
 public:
  explicit EngineScreen(CallEngine& engine) : engine_(engine) {}
  bool published() override { return is_published(engine_, kScreenTrack); }
  void withdraw() override { unpublish_source(engine_, kScreenTrack); }
  void publish() override { republish_screen(engine_); }

 private:
  CallEngine& engine_;
};

// The two enums name the same choices differently, so they are matched by case, not by value. A
// value without a case becomes None, which captures nothing. record_mode below is the inverse, and
// a new mode has to be added to both.
wasapi::SharedAudioMode capture_mode(SharedAudioMode mode) {
  switch (mode) {
    case SharedAudioMode::InputDevice: return wasapi::SharedAudioMode::InputDevice;
    case SharedAudioMode::AllButThis: return wasapi::SharedAudioMode::AllButUs;
    case SharedAudioMode::OneProgram: return wasapi::SharedAudioMode::OneApp;
    default: return wasapi::SharedAudioMode::None;
  }
}

SharedAudioMode record_mode(wasapi::SharedAudioMode mode) {
  switch (mode) {
    case wasapi::SharedAudioMode::InputDevice: return SharedAudioMode::InputDevice;
    case wasapi::SharedAudioMode::AllButUs: return SharedAudioMode::AllButThis;
    case wasapi::SharedAudioMode::OneApp: return SharedAudioMode::OneProgram;
    default: return SharedAudioMode::None;
  }
}

void store_shared_audio_mode(const SharedCallHandle& shared, SharedAudioMode mode, std::uint32_t pid) {
  // Mode and process id are written under one lock, so a reader never sees a new mode beside the
  // old process id.
  auto state = shared->lock();
  state->shared_audio_mode = mode;
  state->shared_audio_pid = pid;
}

// The shared sound on the engine. Every hook but the status line runs on the engine
// thread, inside `set_shared_audio`; the status line is set by the capture thread, and
// holds only the shared record.
wasapi::SharedAudioHooks engine_shared_audio_hooks(CallEngine& engine) {
  // Several hooks keep a plain reference to the engine, so whatever is built on them must not
  // outlive it.
  wasapi::SharedAudioHooks hooks;
  hooks.store_mode = [shared = engine.shared](wasapi::SharedAudioMode mode, std::uint32_t pid) {
    store_shared_audio_mode(shared, record_mode(mode), pid);
  };
  hooks.set_share_status = [shared = engine.shared](std::string status) {
    shared->lock()->share_status = std::move(status);
  };
  hooks.make_source = [&engine](std::uint32_t rate) -> std::shared_ptr<wasapi::DirectAudioSource> {
    // The engine's stereo source serves as long as its rate is the one asked for.
    const auto& held = engine.shared_sound_source;
    if (held && held->sample_rate() == rate) return held;
    // With a source held at 48000 and 44100 asked for, a new two-channel source is made. Without a
    // factory the result is null.
    return engine.media.make_audio_source ? engine.media.make_audio_source(rate, 2) : nullptr;
  };
  hooks.unpublish = [&engine] { unpublish_source(engine, kMusicTrack); };
  hooks.publish_if_absent = [&engine](const std::shared_ptr<wasapi::DirectAudioSource>& source) {
    // Stored before publishing, because publish_shared_sound receives only the engine. From here
    // on make_source can hand the same source out again.
    engine.shared_sound_source = source;
    if (!is_published(engine, kMusicTrack)) publish_shared_sound(engine);
  };
  hooks.level = engine.shared_sound_level;
  hooks.peak = engine.shared_sound_peak;
  return hooks;
}

// The result is mostly references, into the engine and into the caller's `links` and `screen`. It
// is good for one call while those locals live, and must not be stored.
ShareControlLinks share_control_links(CallEngine& engine, EngineLinks& links, ScreenPublication& screen) {
  return {.shared = engine.shared,
          .own_key = engine.own_key,
          .threads = engine.media.share,
          .events = engine.event_sender,
          .area = engine.shared_monitor,
          .pointer_source = engine.pointer_source,
          .sharing = engine.sharing,
          .hardware_in_use = engine.hardware_in_use,
          .frame_rate_cap = engine.frame_rate_cap,
          .screen = screen,
          .peers = links,
          .remote_control = engine.remote_control,
          .remote_control_links = links.remote_control(),
          .shared_audio_hooks = [&engine] { return engine_shared_audio_hooks(engine); }};
}

}  // namespace

std::uint32_t share_bitrate_cap(ShareQuality quality) {
  switch (quality) {
    case 2: return 12'000'000;
    case 1: return 8'000'000;
    default: return 10'000'000;
  }
}

// Worked cases: nothing published gives no withdrawal and a publish; published for hardware with
// hardware still chosen gives neither; published for hardware with raw frames now chosen gives
// both.
ScreenPublicationPlan plan_screen_publication(bool published, bool published_with_hardware, bool hardware) {
  const bool unpublish_first = published && published_with_hardware != hardware;
  return {.unpublish_first = unpublish_first, .republish = !published || unpublish_first};
}

// Serves start, switch and stop alike. The old share's flag is raised first in every case, so a
// switch is a stop of the old threads followed by a start, while the publication may survive it.
void start_share(SharingControl& record, const ShareControlLinks& links, const std::optional<ShareChoice>& choice) {
  raise_and_forget(record.share_stop);
  // A new share, or a stop, always ends remote control, and says so.
  end_remote_control(links.remote_control, links.remote_control_links);
  {
    // Everything the old share reported is cleared in one locked step, so the window never mixes
    // its figures with the new choice. The block releases the lock before the calls below, some of
    // which take it again.
    auto state = links.shared->lock();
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
  links.sharing->store(choice.has_value(), std::memory_order_release);

  // The stop path. A switch does not pass here, so the user's own strokes are erased, locally and
  // at the peers, only when sharing ends.
  if (!choice) {
    record.pointer.finish();
    links.screen.withdraw();
    {
      auto state = links.shared->lock();
      state->annotations.erase(links.own_key);
      state->ink_index.erase(links.own_key);
    }
    links.peers.send(std::nullopt, proto::ClearStrokes{.owner = links.own_key, .all = true}, 0);
    return;
  }

  const bool hardware = hardware_allowed(record, links);
  // Set before the sender starts and before any publish, since the sender reads this flag to
  // choose between encoded units and raw frames, and the track has to match.
  links.hardware_in_use->store(hardware, std::memory_order_release);
  const ScreenPublicationPlan plan =
      plan_screen_publication(links.screen.published(), record.published_with_hardware, hardware);
  if (plan.unpublish_first) links.screen.withdraw();

  // A new flag for each share is also its identity: handle_sharing_event compares it to tell a
  // failure of this share from a late one of an earlier share.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  record.share_stop = stop;
  const auto& threads = links.threads;
  // A minimised window gives no picture to send, so it is restored before the capture begins. Each
  // helper is optional, and the step is skipped when one is missing.
  if (choice->is_window && threads.window_minimised && threads.window_minimised(choice->id) && threads.restore_window) {
    threads.restore_window(choice->id);
  }
  if (threads.start_screen_sender) {
    threads.start_screen_sender(ScreenShareStart{.choice = *choice,
                                                 .stop = stop,
                                                 .share_active = links.sharing,
                                                 .hardware_encoding = links.hardware_in_use,
                                                 .configured_fps = links.frame_rate_cap,
                                                 .bitrate_cap = share_bitrate_cap(record.quality),
                                                 .shared = links.shared,
                                                 .events = links.events,
                                                 .area = links.area});
  }
  // The application's pointer thread takes precedence over the built-in one. Either gets the
  // sender's stop flag, so raising it once ends both.
  if (threads.start_pointer_thread) {
    threads.start_pointer_thread(stop, links.events);
  } else if (links.pointer_source) {
    record.pointer = FlaggedThread(stop, start_pointer_thread(stop, links.area, links.pointer_source, links.events));
  }
  // Kept across a switch with the same encoder: the new thread feeds the same sources.
  if (plan.republish) links.screen.publish();
}

void set_picker_open(SharingControl& record, const ShareControlLinks& links, bool open) {
  // Raised on opening as well, so opening an already open picker does not leave two sets of
  // preview threads running.
  raise_and_forget(record.preview_stop);
  const auto& threads = links.threads;
  if (open) {
    if (threads.start_picker_threads) record.preview_stop = threads.start_picker_threads(links.shared);
  } else {
    auto state = links.shared->lock();
    state->previews.clear();
    state->share_sources.clear();
    state->audio_apps.clear();
  }
  // The main window stays out of its own previews while the picker is open.
  if (threads.set_main_window_excluded) threads.set_main_window_excluded(open);
}

void set_shared_audio(SharingControl& record, const ShareControlLinks& links, SharedAudioMode mode, std::uint32_t pid) {
  record.shared_sound_quiet_since.reset();
  const auto& make = links.threads.make_shared_audio;
  // The capture object is made on the first real mode and then kept for later changes. Asking for
  // None before that builds nothing.
  if (!record.shared_audio && make && links.shared_audio_hooks && mode != SharedAudioMode::None) {
    record.shared_audio = make(links.shared_audio_hooks());
  }
  if (!record.shared_audio) {
    // Nothing to capture with: the choice is recorded, and nothing is sent.
    store_shared_audio_mode(links.shared, mode, pid);
    record.shared_sound_capture = false;
    return;
  }
  record.shared_audio->set_shared_audio(capture_mode(mode), pid);
  // Read back from the object instead of derived from the mode, so the record holds what the
  // capture itself reports.
  record.shared_sound_capture = record.shared_audio->capturing();
}

// Ends threads only. Unlike a stop through start_share, it leaves the screen publication, the
// sharing flag and the share's shown figures as they are.
void stop_share_threads(SharingControl& record, const ShareControlLinks& links) {
  set_shared_audio(record, links, SharedAudioMode::None, 0);
  raise_and_forget(record.share_stop);
  raise_and_forget(record.preview_stop);
  record.pointer.finish();
  if (links.threads.set_main_window_excluded) links.threads.set_main_window_excluded(false);
}

bool handle_sharing_command(SharingControl& record, const ShareControlLinks& links, const CallCommand& command) {
  using namespace command;
  // The generic lambda at the end takes each command without a lambda of its own and returns
  // false, so the caller can offer it elsewhere. A new sharing command without a case here would
  // pass by silently.
  return std::visit(Overload{
                        [&](const StartShare& c) {
                          start_share(record, links, c.choice);
                          return true;
                        },
                        [&](const StopShare&) {
                          // The sound is ended separately, because start_share does not touch it;
                          // that is what lets shared sound continue across a switch of screen or
                          // window.
                          start_share(record, links, std::nullopt);
                          set_shared_audio(record, links, SharedAudioMode::None, 0);
                          return true;
                        },
                        [&](const SetShareAudio& c) {
                          set_shared_audio(record, links, c.mode, c.process_id);
                          return true;
                        },
                        [&](const SetPickerOpen& c) {
                          set_picker_open(record, links, c.open);
                          return true;
                        },
                        [&](const SetPickerTab& c) {
                          links.shared->lock()->picker_windows_tab = c.windows;
                          return true;
                        },
                        [&](const SetShareQuality& c) {
                          set_share_quality(record, links, c.quality);
                          return true;
                        },
                        [&](const SetHardwareEncoding& c) {
                          record.hardware_wanted = c.on;  // counts from the next share
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    command);
}

// Returns true even for a stale failure: the event was a sharing event and needs no other handler.
// A failure that names no share is taken as the current one's.
bool handle_sharing_event(SharingControl& record, const ShareControlLinks& links, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const ShareFailed& e) {
                          // A share that was already replaced or stopped ended by itself.
                          if (e.share && e.share != record.share_stop) return true;
                          start_share(record, links, std::nullopt);
                          // The sound shared with the picture ends with it, as on a stop.
                          set_shared_audio(record, links, SharedAudioMode::None, 0);
                          // Written last, because start_share clears the status line; set any
                          // earlier, the reason would be lost before the user saw it.
                          links.shared->lock()->share_status = e.reason;
                          return true;
                        },
                        [&](const EncoderFailed& e) {
                          encoder_failed(record, links, e.error);
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    event);
}

// The engine's entries: the sharing control on the engine's record and links.

void start_share(CallEngine& engine, const std::optional<ShareChoice>& choice) {
  // Both locals must stay alive until the call returns, as the links refer to them. The other
  // engine entries follow the same pattern.
  EngineLinks links(engine);
  EngineScreen screen(engine);
  start_share(engine.share_control, share_control_links(engine, links, screen), choice);
}

void set_picker_open(CallEngine& engine, bool open) {
  EngineLinks links(engine);
  EngineScreen screen(engine);
  set_picker_open(engine.share_control, share_control_links(engine, links, screen), open);
}

void set_shared_audio(CallEngine& engine, SharedAudioMode mode, std::uint32_t pid) {
  EngineLinks links(engine);
  EngineScreen screen(engine);
  set_shared_audio(engine.share_control, share_control_links(engine, links, screen), mode, pid);
}

void stop_local_media_threads(CallEngine& engine) {
  stop_microphone(engine);
  EngineLinks links(engine);
  EngineScreen screen(engine);
  stop_share_threads(engine.share_control, share_control_links(engine, links, screen));
}

bool handle_sharing_command(CallEngine& engine, const CallCommand& command) {
  EngineLinks links(engine);
  EngineScreen screen(engine);
  return handle_sharing_command(engine.share_control, share_control_links(engine, links, screen), command);
}

bool handle_sharing_event(CallEngine& engine, const CallEvent& event) {
  EngineLinks links(engine);
  EngineScreen screen(engine);
  return handle_sharing_event(engine.share_control, share_control_links(engine, links, screen), event);
}

}  // namespace vokari::engine
