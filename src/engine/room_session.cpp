/*
 * Holds the engine's side of the media room: joining, publishing and withdrawing local tracks,
 * choosing the remote screen and leaving. State sits in one session, made on first use, while the
 * record keeps the attempt number that tells one join from the next. Work on the room runs in
 * spawned tasks whose handles the session keeps, and library objects are made and let go of
 * through calls posted to the library. A receive thread is first told to stop and joined later, so
 * stopping it does not block the caller.
 */
#include "src/engine/room_session.h"

#include <algorithm>

#include "media/factory/runtime.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "src/engine/peer_messages.h"

namespace vokari::engine {

// Every receiver is flagged and moved to `stopping` before anything is joined, so the threads wind
// down side by side instead of one after another.
MediaRoomSession::~MediaRoomSession() {
  stop_receivers();
  for (auto& [sid, task] : video_tasks) task.abort();
  stopping.clear();  // joins; every stop flag is set
}

void MediaRoomSession::stop_receiver(ReceiveThread thread) {
  // The flag is set before the thread is parked: destroying a `ReceiveThread` joins it, and a
  // thread never told to stop could hold up that join.
  thread.stop->store(true, std::memory_order_release);
  stopping.push_back(std::move(thread));
}

void MediaRoomSession::stop_receivers() {
  // Moving each thread out leaves an empty `jthread` in the map, so the `clear` below joins
  // nothing.
  for (auto& [key, thread] : receivers) stop_receiver(std::move(thread));
  receivers.clear();
}

void MediaRoomSession::stop_receiver_of(std::uint64_t mixer_key) {
  auto it = receivers.find(mixer_key);
  if (it == receivers.end()) return;
  // The sid is read before the move below empties the entry. Dropping it from `handled` lets the
  // same sid be taken up again.
  handled.erase(it->second.sid);
  stop_receiver(std::move(it->second));
  receivers.erase(it);
}

void MediaRoomSession::stop_video(const std::string& sid) {
  if (auto it = video_tasks.find(sid); it != video_tasks.end()) {
    it->second.abort();
    video_tasks.erase(it);
  }
}

void MediaRoomSession::forget_shared_sound_track(const PersonKey& key) {
  // `extract` hands over the node itself, so the track can be moved to the library instead of
  // being destroyed on this thread. An unknown key does nothing.
  if (auto node = shared_sound_tracks.extract(key)) library.release(std::move(node.mapped()));
}

void MediaRoomSession::forget_room_media() {
  stop_receivers();
  for (auto& [sid, task] : video_tasks) task.abort();
  video_tasks.clear();
  handled.clear();
  publications.clear();
  pending.clear();
  // The lambda holds its own reference to the shared voice slot, so the slot is still there when
  // the posted call runs, even if the session is gone.
  library.post([voice = voice_track] { voice->reset(); });
  library.release(std::exchange(shared_sound_tracks, {}));
}

void MediaRoomSession::reap() {
  // Erasing an entry joins its thread, so only threads that have raised `done` go, which keeps the
  // wait short. The others stay for a later pass.
  std::erase_if(stopping, [](const ReceiveThread& t) { return t.done->load(std::memory_order_acquire); });
  std::erase_if(tasks, [](const rt::JoinHandle<void>& t) { return t.finished(); });
  std::erase_if(joins, [](const rt::JoinHandle<void>& t) { return t.finished(); });
  std::erase_if(closing, [](const rt::JoinHandle<void>& t) { return t.finished(); });
  std::erase_if(retry_timers, [](const rt::JoinHandle<void>& t) { return t.finished(); });
}

MediaRoomSession& room_session(MediaRoomRecord& record) {
  if (!record.session) record.session = std::make_shared<MediaRoomSession>();
  return *record.session;
}

MediaRoomSession& room_session(CallEngine& engine) {
  auto& record = engine.media_room;
  if (!record.session) {
    record.session = std::make_shared<MediaRoomSession>();
    // The screen sources the application made with the share sender that feeds them.
    const ScreenVideoSources& screen = engine.media.share.screen_sources;
    // The sources are copied only when this overload makes the session, and only as a pair. A
    // session already made by the record overload is returned without them.
    if (screen.raw && screen.encoded) {
      record.session->screen_raw = *screen.raw;
      record.session->screen_encoded = *screen.encoded;
    }
  }
  return *record.session;
}

bool EngineJoiner::can_join() { return engine_.signalling.media_credentials && engine_.signalling.room_keys; }

// Call this only after `can_join` has returned true: both optionals are dereferenced unchecked. It
// is a plain function returning the awaitable, so they are read at the call, not when the task
// first runs.
boost::asio::awaitable<void> EngineJoiner::join(std::uint64_t attempt, MediaJoinSetup setup) {
  const auto& credentials = *engine_.signalling.media_credentials;
  return join_media_room(engine_.signalling.room_keys->media_key, credentials.url, credentials.token,
                         engine_.event_sender, attempt, std::move(setup));
}

MediaJoinLinks media_join_links(CallEngine& engine, MediaJoiner& joiner) {
  // Called for its effect: the joining functions use the record overload, which would otherwise
  // make the session without screen sources.
  room_session(engine);
  return {.clock = engine.clock,
          .shared = *engine.shared,
          .events = engine.event_sender,
          .executor = engine.signalling.executor,
          .joiner = joiner};
}

void note_departed_sender(CallEngine& engine, const PersonKey& key, std::string name) {
  auto& departed = room_session(engine).departed;
  const rt::MonoTime now = engine.clock.now();
  // With a grace of 60 s, someone who left 61 s ago is dropped and someone at exactly 60 s stays.
  // Pruning happens only when another person leaves, so an entry's presence alone does not show
  // that its grace still runs.
  std::erase_if(departed, [&](const auto& entry) { return now - entry.second.at > kDepartedGrace; });
  departed.insert_or_assign(key, MediaRoomSession::Departed{.name = std::move(name), .at = now});
}

void forget_departed_senders(CallEngine& engine) {
  if (engine.media_room.session) engine.media_room.session->departed.clear();
}

void let_go_of_room(const std::shared_ptr<MediaRoomHandle>& room) {
  if (room) room->let_go.store(true, std::memory_order_release);
}

const LibraryCalls& library_of(MediaRoomSession& s) {
  // The runtime comes first because the calls are built on its factory.
  if (!s.runtime) s.runtime = media::media_runtime_instance();
  if (!s.library) s.library = LibraryCalls(s.runtime->factory());
  return s.library;
}

void close_room(CallEngine& engine, std::shared_ptr<MediaRoomHandle> room) {
  let_go_of_room(room);
  // A room that connected too late for its attempt may be the first one: it brought the runtime.
  const LibraryCalls& library = library_of(room_session(engine));
  start_room_task(engine, close_room_task(std::move(room), library), "cerrar-sala", &MediaRoomSession::closing);
}

std::string_view track_name(LocalSource source) {
  switch (source) {
    case LocalSource::Voice: return kVoiceTrack;
    case LocalSource::Music: return kMusicTrack;
    case LocalSource::Screen: return kScreenTrack;
  }
  return kVoiceTrack;
}

void start_media_join(MediaRoomRecord& record, const MediaJoinLinks& links) {
  auto& s = room_session(record);
  // A join already under way is not checked here; `retry_media_join` does that. Calling this twice
  // starts two joins with different numbers.
  if (!links.joiner.can_join() || s.room || !links.executor) return;
  // If the record stood at 4, this join is 5 and `join_under_way` becomes 5, so a retry sees 5 ==
  // 5 and starts nothing. The setup is passed from the record and stays there for the next
  // attempt.
  const std::uint64_t attempt = ++record.attempt;
  s.join_under_way = attempt;
  auto join = links.joiner.join(attempt, record.join_setup);
  s.reap();
  // The join builds its connection before its first wait: beside the loop's step.
  s.joins.push_back(rt::spawn_beside(*links.executor, std::move(join), "unirse-sala"));
}

void start_media_join(CallEngine& engine) {
  EngineJoiner joiner(engine);
  start_media_join(engine.media_room, media_join_links(engine, joiner));
}

void retry_media_join(MediaRoomRecord& record, const MediaJoinLinks& links) {
  auto& s = room_session(record);
  // An empty `join_under_way` never equals the attempt number, so a retry goes ahead once it has
  // been cleared.
  if (!s.room && s.join_under_way != record.attempt) start_media_join(record, links);
}

void retry_media_join(CallEngine& engine) {
  EngineJoiner joiner(engine);
  retry_media_join(engine.media_room, media_join_links(engine, joiner));
}

void reset_room_state(CallEngine& engine) {
  auto& s = room_session(engine);
  // Joins and publishes carry the attempt they began under; after this step their number no longer
  // matches the record's.
  ++engine.media_room.attempt;
  engine.media_room.failures = 0;
  engine.media_room.failure_notice.reset();
  engine.signalling.media_credentials.reset();
  s.join_under_way.reset();
  s.forget_room_media();
  drop_control_queue(engine);
  engine.data_path.publisher.reset();
  engine.statistics.room.reset();
  s.replay = {};
  for (auto& timer : s.retry_timers) timer.abort();
  s.retry_timers.clear();
  // What was queued for the room (the last lines before hanging up) leaves before it closes.
  if (auto room = std::exchange(s.room, nullptr)) {
    // The room is marked before its closing task starts, so a track still being made for it is not
    // published during the wait for queued data.
    let_go_of_room(room);
    start_room_task(engine,
                    close_room_after_data(std::move(room), std::exchange(s.data_send, {}), kLeaveDataLimit, s.library),
                    "cerrar-sala", &MediaRoomSession::closing);
  } else if (s.data_send) {
    // With no room to close, the send task still needs an owner, so its handle moves to `tasks`
    // until `reap` finds it finished.
    s.tasks.push_back(std::exchange(s.data_send, {}));
  }
}

void publish_local_track(CallEngine& engine, LocalSource source, std::move_only_function<room::LocalTrack()> make,
                         const room::TrackPublishOptions& options) {
  auto& s = room_session(engine);
  if (!s.room || !s.library || !engine.signalling.executor) return;
  const std::uint64_t request = ++s.publish_requests;
  // A newer request replaces the number under the same name: if "voz" waits on 7 and is published
  // again, the entry becomes 8 and 7 is no longer the latest.
  s.pending[std::string(track_name(source))] = request;
  auto [made, track] = rt::make_oneshot<room::LocalTrack>();
  // A track whose task is gone is let go of where it was made.
  s.library.post([make = std::move(make), made = std::move(made)]() mutable { made.send(make()); });
  start_room_task(engine,
                  publish_task(options, std::move(track), s.library, s.room, engine.event_sender,
                               engine.media_room.attempt, source, request),
                  "publicar");
}

void unpublish_sid(CallEngine& engine, std::string sid) {
  auto& s = room_session(engine);
  if (s.room) start_room_task(engine, unpublish_task(s.room, std::move(sid), s.library), "retirar");
}

void unpublish_source(CallEngine& engine, std::string_view name) {
  auto& s = room_session(engine);
  // Removing the pending entry is what withdraws a publish still under way, since it has no sid to
  // unpublish yet. A held publication may exist under the same name, so both maps are looked at.
  if (auto pending = s.pending.find(name); pending != s.pending.end()) s.pending.erase(pending);
  auto held = s.publications.find(name);
  if (held == s.publications.end()) return;
  std::string sid = std::move(held->second);
  s.publications.erase(held);
  unpublish_sid(engine, std::move(sid));
}

// Reads the session without making one, so a call that never touched the media room answers false.
bool is_published(const CallEngine& engine, std::string_view name) {
  const auto& s = engine.media_room.session;
  return s && (s->publications.contains(name) || s->pending.contains(name));
}

void set_screen_sources(CallEngine& engine, const media::NativeVideoSource& raw,
                        const media::NativeVideoSource& encoded) {
  auto& s = room_session(engine);
  s.screen_raw = raw;
  s.screen_encoded = encoded;
}

void republish_screen(CallEngine& engine) {
  auto& s = room_session(engine);
  if (!s.room) return;
  // The flag is read once, so the source, the recorded mode and the encoder backend all agree even
  // if it changes meanwhile.
  const bool hardware = engine.hardware_in_use->load();
  const auto& source = hardware ? s.screen_encoded : s.screen_raw;
  if (!source) return;
  // Recorded only after the room and source checks, so an early return leaves the previous value
  // in place.
  engine.share_control.published_with_hardware = hardware;
  room::TrackPublishOptions options;
  room::VideoEncoding encoding;
  encoding.max_framerate = static_cast<double>(engine.frame_rate_cap->load());
  // Quality 2 allows 12,000,000 and gives up resolution before frame rate; quality 1 allows
  // 8,000,000 and does the reverse; any other value gets 10,000,000 and a balance of both.
  switch (engine.share_control.quality) {
    case 2:
      encoding.max_bitrate = 12'000'000;
      options.degradation_preference = room::DegradationPreference::MaintainFramerate;
      break;
    case 1:
      encoding.max_bitrate = 8'000'000;
      options.degradation_preference = room::DegradationPreference::MaintainResolution;
      break;
    default:
      encoding.max_bitrate = 10'000'000;
      options.degradation_preference = room::DegradationPreference::Balanced;
      break;
  }
  options.video_encoding = encoding;
  options.video_codec = room::VideoCodec::H264;
  options.simulcast = false;
  options.source = room::TrackSource::ScreenShare;
  options.encoder_backend = hardware ? 6 : 0;
  publish_local_track(
      engine, LocalSource::Screen,
      [source = *source] {
        return room::LocalTrack(room::create_local_video_track(std::string(kScreenTrack), source));
      },
      options);
}

void set_voice_track_muted(CallEngine& engine, bool muted) {
  auto& s = room_session(engine);
  s.library.post([voice = s.voice_track, muted] {
    // The slot is tested when the call runs, not when it is posted, so a voice track queued for
    // making earlier is muted too. Without a track nothing happens, and the wish is not kept here.
    if (*voice) room::track_set_muted(room::Track(**voice), muted);
  });
}

void select_remote_screen(CallEngine& engine, const PersonKey& key) {
  {
    auto state = engine.shared->lock();
    // Every row is rewritten, which keeps at most one key selected; a key with no row clears the
    // selection.
    for (auto& row : state->participants) row.selected = row.key == key;
  }
  auto& s = room_session(engine);
  if (!s.room) return;
  for (const auto& [identity, participant] : s.room->room.remote_participants()) {
    const auto person = key_from_identity(identity);
    for (const auto& [sid, publication] : room::remote_track_publications(participant)) {
      if (publication.source() != room::TrackSource::ScreenShare) continue;
      // Screens of everyone else are unsubscribed in the same pass, as are those whose identity
      // yields no key. Publications other than screen shares are left as they are.
      room::remote_publication_set_subscribed(publication, person && *person == key);
    }
  }
}

void auto_select_remote_screen(CallEngine& engine) {
  // The key is copied out so the read lock ends with the block: `select_remote_screen` locks the
  // same record itself.
  std::optional<PersonKey> first;
  {
    auto state = engine.shared->read();
    const auto& rows = state->participants;
    if (std::any_of(rows.begin(), rows.end(), [](const ParticipantRow& r) { return r.selected; })) return;
    auto sharer = std::find_if(rows.begin(), rows.end(), [](const ParticipantRow& r) { return r.shares_screen; });
    if (sharer != rows.end()) first = sharer->key;
  }
  if (first) select_remote_screen(engine, *first);
}

bool media_room_holds(const CallEngine& engine, const PersonKey& key) {
  const auto identities = media_room_identities(engine).value_or(std::vector<std::string>{});
  // An identity that yields no key compares unequal, so it never counts as a match. Without a room
  // the list is empty and the answer is false.
  return std::any_of(identities.begin(), identities.end(),
                     [&](const std::string& identity) { return key_from_identity(identity) == key; });
}

std::optional<std::vector<std::string>> media_room_identities(const CallEngine& engine) {
  const auto& s = engine.media_room.session;
  // No value means no room is connected, which callers can tell apart from a connected room with
  // an empty list.
  if (!s || !s->room) return std::nullopt;
  return s->room->room.remote_identities();
}

void release_carried_room_data(CallEngine& engine) {
  if (auto& s = room_session(engine); s.room) room::release_carried_data(s.room->room.local_participant());
}

}  // namespace vokari::engine
