#include "src/engine/engine_loop.h"

#include <algorithm>
#include <random>

#include "src/engine/admission.h"
#include "src/engine/call_statistics.h"
#include "src/engine/file_transfer.h"
#include "src/engine/media_room.h"
#include "src/engine/feature_entries.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "platform/process/processes.h"
#include "src/engine/sharing.h"
#include "utils/async/spawn.h"
#include "utils/async/wait.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace asio = boost::asio;

namespace {

bool read_mic_open(CallEngine& engine) { return engine.shared->read()->mic_open; }

// Sets the microphone-open flag and applies it, to the thread and to the voice track.
void set_mic_open(CallEngine& engine, bool open) {
  {
    auto state = engine.shared->lock();
    state->mic_open = open;
    if (open) clear_notice(*state, kHostMutedText);  // the host's mute has ended
  }
  apply_mic_state(engine, open);
  set_voice_track_muted(engine, !open);
}

void set_person_volume(CallEngine& engine, const PersonKey& person, float gain, bool voice) {
  if (auto it = engine.people.find(person); it != engine.people.end()) {
    engine.mixer->set_volume(voice ? it->second.voice_key : it->second.shared_sound_key, gain);
  }
  auto state = engine.shared->lock();
  const auto& rows = state.seen().participants;
  if (std::none_of(rows.begin(), rows.end(), [&](const ParticipantRow& r) { return r.key == person; })) return;
  for (auto& row : state->participants) {
    if (row.key != person) continue;
    (voice ? row.voice_volume : row.shared_volume) = gain;
  }
}

void refresh_audio_settings(CallEngine& engine) {
  if (!engine.media.refresh_audio_settings) return;
  wasapi::AudioSettings settings = engine.media.refresh_audio_settings();
  auto state = engine.shared->lock();
  state->input_devices = std::move(settings.input_devices);
  state->output_devices = std::move(settings.output_devices);
  state->default_input_name = settings.default_input_name.value_or("");
  state->default_output_name = settings.default_output_name.value_or("");
  state->noise_profile = wasapi::refreshed_noise_status(state->noise_profile, settings.file_status);
}

// Every minute the memory freed meanwhile goes back to the system: a long call with people
// coming and going frees much of what each of them took, in many threads' pools.
constexpr std::uint64_t kTicksPerMemoryReturn = 600;

// The instant is taken when the wait begins, not when the task gets its first step.
asio::awaitable<void> hang_up_timer(std::shared_ptr<rt::Clock> clock, rt::MonoTime at,
                                    rt::QueueSender<CallEvent> events) {
  rt::Sleep due(*clock, at);
  co_await due.wait();
  events.send(Tick{});
}

// Whether a chat line of the user is still unconfirmed or kept for a room.
bool has_unconfirmed_lines(const DataPathRecord& record) {
  return !record.awaited_lines.empty() ||
         std::any_of(record.waiting.begin(), record.waiting.end(), [](const auto& r) { return r.chat_line != 0; });
}

// The call is ending: every chat line of the user not yet confirmed by everyone, or still
// kept for a room, shows as not sent; a receipt that comes later changes nothing, and the
// kept lines are not sent any more. Whether there was any.
bool give_up_unconfirmed_lines(DataPathRecord& record, SharedCall& shared) {
  const bool any = has_unconfirmed_lines(record);
  for (const auto& [counter, line] : record.awaited_lines)
    mark_chat_line(shared, line.chat_line, ChatDelivery::NotSent);
  record.awaited_lines.clear();
  std::erase_if(record.waiting, [&](const DataPacketRequest& request) {
    if (request.chat_line == 0) return false;
    mark_chat_line(shared, request.chat_line, ChatDelivery::NotSent);
    return true;
  });
  for (auto it = record.kept_for.begin(); it != record.kept_for.end();) {
    std::erase_if(it->second, [](const auto& kept) { return kept->chat_line != 0; });
    it = it->second.empty() ? record.kept_for.erase(it) : std::next(it);
  }
  return any;
}

// Wakes the engine with a tick after `wait` on `clock`, for a waiting hang-up that ends by
// `ends` at the latest.
DataPathRecord::HangUpWait hang_up_wait(CallEngine& engine, std::shared_ptr<rt::Clock> clock, rt::Duration wait,
                                        rt::MonoTime ends) {
  const rt::MonoTime due = clock->now() + wait;
  return DataPathRecord::HangUpWait{
      .clock = clock,
      .due = due,
      .timer = rt::spawn(*engine.signalling.executor, hang_up_timer(clock, due, engine.event_sender), "colgar"),
      .ends = ends};
}

// A hang-up with chat lines that not everyone has confirmed yet waits for their receipts in
// the media room, `kHangUpReceiptWait` at most: until then the lines may still be on their
// way, and a room closed under them loses them. Without a media room nothing can confirm
// them: the lines kept for one show as not sent at once, for `kNotSentShownAtHangUp`,
// before the call ends. False when it goes at once (nothing unconfirmed, or a second
// hang-up).
bool defer_hang_up(CallEngine& engine, bool& showing) {
  auto& wait = engine.data_path.hang_up_wait;
  if (wait || !engine.signalling.executor || !has_unconfirmed_lines(engine.data_path)) return false;
  const auto& session = engine.media_room.session;
  if (session && session->room) {
    auto clock = session->room->room->clock;
    const rt::MonoTime ends = clock->now() + kHangUpLimit;
    wait.emplace(hang_up_wait(engine, std::move(clock), kHangUpReceiptWait, ends));
    showing = false;
    return true;
  }
  give_up_unconfirmed_lines(engine.data_path, *engine.shared);
  // The engine's clock outlives its loop, which ends this wait before it returns.
  auto clock = std::shared_ptr<rt::Clock>(std::shared_ptr<void>{}, &engine.clock);
  const rt::MonoTime ends = clock->now() + kNotSentShownAtHangUp;
  wait.emplace(hang_up_wait(engine, std::move(clock), kNotSentShownAtHangUp, ends));
  showing = true;
  return true;
}

void end_hang_up_wait(CallEngine& engine) {
  if (auto& wait = engine.data_path.hang_up_wait) {
    wait->timer.abort();
    wait.reset();
  }
}

// A waiting hang-up goes once every line is confirmed. When its time is up first, the
// lines still unconfirmed show as not sent, on the call screen, for the rest of
// `kHangUpLimit` (`showing`); then it goes. The window is told after this step,
// so it has the marks before the call ends and the person sees which lines did not get
// through.
void settle_hang_up(CallEngine& engine, bool& showing) {
  auto& wait = engine.data_path.hang_up_wait;
  if (!wait) return;
  const bool due = wait->clock->now() >= wait->due;
  if (!showing) {
    if (has_unconfirmed_lines(engine.data_path) && !due) return;
    if (give_up_unconfirmed_lines(engine.data_path, *engine.shared)) {
      auto clock = wait->clock;
      const rt::MonoTime ends = wait->ends;
      end_hang_up_wait(engine);
      // What is left of the hang-up's time; when nothing is, the marks still reach the
      // window in this step's view, and the call ends on the next step.
      const rt::MonoTime now = clock->now();
      const rt::Duration left = ends > now ? rt::Duration(ends - now) : rt::Duration::zero();
      wait.emplace(hang_up_wait(engine, std::move(clock), left, ends));
      showing = true;
      return;
    }
  } else if (!due) {
    return;
  }
  end_hang_up_wait(engine);
  handle_admission_command(engine, command::HangUp{});
}

void handle_command(CallEngine& engine, const CallCommand& command, bool& hang_up_showing) {
  using namespace command;
  if (std::holds_alternative<HangUp>(command)) {
    if (defer_hang_up(engine, hang_up_showing)) return;
    end_hang_up_wait(engine);
  }
  // A call opened while a hang-up still waits: the old call ends first, so that its wait,
  // when it runs out, cannot end the new one.
  if ((std::holds_alternative<OpenRoom>(command) || std::holds_alternative<JoinLink>(command)) &&
      engine.data_path.hang_up_wait) {
    end_hang_up_wait(engine);
    hang_up_showing = false;
    handle_admission_command(engine, HangUp{});
  }
  if (handle_admission_command(engine, command)) return;
  if (handle_room_control_command(engine, command)) return;
  if (handle_sharing_command(engine, command)) return;
  if (handle_file_command(engine, command)) return;
  std::visit(Overload{
                 [&](const ToggleMute&) { set_mic_open(engine, !read_mic_open(engine)); },
                 [&](const SetMicOpen& c) { set_mic_open(engine, c.open); },
                 [&](const SetMicPreview& c) {
                   engine.microphone.preview_wanted = c.on;
                   apply_mic_state(engine, read_mic_open(engine));
                 },
                 [&](const SetEchoCancel& c) { engine.microphone.flags->echo_cancel.store(c.on); },
                 [&](const StartNoiseMeasure&) {
                   {
                     std::lock_guard lock(engine.microphone.noise->mutex);
                     engine.microphone.noise->processor.start_measure();
                   }
                   engine.shared->lock()->measuring = true;
                 },
                 [&](const SetVoiceLeveling& c) {
                   engine.microphone.flags->leveling.store(c.on);
                   engine.shared->lock()->voice_leveling = c.on;
                 },
                 [&](const SetPushToTalk& c) {
                   engine.microphone.flags->push_to_talk.store(c.on);
                   engine.shared->lock()->push_to_talk = c.on;
                 },
                 [&](const SetNoiseReduction& c) {
                   engine.microphone.flags->noise_reduction.store(c.on);
                   engine.shared->lock()->noise_reduction = c.on;
                 },
                 [&](const RefreshAudioSettings&) { refresh_audio_settings(engine); },
                 [&](const SetVoiceVolume& c) { set_person_volume(engine, c.person, c.gain, true); },
                 [&](const SetSharedVolume& c) { set_person_volume(engine, c.person, c.gain, false); },
                 [&](const SetInputDevice& c) {
                   engine.audio_choices->set_input_device(c.device);
                   engine.shared->lock()->chosen_input = c.device;
                   apply_mic_state(engine, read_mic_open(engine));  // reopens on the new device
                 },
                 [&](const SetOutputDevice& c) {
                   engine.audio_choices->set_output_device(c.device);
                   engine.shared->lock()->chosen_output = c.device;
                 },
                 [&](const ShowNotice& c) { engine.shared->lock()->notice = c.text; },
                 [&](const Reserved25&) {},
                 // The media-room session, room control, sharing control and file transfer take
                 // the other commands.
                 [&](const auto&) {},
             },
             command);
}

// The statistics pass of a tick, which the loop waits for; a command that comes meanwhile
// ends it at its next wait, and the loop takes the command at once. A pass holds the loop
// up to its requests' limit, longer on a loaded machine, and a hang-up (or anything else the
// person asked for) must not wait behind it; the figures the pass had applied stay, and the
// next pass is 2 s later. The loop touches the engine only after the pass has ended.
asio::awaitable<void> run_statistics_pass(CallEngine& engine, rt::QueueReceiver<CallCommand>& commands) {
  auto executor = co_await asio::this_coro::executor;
  auto pass = rt::spawn(executor, statistics_pass(engine), "estadisticas");
  co_await rt::wait_ready(pass, commands);
  if (!pass.finished()) pass.abort();
  (void)co_await pass.join();
}

asio::awaitable<void> handle_tick(CallEngine& engine, std::uint64_t& tick_count,
                                  rt::QueueReceiver<CallCommand>& commands) {
  ++tick_count;
  const std::uint32_t peak = engine.shared_sound_peak->exchange(0, std::memory_order_acq_rel);
  const bool silent = shared_sound_silent(engine.share_control.shared_sound_quiet_since,
                                          engine.share_control.shared_sound_capture, peak, engine.clock.now());

  struct Keys {
    PersonKey person;
    std::uint64_t voice, shared_sound;
  };
  std::vector<Keys> keys;
  keys.reserve(engine.people.size());
  for (const auto& [person, record] : engine.people)
    keys.push_back({person, record.voice_key, record.shared_sound_key});
  // Most ticks change nothing the window sees: then nothing is published.
  const bool unchanged = [&] {
    auto state = engine.shared->read();
    if (state->shared_audio_silent != silent) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const Keys& k) {
      auto row = std::find_if(state->participants.begin(), state->participants.end(),
                              [&](const ParticipantRow& r) { return r.key == k.person; });
      return row == state->participants.end() || (row->voice_source == k.voice && row->shared_source == k.shared_sound);
    });
  }();
  if (!unchanged) {
    auto state = engine.shared->lock();
    state->shared_audio_silent = silent;
    for (const auto& k : keys) {
      auto row = std::find_if(state->participants.begin(), state->participants.end(),
                              [&](const ParticipantRow& r) { return r.key == k.person; });
      if (row == state->participants.end()) continue;
      row->voice_source = k.voice;
      row->shared_source = k.shared_sound;
    }
  }
  if (tick_count % kTicksPerMemoryReturn == 0) platform::return_free_memory();
  // Not while a hang-up waits: the figures are of a call about to end, and the pass would
  // hold the hang-up's step up to its requests' limits.
  if (tick_count % kTicksPerStatistics == 0 && !engine.data_path.hang_up_wait) {
    // The loop waits for the pass; each of its requests has a time limit, and a command
    // ends it early.
    ++engine.statistics.passes;
    co_await run_statistics_pass(engine, commands);
  }
  co_return;
}

asio::awaitable<void> handle_event(CallEngine& engine, const CallEvent& event, std::uint64_t& tick_count,
                                   rt::QueueReceiver<CallCommand>& commands) {
  if (std::holds_alternative<Tick>(event)) co_await handle_tick(engine, tick_count, commands);
  if (handle_signalling_event(engine, event)) co_return;
  if (handle_media_room_event(engine, event)) co_return;
  if (handle_room_control_event(engine, event)) co_return;
  if (handle_sharing_event(engine, event)) co_return;
  handle_file_event(engine, event);
}

}  // namespace

bool shared_sound_silent(std::optional<rt::MonoTime>& quiet_since, bool capture_running, std::uint32_t peak,
                         rt::MonoTime now) {
  const float level = static_cast<float>(peak) / 1000.0f;
  if (!capture_running || level > kSilenceLevel) {
    quiet_since.reset();
    return false;
  }
  if (!quiet_since) quiet_since = now;
  return now - *quiet_since > kSilenceAfter;
}

asio::awaitable<void> ticker_task(rt::QueueSender<CallEvent> events, rt::Clock& clock,
                                  std::shared_ptr<std::atomic<bool>> unhandled) {
  rt::Interval interval(clock, kTickPeriod);
  for (;;) {
    co_await interval.tick();
    if (unhandled->exchange(true, std::memory_order_acq_rel)) continue;
    if (!events.send(Tick{})) co_return;
  }
}

asio::awaitable<void> engine_loop(CallEngine& engine, rt::QueueReceiver<CallCommand> commands, LoopOptions options) {
  wasapi::AudioThreads audio;
  if (engine.media.start_audio_threads) audio = engine.media.start_audio_threads(engine.audio_stop, engine.mixer);
  rt::QueueReceiver<CallEvent> events = std::move(*engine.event_receiver);
  engine.event_receiver.reset();
  auto executor = co_await asio::this_coro::executor;
  engine.signalling.executor = executor;
  auto tick_unhandled = std::make_shared<std::atomic<bool>>(false);
  auto ticker = rt::spawn(executor, ticker_task(engine.event_sender, engine.clock, tick_unhandled), "ticker");
  std::uint64_t tick_count = 0;
  // A waiting hang-up shows the lines it marked not sent (Idle is the next step after).
  bool hang_up_showing = false;
  auto rng = std::make_unique<std::mt19937>(options.seed ? *options.seed
                                                         : static_cast<std::uint32_t>(rt::detail::random_seed()));

  for (;;) {
    auto next = co_await rt::select_with(*rng, events, commands);
    if (next.index() == 0) {
      auto& event = std::get<0>(next);
      if (!event) break;
      if (std::holds_alternative<Tick>(*event)) tick_unhandled->store(false, std::memory_order_release);
      {
        // The window sees the step's changes together, in one view.
        SharedCall::Step step(*engine.shared);
        co_await handle_event(engine, *event, tick_count, commands);
        settle_hang_up(engine, hang_up_showing);
      }
      engine.repaint();
      if (options.on_event) options.on_event(*event);
      release_room_event(engine, *event);
    } else {
      auto& command = std::get<1>(next);
      if (!command) break;
      {
        SharedCall::Step step(*engine.shared);
        handle_command(engine, *command, hang_up_showing);
      }
      if (options.on_command) options.on_command(*command);
    }
  }

  // A queue closed: the engine ends, leaving its media room first.
  ticker.abort();
  end_hang_up_wait(engine);
  stop_signalling(engine);
  co_await leave_media_room(engine, events, kLeaveRoomLimit);
  engine.audio_stop->store(true, std::memory_order_release);
  events.reset();
  audio = {};  // joins the playout and echo-reference threads
  commands.reset();
}

}  // namespace vokari::engine
