/*
 * Keeps the engine in step with its media room, from the outcome of a join to leaving. Events
 * enter through handle_media_room_event, which compares their attempt number with the current one,
 * so late news of a room given up changes nothing. A connected room goes into the session with a
 * new data queue, and the local tracks are published; after that most room events end in
 * sync_remote_tracks, which matches the running receivers and video tasks to the room's
 * subscriptions. Losing the room undoes this, raises the attempt number and joins again while the
 * call has a room.
 */
#include "src/engine/media_room.h"

#include <algorithm>
#include <set>
#include <thread>

#include "media/factory/runtime.h"
#include "media/video/video_source.h"
#include "room/data.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "src/engine/engine_notice.h"
#include "src/engine/media_tasks.h"
#include "src/engine/people.h"
#include "src/engine/peer_messages.h"
#include "src/engine/engine_links.h"
#include "src/engine/remote_control.h"
#include "src/engine/retry_timers.h"
#include "src/proto/sealed.h"
#include "src/wasapi/media_glue.h"
#include "utils/async/spawn.h"
#include "utils/async/spawn_beside.h"
#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace {

MediaRoomSession& session(CallEngine& engine) { return room_session(engine); }

// The pointer to member picks which of the session's task lists keeps the handle.
template <class Task>
void start_task(CallEngine& engine, Task task, std::string name,
                std::vector<rt::JoinHandle<void>> MediaRoomSession::*list = &MediaRoomSession::tasks) {
  start_room_task(engine, std::move(task), std::move(name), list);
}

// Nothing is asked until the returned request is called. The coroutine reads the track from the
// closure and not from its own frame, so the request must stay alive until its reply has arrived.
// A room error is turned into text here, so the statistics pass needs no room types.
template <class Track>
StatsRequest stats_request(Track track) {
  return [track = std::move(track)]() -> boost::asio::awaitable<StatsReply> {
    std::expected<std::vector<stats::RtcStats>, room::RoomError> reply;
    if constexpr (std::is_same_v<Track, room::LocalTrack>) {
      reply = co_await room::local_track_get_stats(track);
    } else {
      reply = co_await room::remote_track_get_stats(track);
    }
    if (!reply) co_return std::unexpected(room::to_string(reply.error()));
    co_return std::move(*reply);
  };
}

// The connected room as the statistics pass reads it.
class SessionStatistics final : public RoomStatistics {
 public:
  SessionStatistics(std::shared_ptr<MediaRoomHandle> room, std::weak_ptr<MediaRoomSession> session)
      : room_(std::move(room)), session_(std::move(session)) {}

  // Only publications that have a video track at this moment give a request; audio and
  // publications without a track are passed over.
  std::vector<StatsRequest> local_video_requests() override {
    std::vector<StatsRequest> out;
    for (const auto& [sid, publication] : room::local_track_publications(room_->room.local_participant())) {
      auto track = room::local_publication_track(publication);
      if (track && std::holds_alternative<room::LocalVideoTrack>(*track)) out.push_back(stats_request(*track));
    }
    return out;
  }

  // A participant without any subscribed track still gets an entry, with an empty track list.
  std::vector<RemoteParticipantRequests> remote_requests() override {
    std::vector<RemoteParticipantRequests> out;
    for (const auto& [identity, participant] : room_->room.remote_participants()) {
      RemoteParticipantRequests entry{.identity = identity, .tracks = {}};
      for (const auto& [sid, publication] : room::remote_track_publications(participant)) {
        auto track = room::remote_publication_track(publication);
        if (!track) continue;
        entry.tracks.push_back({.shared_sound = publication.source() == room::TrackSource::ScreenShareAudio,
                                .request = stats_request(*track)});
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  void set_shared_sound_minimum_delay(const PersonKey& person, double seconds) override;

 private:
  std::shared_ptr<MediaRoomHandle> room_;
  // Held weakly, so that this object does not keep a session alive; once the session is gone, a
  // delay change does nothing.
  std::weak_ptr<MediaRoomSession> session_;
};

// What a source is called in a notice.
std::string_view source_words(LocalSource source) {
  switch (source) {
    case LocalSource::Voice: return "tu voz";
    case LocalSource::Music: return "el sonido compartido";
    case LocalSource::Screen: return "tu pantalla";
  }
  return "tu voz";
}

// Being in the media room is not enough to be heard or shown: on_data and sync_remote_tracks both
// ask this before they treat a participant as a member of the call.
bool in_roster(const CallEngine& engine, const PersonKey& key) {
  const auto& roster = engine.admission.roster;
  return std::any_of(roster.begin(), roster.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
}

// A null pointer and a source of another kind both fail the cast and give nullopt, on which the
// publishing functions return without doing anything.
std::optional<media::NativeAudioSource> native_source(const std::shared_ptr<wasapi::DirectAudioSource>& source) {
  auto* media_source = dynamic_cast<wasapi::MediaAudioSource*>(source.get());
  if (!media_source) return std::nullopt;
  return media_source->source();
}

// Options of an audio track: simulcast always; discontinuous transmission and redundant
// audio for a voice only.
room::TrackPublishOptions audio_options(std::uint64_t max_bitrate, bool voice, room::TrackSource source) {
  room::TrackPublishOptions options;
  options.audio_encoding = max_bitrate;
  options.dtx = voice;
  options.red = voice;
  options.simulcast = true;
  options.source = source;
  return options;
}

void publish_voice(CallEngine& engine) {
  auto& s = session(engine);
  auto source = native_source(engine.voice_source);
  if (!source) return;
  // Made muted when the microphone is closed now; a later mute change is handed over after
  // this, so it lands after it.
  const bool muted = !engine.shared->read()->mic_open;
  publish_local_track(
      engine, LocalSource::Voice,
      [voice = s.voice_track, source = *source, muted] {
        // The track is muted before it is handed back for publishing, so a closed microphone does
        // not start out open.
        auto track = room::create_local_audio_track(std::string(kVoiceTrack), source);
        if (muted) room::track_set_muted(room::Track(track), true);
        *voice = track;
        return room::LocalTrack(std::move(track));
      },
      audio_options(64'000, /*voice=*/true, room::TrackSource::Microphone));
}

// Takes over a room whose attempt number has already been checked. The order matters: the earlier
// room is closed before its handle is overwritten, and the new publisher is in place before the
// data-send task that uses it starts and before waiting control messages get a queue to go into.
void on_media_room_connected(CallEngine& engine, std::shared_ptr<MediaRoomHandle> room,
                             std::shared_ptr<MediaRoomEvents> events) {
  auto& s = session(engine);
  (void)library_of(s);  // kept from the first connected room on
  if (s.room && s.room != room) close_room(engine, s.room);
  s.room = room;
  engine.shared->lock()->reconnecting = false;
  // A later run of failures starts counting from zero and gets its quiet retries again.
  engine.media_room.failures = 0;
  clear_media_join_notice(engine.media_room, *engine.shared);
  forward_room_events(*room, std::move(*events), engine.event_sender, engine.media_room.attempt);

  // A new queue: dropping the previous sender ends the previous data-send task, which
  // hands back what it could not send.
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  engine.data_path.publisher = std::make_shared<RoomDataPublisher>(room);
  engine.statistics.room = std::make_shared<SessionStatistics>(room, engine.media_room.session);
  if (engine.signalling.executor) {
    s.reap();
    // The previous task is moved to the general list and not dropped, so it can finish handing
    // back its unsent packets while the new one already runs.
    if (s.data_send) s.tasks.push_back(std::move(s.data_send));
    s.data_send = rt::spawn_beside(
        *engine.signalling.executor,
        data_send_task(std::move(rx), engine.data_path.publisher, engine.event_sender, engine.media_room.attempt),
        "datos-sala");
  }
  open_control_queue(engine, std::move(tx), engine.media_room.attempt);

  // The new room has none of the local tracks, so whatever is in use now is published again.
  // People may also have been in the room before this one joined, hence the sync at the end.
  publish_voice(engine);
  if (engine.share_control.shared_sound_capture) publish_shared_sound(engine);
  if (engine.sharing->load()) republish_screen(engine);
  sync_remote_tracks(engine);
}

// Records a finished publication if it is still the one wanted. Each publish of a source carries a
// request number: when request 3 is pending and request 2 reports done, the track of request 2 is
// unpublished and request 3 stays pending.
void on_publish_done(CallEngine& engine, const PublishDone& done) {
  auto& s = session(engine);
  const std::string_view name = track_name(done.source);
  auto pending = s.pending.find(name);
  if (pending == s.pending.end() || pending->second != done.request) {
    // Withdrawn or superseded while it was under way: it goes at once.
    unpublish_sid(engine, done.track_sid);
    return;
  }
  s.pending.erase(pending);
  auto held = s.publications.find(name);
  // An older track under the same name is withdrawn only now that its replacement is published.
  if (held != s.publications.end() && held->second != done.track_sid) unpublish_sid(engine, held->second);
  s.publications[std::string(name)] = done.track_sid;
  // Sharing may have stopped while the publish was under way. The sid is stored first, so that the
  // track can be withdrawn by its name.
  if (done.source == LocalSource::Screen && !engine.sharing->load()) unpublish_source(engine, kScreenTrack);
  if (done.source == LocalSource::Music && !engine.share_control.shared_sound_capture)
    unpublish_source(engine, kMusicTrack);
}

void on_publish_failed(CallEngine& engine, const PublishFailed& failed) {
  auto& s = session(engine);
  const std::string_view name = track_name(failed.source);
  // The request number is compared so that a late failure does not clear a newer request for the
  // same source.
  if (auto pending = s.pending.find(name); pending != s.pending.end() && pending->second == failed.request) {
    s.pending.erase(pending);
  }
  // The room's own (English) text goes to the log only.
  log::logger("motor").warn("no se pudo publicar {}: {}", track_name(failed.source), failed.error);
  show_notice(engine, "No se pudo enviar " + std::string(source_words(failed.source)));
}

// The rows themselves stay, as these people are still in the call; only what depended on the media
// room is reset. The next sync_remote_tracks sets the flags again for those it finds there.
void clear_row_media_flags(CallEngine& engine) {
  auto state = engine.shared->lock();
  for (auto& row : state->participants) {
    row.in_media_room = false;
    row.shares_screen = false;
    row.sends_shared_audio = false;
    row.selected = false;
    row.control_asked = false;
  }
}

// Clears away everything tied to the lost room and then joins again. The room goes to its closing
// task, and the data-send task moves to the general list to end there.
void on_room_lost(CallEngine& engine) {
  auto& s = session(engine);
  engine.shared->lock()->reconnecting = true;
  // A closed engine carries nothing into the next room.
  engine.data_path.carried_data_held = false;
  // The lost room may still hold its engine and tasks: it is closed, not only dropped.
  let_go_of_room(s.room);
  // The exchange empties the session's handle in the same step, so sync_remote_tracks returns
  // early until another room is connected.
  if (s.room) start_task(engine, close_room_task(std::exchange(s.room, nullptr), s.library), "cerrar-sala");
  s.forget_room_media();
  // Its data-send task hands back what the lost room could not send.
  if (s.data_send) s.tasks.push_back(std::exchange(s.data_send, {}));
  retire_control_queue(engine);
  engine.data_path.publisher.reset();
  engine.statistics.room.reset();
  // From here on, events still queued from the lost room carry an old number and are ignored. It
  // is raised before the new join starts, so that the join runs under the new number.
  ++engine.media_room.attempt;
  clear_row_media_flags(engine);
  if (engine.admission.room) start_media_join(engine);
}

// Remote control is withdrawn before the departure is told. An identity that gives no key skips
// both, but the tracks are still synced.
void on_participant_gone(CallEngine& engine, const room::RemoteParticipant& participant) {
  if (auto key = key_from_identity(participant.identity())) {
    EngineLinks links(engine);
    withdraw_remote_control(engine.remote_control, links.remote_control(), *key);
    tell(engine, notice::LeftMediaRoom{*key});
  }
  sync_remote_tracks(engine);
}

// Who left the call less than `kDepartedGrace` ago, if `key` did.
const MediaRoomSession::Departed* departed_sender(CallEngine& engine, const PersonKey& key) {
  // The returned pointer leads into the session's record, so it is for use within the current
  // event and must not be kept.
  const auto& departed = session(engine).departed;
  auto it = departed.find(key);
  if (it == departed.end() || engine.clock.now() - it->second.at > kDepartedGrace) return nullptr;
  return &it->second;
}

// Sorts a packet by its topic: "f" is a file chunk, passed on as it is, and "c" is a sealed
// control message that must be opened first. Packets with another topic, without a sender, or from
// someone neither in the roster nor just departed are dropped without a notice.
void on_data(CallEngine& engine, const room::event::DataReceived& data) {
  // The room may not list the sender yet (their arrival is still on its way) or any more.
  if (!data.sender_identity || !data.payload || !data.topic) return;
  const auto key = key_from_identity(*data.sender_identity);
  if (!key) return;
  // Someone who has just left may still have lines on their way; only chat counts then.
  const bool listed = in_roster(engine, *key);
  const MediaRoomSession::Departed* departed = listed ? nullptr : departed_sender(engine, *key);
  if (!listed && !departed) return;
  // A view into the event's payload without a copy, valid only as long as the event is.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.payload->data()), data.payload->size());
  if (*data.topic == "f") {
    if (listed) tell(engine, notice::FileChunkArrived{*key, bytes});
    return;
  }
  const auto& keys = engine.signalling.room_keys;
  if (*data.topic != "c" || !keys) return;
  const auto now = unix_now_seconds(engine.clock);
  // Opening also takes the session's replay record. The sender named inside the sealed message
  // must then be the one the room reports, so a participant cannot pass on another's message as
  // their own.
  auto opened = proto::open_sealed(*keys, engine.own_key, now, session(engine).replay, bytes);
  if (!opened || opened->sender != *key) return;
  auto* control = std::get_if<proto::Control>(&opened->payload);
  if (!control) return;
  // Receipts are taken before the roster result is looked at, so one from somebody who has just
  // left still counts for the line it confirms.
  if (auto* receipt = std::get_if<proto::Receipt>(&control->control)) {
    take_receipt(engine, *key, receipt->counter);
    return;
  }
  const bool chat = std::holds_alternative<proto::Chat>(control->control);
  if (listed) {
    // The receipt carries the counter this line was sealed with, by which its sender finds the
    // line again. It is sent for chat only; a receipt is never answered with another.
    tell(engine, notice::PeerMessageArrived{*key, control->control});
    // Its sender learns who has the line.
    if (chat) send_peer_message(engine, *key, proto::Receipt{.counter = opened->counter});
  } else if (chat) {
    // The pointer is set here: a sender neither listed nor departed was turned away above. The
    // name comes from the departure record, as the roster no longer has this person.
    tell(engine,
         notice::DepartedChatArrived{.author = departed->name, .text = std::get<proto::Chat>(control->control).text});
  }
}

void handle_room_event(CallEngine& engine, const room::RoomEvent& event) {
  namespace ev = room::event;
  // Counted before the event is handled, so Reconnected sets the count back to 0 after its own
  // increment and the next event makes it 1.
  ++engine.data_path.room_events_since_back;
  std::visit(Overload{
                 [&](const ev::ParticipantConnected&) { sync_remote_tracks(engine); },
                 [&](const ev::TrackSubscribed&) { sync_remote_tracks(engine); },
                 [&](const ev::TrackUnsubscribed&) { sync_remote_tracks(engine); },
                 [&](const ev::TrackPublished&) { sync_remote_tracks(engine); },
                 [&](const ev::TrackUnpublished&) { sync_remote_tracks(engine); },
                 [&](const ev::ParticipantDisconnected& e) { on_participant_gone(engine, e.participant); },
                 [&](const ev::DataReceived& e) { on_data(engine, e); },
                 [&](const ev::LocalTrackRepublished& e) {
                   // A full restart published the track again under a new sid.
                   for (auto& [name, sid] : session(engine).publications) {
                     // Without this the session would keep the old sid, and a later unpublish
                     // would name a track that is no longer there.
                     if (sid == e.previous_sid) sid = e.publication.sid();
                   }
                 },
                 [&](const ev::Disconnected&) { on_room_lost(engine); },
                 [&](const ev::Reconnecting&) {
                   engine.shared->lock()->reconnecting = true;
                   engine.data_path.carried_data_held = true;
                 },
                 [&](const ev::Reconnected&) {
                   engine.shared->lock()->reconnecting = false;
                   engine.data_path.room_events_since_back = 0;
                 },
                 [&](const auto&) {},
             },
             event);
  // Each event may be the return kept messages wait for, or the one that ends the wait.
  send_waiting_control(engine);
}

// Starts "audio-recibido" for `track` into mixer source `mixer_key`; a thread already
// playing into that source stops.
void start_receiver(CallEngine& engine, std::uint64_t mixer_key, const std::string& sid,
                    const room::RemoteAudioTrack& track) {
  auto& s = session(engine);
  // A mixer source has one receiver at a time. When a voice comes back under a new sid, the old
  // thread is told to stop and its sid is forgotten, which lets that track be handled again.
  if (auto it = s.receivers.find(mixer_key); it != s.receivers.end()) {
    s.handled.erase(it->second.sid);
    s.stop_receiver(std::move(it->second));
    s.receivers.erase(it);
  }
  ReceiveThread thread;
  thread.sid = sid;
  // Both flags are shared with the thread, because its entry is moved out of the map when it is
  // stopped and the thread may run on for a while.
  thread.stop = std::make_shared<std::atomic<bool>>(false);
  thread.done = std::make_shared<std::atomic<bool>>(false);
  thread.thread =
      std::jthread([rtc = track.rtc_track(), stop = thread.stop, done = thread.done, mixer = engine.mixer, mixer_key] {
        wasapi::remote_audio_thread(rtc, stop, mixer, mixer_key);
        // Stored last and with release order, so a reader that sees it with acquire order knows
        // the playing has ended.
        done->store(true, std::memory_order_release);
      });
  s.receivers.emplace(mixer_key, std::move(thread));
}

// What one pass of sync_remote_tracks learns about a person, gathered before the shared state is
// locked. The video pair is set only when this pass starts a new video track; otherwise the row
// keeps the slot and counter it has.
struct RowMedia {
  bool screen = false;
  bool shared_audio = false;
  std::optional<std::pair<std::shared_ptr<ScreenFrameSlot>, std::shared_ptr<std::atomic<std::uint32_t>>>> video;
};

}  // namespace

// Handles a failed join of the current attempt: counts it, arms the timer, and then either joins
// again at once or tells the user. A refused room allows 0 quiet failures, so already at the first
// one 0 < 0 is false and the notice is shown.
void media_join_failed(MediaRoomRecord& record, const MediaJoinLinks& links, const MediaRoomFailed& failed) {
  if (failed.attempt != record.attempt) return;
  auto& s = room_session(record);
  s.join_under_way.reset();
  const std::uint32_t before = record.failures;
  record.failures = before + 1;
  log::logger("motor").warn("no se pudo entrar a la sala de medios (fallo {}, {}): {}", before + 1,
                            media_join_failure_name(failed.error.kind), failed.error.detail);
  // The timer also brings back a join that gave up after the quiet retries.
  if (links.executor) {
    s.retry_timers.push_back(
        rt::spawn(*links.executor, media_retry_timer(record.failures, links.events, links.clock), "reintento-medios"));
  }
  if (before < media_join_retry(failed.error.kind).quiet_failures) {
    start_media_join(record, links);
  } else {
    // The exact text is kept so that clear_media_join_notice can tell this notice from one shown
    // after it.
    record.failure_notice = media_join_notice(failed.error.kind);
    show_notice(links.shared, *record.failure_notice);
  }
}

void clear_media_join_notice(MediaRoomRecord& record, SharedCall& shared) {
  // Forgotten even if another notice has replaced it on the screen, so the same text is not looked
  // for twice.
  auto shown = std::exchange(record.failure_notice, std::nullopt);
  if (!shown) return;
  auto state = shared.lock();
  // A later notice stays.
  if (state->notice == *shown) state->notice.clear();
}

// Returns true for every media-room event, stale ones included, and false only for kinds that
// belong elsewhere, so the caller can tell whether the event was taken.
bool handle_media_room_event(CallEngine& engine, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const MediaRoomConnected& e) {
                          // A join that ended after its attempt was given up still brings an open
                          // room, which has to be closed here and not just ignored.
                          if (e.attempt != engine.media_room.attempt) {
                            if (e.room) close_room(engine, e.room);
                            return true;
                          }
                          session(engine).join_under_way.reset();
                          if (e.room && e.events) on_media_room_connected(engine, e.room, e.events);
                          return true;
                        },
                        [&](const MediaRoomFailed& e) {
                          EngineJoiner joiner(engine);
                          media_join_failed(engine.media_room, media_join_links(engine, joiner), e);
                          return true;
                        },
                        [&](const MediaRoomEvent& e) {
                          if (e.attempt == engine.media_room.attempt && e.event)
                            handle_room_event(engine, e.event->event);
                          return true;
                        },
                        [&](const PublishDone& e) {
                          if (e.attempt == engine.media_room.attempt) on_publish_done(engine, e);
                          return true;
                        },
                        [&](const PublishFailed& e) {
                          if (e.attempt == engine.media_room.attempt) on_publish_failed(engine, e);
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    event);
}

// Compares the whole room with what is running instead of following single events, so it can be
// called after any change and a repeated call starts nothing twice. It first stops what lost its
// subscription, then starts what is new, then writes the rows, and last chooses a screen to show.
void sync_remote_tracks(CallEngine& engine) {
  auto& s = session(engine);
  if (!s.room) return;
  s.reap();
  auto participants = s.room->room.remote_participants();

  struct Seen {
    room::RemoteParticipant participant;
    std::map<std::string, room::RemoteTrackPublication> publications;
  };
  std::vector<Seen> seen;
  std::set<std::string> subscribed;
  for (const auto& [identity, participant] : participants) {
    Seen entry{participant, room::remote_track_publications(participant)};
    for (const auto& [sid, publication] : entry.publications) {
      // A publication counts as subscribed only while it has a track.
      if (room::remote_publication_track(publication)) subscribed.insert(sid);
    }
    seen.push_back(std::move(entry));
  }

  // Tracks whose subscription ended: their threads and video tasks stop, and their sids
  // may be handled again when they come back.
  for (auto it = s.receivers.begin(); it != s.receivers.end();) {
    if (subscribed.contains(it->second.sid)) {
      ++it;
      continue;
    }
    s.stop_receiver(std::move(it->second));
    it = s.receivers.erase(it);
  }
  for (auto it = s.video_tasks.begin(); it != s.video_tasks.end();) {
    if (subscribed.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.abort();
    it = s.video_tasks.erase(it);
  }
  std::erase_if(s.handled, [&](const std::string& sid) { return !subscribed.contains(sid); });

  std::map<PersonKey, RowMedia> rows;
  std::optional<PersonKey> new_sharer;
  for (const auto& entry : seen) {
    const auto key = key_from_identity(entry.participant.identity());
    // People skipped here do not get their tracks marked as handled, so a participant who reaches
    // the room before the roster is picked up by a later sync.
    if (!key || *key == engine.own_key || !in_roster(engine, *key)) continue;
    // Must come before the lookup below, since at() throws for a missing person.
    ensure_person(engine, *key);
    const PersonRecord& person = engine.people.at(*key);
    RowMedia& row = rows[*key];
    for (const auto& [sid, publication] : entry.publications) {
      const auto source = publication.source();
      if (source == room::TrackSource::ScreenShare) row.screen = true;
      if (source == room::TrackSource::ScreenShareAudio) row.shared_audio = true;
      auto track = room::remote_publication_track(publication);
      // The two flags above are set from the publication alone, so a screen shows as shared before
      // its track arrives. The check on handled sids keeps each further sync from starting a
      // second receiver or video task for the same track.
      if (!track || s.handled.contains(sid)) continue;
      s.handled.insert(sid);
      if (auto* video = std::get_if<room::RemoteVideoTrack>(&*track)) {
        auto slot = std::make_shared<ScreenFrameSlot>();
        auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
        row.video = std::make_pair(slot, counter);
        if (engine.signalling.executor) {
          // Its stream attaches to the library's track before its first wait.
          s.video_tasks[sid] = rt::spawn_beside(
              *engine.signalling.executor, screen_video_task(*video, slot, counter, engine.repaint), "video-pantalla");
        }
      } else {
        const auto& audio = std::get<room::RemoteAudioTrack>(*track);
        const bool shared_sound = source == room::TrackSource::ScreenShareAudio;
        if (shared_sound) {
          // The 0.2 s set on the track and the 200 ms recorded for the person are the same
          // starting delay and must be changed together.
          s.library.post([audio] { room::set_jitter_buffer_minimum_delay(audio, 0.2); });
          s.shared_sound_tracks.insert_or_assign(*key, audio);
          engine.people.at(*key).minimum_delay_ms = 200;
        }
        // Shared sound and voice go into separate mixer sources; under one key, the second to
        // start would stop the first.
        start_receiver(engine, shared_sound ? person.shared_sound_key : person.voice_key, sid, audio);
      }
    }
  }

  {
    // Tracks were started before this block, so the lock is held only while the flags are copied.
    auto state = engine.shared->lock();
    for (auto& row : state->participants) {
      auto media = rows.find(row.key);
      if (media == rows.end()) {
        // Not (or no longer) in the media room.
        row.in_media_room = false;
        row.shares_screen = false;
        row.sends_shared_audio = false;
        row.selected = false;
        row.control_asked = false;
        continue;
      }
      if (media->second.video) {
        row.frame_slot = media->second.video->first;
        row.frame_counter = media->second.video->second;
      }
      row.in_media_room = true;
      // Reads the old flag before the next line overwrites it; swapped, nobody would ever count as
      // a new sharer. If two people start in the same pass, the first row wins.
      if (!row.shares_screen && media->second.screen && !new_sharer) new_sharer = row.key;
      row.shares_screen = media->second.screen;
      row.sends_shared_audio = media->second.shared_audio;
      if (!media->second.screen) {
        row.selected = false;
        row.control_asked = false;
      }
    }
  }
  // The room may have let go of what was seen meanwhile.
  s.library.release(std::make_pair(std::move(participants), std::move(seen)));
  // A screen that has just started takes the view; otherwise the automatic choice decides. Both
  // run after the lock above has been let go.
  if (new_sharer) {
    select_remote_screen(engine, *new_sharer);
  } else {
    auto_select_remote_screen(engine);
  }
  // Someone may be back whom kept messages waited for.
  send_waiting_control(engine);
}

// Moves a room event's contents to the library's thread, as they may hold the last copy of a
// track. The event is emptied by this, so it has to be handled first.
void release_room_event(CallEngine& engine, CallEvent& event) {
  auto* room_event = std::get_if<MediaRoomEvent>(&event);
  if (!room_event || !room_event->event || !engine.media_room.session) return;
  // Data carries no track, and comes often.
  if (std::holds_alternative<room::event::DataReceived>(room_event->event->event)) return;
  engine.media_room.session->library.release(std::move(room_event->event));
}

void SessionStatistics::set_shared_sound_minimum_delay(const PersonKey& person, double seconds) {
  auto s = session_.lock();
  if (!s) return;
  if (auto track = s->shared_sound_tracks.find(person); track != s->shared_sound_tracks.end()) {
    // The track is copied into the call, which keeps it alive until the library's thread runs it,
    // even if the person's entry is removed meanwhile.
    s->library.post([track = track->second, seconds] { room::set_jitter_buffer_minimum_delay(track, seconds); });
  }
}

// Returns a copy of the map, so later syncs do not change what the caller holds; without a session
// it is empty.
std::map<PersonKey, room::RemoteAudioTrack> shared_sound_tracks(const CallEngine& engine) {
  if (!engine.media_room.session) return {};
  return engine.media_room.session->shared_sound_tracks;
}

// Resets the room state, then waits for joins and closings to end. One deadline covers all the
// waits: with a limit of 3 s and joins that take 2 s, 1 s is left for the closings.
boost::asio::awaitable<void> leave_media_room(CallEngine& engine, rt::QueueReceiver<CallEvent>& events,
                                              rt::Duration limit) {
  if (!engine.media_room.session) co_return;
  auto& s = *engine.media_room.session;
  reset_room_state(engine);
  rt::Sleep deadline(engine.clock, limit);
  // A join still under way reports its room on the queue, where it is closed as well.
  for (auto& join : s.joins) {
    // Index 1 means the deadline came first; the function then returns at once and leaves the
    // remaining handles in their lists.
    auto ended = co_await rt::select(join, deadline);
    if (ended.index() == 1) co_return;
  }
  s.joins.clear();
  // Read only after the joins have ended, when the rooms they report are already queued, and
  // before the wait for closings. Other events taken here are dropped.
  while (auto item = events.try_take()) {
    if (!*item) break;
    if (auto* connected = std::get_if<MediaRoomConnected>(&**item); connected && connected->room) {
      close_room(engine, connected->room);
    }
  }
  for (auto& close : s.closing) {
    auto ended = co_await rt::select(close, deadline);
    if (ended.index() == 1) co_return;
  }
  s.closing.clear();
}

// Published as screen-share audio, the source by which sync_remote_tracks keeps shared sound apart
// from a voice. Without the voice options, quiet passages are not cut by discontinuous
// transmission.
void publish_shared_sound(CallEngine& engine) {
  auto source = native_source(engine.shared_sound_source);
  if (!source) return;
  publish_local_track(
      engine, LocalSource::Music,
      [source = *source] { return room::LocalTrack(room::create_local_audio_track(std::string(kMusicTrack), source)); },
      audio_options(510'000, /*voice=*/false, room::TrackSource::ScreenShareAudio));
}

}  // namespace vokari::engine
