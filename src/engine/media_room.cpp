#include "src/engine/media_room.h"

#include <algorithm>
#include <set>
#include <thread>

#include "media/factory/runtime.h"
#include "media/video/video_source.h"
#include "room/data.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "src/engine/admission.h"
#include "src/engine/file_transfer.h"
#include "src/engine/media_tasks.h"
#include "src/engine/retry_timers.h"
#include "src/engine/room_control.h"
#include "src/proto/sealed.h"
#include "src/wasapi/media_glue.h"
#include "utils/async/spawn.h"
#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace {

inline constexpr std::string_view kVoice = "voz";
inline constexpr std::string_view kMusic = "sistema";
inline constexpr std::string_view kScreen = "pantalla";
inline constexpr std::uint32_t kQuietJoinFailures = 5;

// One running "audio-recibido" thread.
struct ReceiveThread {
  std::string sid;
  rt::StopFlag stop;
  rt::StopFlag done;
  std::jthread thread;
};

}  // namespace

struct MediaRoomSession {
  // The media library's runtime, held from the first connected room to the engine's end:
  // the voice and shared-sound sources live as long as the engine, and a source must keep
  // meeting its tracks on the threads of the one factory it first met.
  std::shared_ptr<media::MediaRuntime> runtime;
  std::shared_ptr<MediaRoomHandle> room;
  // The attempt whose join has not answered yet, if any.
  std::optional<std::uint64_t> join_under_way;
  std::optional<room::LocalAudioTrack> voice_track;
  // Track name → sid of the held publications, and track name → the latest publish
  // request still under way.
  std::map<std::string, std::string, std::less<>> publications;
  std::map<std::string, std::uint64_t, std::less<>> pending;
  std::uint64_t publish_requests = 0;
  std::set<std::string> handled;
  std::map<std::uint64_t, ReceiveThread> receivers;
  // Threads told to stop, joined once they have ended.
  std::vector<ReceiveThread> stopping;
  std::map<std::string, rt::JoinHandle<void>> video_tasks;
  std::vector<rt::JoinHandle<void>> tasks;
  // Joins under way and rooms being closed, which the engine waits for when it ends.
  std::vector<rt::JoinHandle<void>> joins;
  std::vector<rt::JoinHandle<void>> closing;
  // Retry timers of failed joins; they go with the call.
  std::vector<rt::JoinHandle<void>> retry_timers;
  proto::ReplayTable replay;
  std::optional<media::NativeVideoSource> screen_raw;
  std::optional<media::NativeVideoSource> screen_encoded;
  // Each person's shared-sound track, for the statistics pass.
  std::map<PersonKey, room::RemoteAudioTrack> shared_sound_tracks;

  MediaRoomSession() = default;
  MediaRoomSession(const MediaRoomSession&) = delete;
  MediaRoomSession& operator=(const MediaRoomSession&) = delete;
  ~MediaRoomSession() {
    stop_receivers();
    for (auto& [sid, task] : video_tasks) task.abort();
    stopping.clear();  // joins; every stop flag is set
  }

  void stop_receiver(ReceiveThread thread) {
    thread.stop->store(true, std::memory_order_release);
    stopping.push_back(std::move(thread));
  }
  void stop_receivers() {
    for (auto& [key, thread] : receivers) stop_receiver(std::move(thread));
    receivers.clear();
  }
  void stop_video(const std::string& sid) {
    if (auto it = video_tasks.find(sid); it != video_tasks.end()) {
      it->second.abort();
      video_tasks.erase(it);
    }
  }
  // Drops what belongs to the connected room: its tracks, publications and threads.
  void forget_room_media() {
    stop_receivers();
    for (auto& [sid, task] : video_tasks) task.abort();
    video_tasks.clear();
    handled.clear();
    publications.clear();
    pending.clear();
    voice_track.reset();
    shared_sound_tracks.clear();
  }
  void reap() {
    std::erase_if(stopping, [](const ReceiveThread& t) { return t.done->load(std::memory_order_acquire); });
    std::erase_if(tasks, [](const rt::JoinHandle<void>& t) { return t.finished(); });
    std::erase_if(joins, [](const rt::JoinHandle<void>& t) { return t.finished(); });
    std::erase_if(closing, [](const rt::JoinHandle<void>& t) { return t.finished(); });
    std::erase_if(retry_timers, [](const rt::JoinHandle<void>& t) { return t.finished(); });
  }
};

namespace {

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

  std::vector<StatsRequest> local_video_requests() override {
    std::vector<StatsRequest> out;
    for (const auto& [sid, publication] : room::local_track_publications(room_->room.local_participant())) {
      auto track = room::local_publication_track(publication);
      if (track && std::holds_alternative<room::LocalVideoTrack>(*track)) out.push_back(stats_request(*track));
    }
    return out;
  }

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
  std::weak_ptr<MediaRoomSession> session_;
};

MediaRoomSession& session(CallEngine& engine) {
  if (!engine.media_session) {
    engine.media_session = std::make_shared<MediaRoomSession>();
    // The screen sources the application made with the share sender that feeds them.
    const ScreenVideoSources& screen = engine.media.share.screen_sources;
    if (screen.raw && screen.encoded) {
      engine.media_session->screen_raw = *screen.raw;
      engine.media_session->screen_encoded = *screen.encoded;
    }
  }
  return *engine.media_session;
}

template <class Task>
void start_task(CallEngine& engine, Task task, std::string name,
                std::vector<rt::JoinHandle<void>> MediaRoomSession::*list = &MediaRoomSession::tasks) {
  if (!engine.signalling.executor) return;
  auto& s = session(engine);
  s.reap();
  (s.*list).push_back(rt::spawn(*engine.signalling.executor, std::move(task), std::move(name)));
}

void close_room(CallEngine& engine, std::shared_ptr<MediaRoomHandle> room) {
  start_task(engine, close_room_task(std::move(room)), "cerrar-sala", &MediaRoomSession::closing);
}

std::string_view track_name(LocalSource source) {
  switch (source) {
    case LocalSource::Voice: return kVoice;
    case LocalSource::Music: return kMusic;
    case LocalSource::Screen: return kScreen;
  }
  return kVoice;
}

std::string_view source_word(LocalSource source) {
  switch (source) {
    case LocalSource::Voice: return "Voice";
    case LocalSource::Music: return "Music";
    case LocalSource::Screen: return "Screen";
  }
  return "Voice";
}

bool in_roster(const CallEngine& engine, const PersonKey& key) {
  const auto& roster = engine.signalling.roster;
  return std::any_of(roster.begin(), roster.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
}

std::optional<media::NativeAudioSource> native_source(const std::shared_ptr<wasapi::DirectAudioSource>& source) {
  auto* media_source = dynamic_cast<wasapi::MediaAudioSource*>(source.get());
  if (!media_source) return std::nullopt;
  return media_source->source();
}

void publish_local_track(CallEngine& engine, LocalSource source, room::LocalTrack track,
                         const room::TrackPublishOptions& options) {
  auto& s = session(engine);
  if (!s.room) return;
  const std::uint64_t request = ++s.publish_requests;
  s.pending[std::string(track_name(source))] = request;
  start_task(
      engine,
      publish_task(options, std::move(track), s.room, engine.event_sender, engine.media_attempt, source, request),
      "publicar");
}

void unpublish_sid(CallEngine& engine, std::string sid) {
  auto& s = session(engine);
  if (s.room) start_task(engine, unpublish_task(s.room, std::move(sid)), "retirar");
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
  auto track = room::create_local_audio_track(std::string(kVoice), *source);
  if (!engine.shared->lock()->mic_open) room::track_set_muted(room::Track(track), true);
  s.voice_track = track;
  publish_local_track(engine, LocalSource::Voice, std::move(track),
                      audio_options(64'000, /*voice=*/true, room::TrackSource::Microphone));
}

void publish_shared_sound(CallEngine& engine) {
  auto source = native_source(engine.shared_sound_source);
  if (!source) return;
  auto track = room::create_local_audio_track(std::string(kMusic), *source);
  publish_local_track(engine, LocalSource::Music, std::move(track),
                      audio_options(510'000, /*voice=*/false, room::TrackSource::ScreenShareAudio));
}

void on_media_room_connected(CallEngine& engine, std::shared_ptr<MediaRoomHandle> room,
                             std::shared_ptr<MediaRoomEvents> events) {
  auto& s = session(engine);
  if (!s.runtime) s.runtime = media::media_runtime_instance();
  if (s.room && s.room != room) close_room(engine, s.room);
  s.room = room;
  engine.shared->lock()->reconnecting = false;
  engine.media_failures = 0;
  forward_room_events(*room, std::move(*events), engine.event_sender, engine.media_attempt);

  // A new queue: dropping the previous sender ends the previous data-send task, which
  // hands back what it could not send.
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  engine.media_data = std::make_shared<RoomDataPublisher>(room);
  engine.room_statistics = std::make_shared<SessionStatistics>(room, engine.media_session);
  start_task(engine, data_send_task(std::move(rx), engine.media_data, engine.event_sender, engine.media_attempt),
             "datos-sala");
  open_control_queue(engine, std::move(tx), engine.media_attempt);

  publish_voice(engine);
  if (engine.shared_sound_capture) publish_shared_sound(engine);
  if (engine.sharing->load()) republish_screen(engine);
  sync_remote_tracks(engine);
}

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
  if (held != s.publications.end() && held->second != done.track_sid) unpublish_sid(engine, held->second);
  s.publications[std::string(name)] = done.track_sid;
  if (done.source == LocalSource::Screen && !engine.sharing->load()) unpublish_source(engine, kScreen);
  if (done.source == LocalSource::Music && !engine.shared_sound_capture) unpublish_source(engine, kMusic);
}

void on_publish_failed(CallEngine& engine, const PublishFailed& failed) {
  auto& s = session(engine);
  const std::string_view name = track_name(failed.source);
  if (auto pending = s.pending.find(name); pending != s.pending.end() && pending->second == failed.request) {
    s.pending.erase(pending);
  }
  show_notice(engine, "No se pudo enviar " + std::string(source_word(failed.source)) + ": " + failed.error);
}

void on_media_room_failed(CallEngine& engine, const MediaRoomFailed& failed) {
  auto& s = session(engine);
  s.join_under_way.reset();
  const std::uint32_t before = engine.media_failures;
  engine.media_failures = before + 1;
  log::logger("motor").warn("no se pudo entrar a la sala de medios (fallo {}): {}", before + 1, failed.error);
  // The timer also brings back a join that gave up after the quiet retries.
  if (engine.signalling.executor) {
    s.retry_timers.push_back(rt::spawn(*engine.signalling.executor,
                                       media_retry_timer(engine.media_failures, engine.event_sender, engine.clock),
                                       "reintento-medios"));
  }
  if (before < kQuietJoinFailures) {
    start_media_join(engine);
  } else {
    show_notice(engine, "No se pudo entrar a la sala de medios: " + failed.error);
  }
}

void clear_row_media_flags(CallEngine& engine) {
  auto state = engine.shared->lock();
  for (auto& row : state->participants) {
    row.in_media_room = false;
    row.shares_screen = false;
    row.sends_shared_audio = false;
    row.selected = false;
  }
}

void on_room_lost(CallEngine& engine) {
  auto& s = session(engine);
  engine.shared->lock()->reconnecting = true;
  // A closed engine carries nothing into the next room.
  engine.carried_data_held = false;
  // The lost room may still hold its engine and tasks: it is closed, not only dropped.
  if (s.room) start_task(engine, close_room_task(std::exchange(s.room, nullptr)), "cerrar-sala");
  s.forget_room_media();
  retire_control_queue(engine);
  engine.media_data.reset();
  engine.room_statistics.reset();
  ++engine.media_attempt;
  clear_row_media_flags(engine);
  if (engine.room) start_media_join(engine);
}

void on_participant_gone(CallEngine& engine, const room::RemoteParticipant& participant) {
  if (auto key = key_from_identity(participant.identity())) {
    withdraw_remote_control(engine, *key);
    receiver_left(engine, *key);
    const auto& peers = engine.signalling.peers;
    const bool still_signalled =
        std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.second == *key; });
    if (engine.host && !still_signalled) {
      std::erase_if(engine.signalling.roster, [&](const proto::RosterEntry& e) { return e.key == *key; });
      remove_person(engine, *key);
      send_roster(engine);
    }
  }
  sync_remote_tracks(engine);
}

void on_data(CallEngine& engine, const room::event::DataReceived& data) {
  if (!data.participant || !data.payload || !data.topic) return;
  const auto key = key_from_identity(data.participant->identity());
  if (!key || !in_roster(engine, *key)) return;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.payload->data()), data.payload->size());
  if (*data.topic == "f") {
    receive_file_chunk(engine, *key, bytes);
    return;
  }
  const auto& keys = engine.signalling.room_keys;
  if (*data.topic != "c" || !keys) return;
  const auto now = unix_now_seconds(engine.clock);
  auto opened = proto::open_sealed(*keys, engine.own_key, now, session(engine).replay, bytes);
  if (!opened || opened->sender != *key) return;
  if (auto* control = std::get_if<proto::Control>(&opened->payload))
    handle_peer_message(engine, *key, control->control);
}

void handle_room_event(CallEngine& engine, const room::RoomEvent& event) {
  namespace ev = room::event;
  ++engine.room_events_since_back;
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
                     if (sid == e.previous_sid) sid = e.publication.sid();
                   }
                 },
                 [&](const ev::Disconnected&) { on_room_lost(engine); },
                 [&](const ev::Reconnecting&) {
                   engine.shared->lock()->reconnecting = true;
                   engine.carried_data_held = true;
                 },
                 [&](const ev::Reconnected&) {
                   engine.shared->lock()->reconnecting = false;
                   engine.room_events_since_back = 0;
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
  if (auto it = s.receivers.find(mixer_key); it != s.receivers.end()) {
    s.handled.erase(it->second.sid);
    s.stop_receiver(std::move(it->second));
    s.receivers.erase(it);
  }
  ReceiveThread thread;
  thread.sid = sid;
  thread.stop = std::make_shared<std::atomic<bool>>(false);
  thread.done = std::make_shared<std::atomic<bool>>(false);
  thread.thread =
      std::jthread([rtc = track.rtc_track(), stop = thread.stop, done = thread.done, mixer = engine.mixer, mixer_key] {
        wasapi::remote_audio_thread(rtc, stop, mixer, mixer_key);
        done->store(true, std::memory_order_release);
      });
  s.receivers.emplace(mixer_key, std::move(thread));
}

struct RowMedia {
  bool screen = false;
  bool shared_audio = false;
  std::optional<std::pair<std::shared_ptr<ScreenFrameSlot>, std::shared_ptr<std::atomic<std::uint32_t>>>> video;
};

}  // namespace

void start_media_join(CallEngine& engine) {
  auto& s = session(engine);
  const auto& credentials = engine.signalling.media_credentials;
  const auto& keys = engine.signalling.room_keys;
  if (!credentials || !keys || s.room || !engine.signalling.executor) return;
  const std::uint64_t attempt = ++engine.media_attempt;
  s.join_under_way = attempt;
  start_task(engine,
             join_media_room(keys->media_key, credentials->url, credentials->token, engine.event_sender, attempt,
                             engine.media_join_setup),
             "unirse-sala", &MediaRoomSession::joins);
}

void retry_media_join(CallEngine& engine) {
  auto& s = session(engine);
  if (!s.room && s.join_under_way != engine.media_attempt) start_media_join(engine);
}

bool handle_media_room_event(CallEngine& engine, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const MediaRoomConnected& e) {
                          if (e.attempt != engine.media_attempt) {
                            if (e.room) close_room(engine, e.room);
                            return true;
                          }
                          session(engine).join_under_way.reset();
                          if (e.room && e.events) on_media_room_connected(engine, e.room, e.events);
                          return true;
                        },
                        [&](const MediaRoomFailed& e) {
                          if (e.attempt == engine.media_attempt) on_media_room_failed(engine, e);
                          return true;
                        },
                        [&](const MediaRoomEvent& e) {
                          if (e.attempt == engine.media_attempt && e.event) handle_room_event(engine, e.event->event);
                          return true;
                        },
                        [&](const PublishDone& e) {
                          if (e.attempt == engine.media_attempt) on_publish_done(engine, e);
                          return true;
                        },
                        [&](const PublishFailed& e) {
                          if (e.attempt == engine.media_attempt) on_publish_failed(engine, e);
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    event);
}

void sync_remote_tracks(CallEngine& engine) {
  auto& s = session(engine);
  if (!s.room) return;
  s.reap();
  const auto participants = s.room->room.remote_participants();

  struct Seen {
    room::RemoteParticipant participant;
    std::map<std::string, room::RemoteTrackPublication> publications;
  };
  std::vector<Seen> seen;
  std::set<std::string> subscribed;
  for (const auto& [identity, participant] : participants) {
    Seen entry{participant, room::remote_track_publications(participant)};
    for (const auto& [sid, publication] : entry.publications) {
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
    if (!key || *key == engine.own_key || !in_roster(engine, *key)) continue;
    ensure_person(engine, *key);
    const PersonRecord& person = engine.people.at(*key);
    RowMedia& row = rows[*key];
    for (const auto& [sid, publication] : entry.publications) {
      const auto source = publication.source();
      if (source == room::TrackSource::ScreenShare) row.screen = true;
      if (source == room::TrackSource::ScreenShareAudio) row.shared_audio = true;
      auto track = room::remote_publication_track(publication);
      if (!track || s.handled.contains(sid)) continue;
      s.handled.insert(sid);
      if (auto* video = std::get_if<room::RemoteVideoTrack>(&*track)) {
        auto slot = std::make_shared<ScreenFrameSlot>();
        auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
        row.video = std::make_pair(slot, counter);
        if (engine.signalling.executor) {
          s.video_tasks[sid] = rt::spawn(*engine.signalling.executor,
                                         screen_video_task(*video, slot, counter, engine.repaint), "video-pantalla");
        }
      } else {
        const auto& audio = std::get<room::RemoteAudioTrack>(*track);
        const bool shared_sound = source == room::TrackSource::ScreenShareAudio;
        if (shared_sound) {
          room::set_jitter_buffer_minimum_delay(audio, 0.2);
          s.shared_sound_tracks.insert_or_assign(*key, audio);
          engine.people.at(*key).minimum_delay_ms = 200;
        }
        start_receiver(engine, shared_sound ? person.shared_sound_key : person.voice_key, sid, audio);
      }
    }
  }

  {
    auto state = engine.shared->lock();
    for (auto& row : state->participants) {
      auto media = rows.find(row.key);
      if (media == rows.end()) {
        // Not (or no longer) in the media room.
        row.in_media_room = false;
        row.shares_screen = false;
        row.sends_shared_audio = false;
        row.selected = false;
        continue;
      }
      if (media->second.video) {
        row.frame_slot = media->second.video->first;
        row.frame_counter = media->second.video->second;
      }
      row.in_media_room = true;
      if (!row.shares_screen && media->second.screen && !new_sharer) new_sharer = row.key;
      row.shares_screen = media->second.screen;
      row.sends_shared_audio = media->second.shared_audio;
      if (!media->second.screen) row.selected = false;
    }
  }
  if (new_sharer) {
    select_remote_screen(engine, *new_sharer);
  } else {
    auto_select_remote_screen(engine);
  }
  // Someone may be back whom kept messages waited for.
  send_waiting_control(engine);
}

void select_remote_screen(CallEngine& engine, const PersonKey& key) {
  {
    auto state = engine.shared->lock();
    for (auto& row : state->participants) row.selected = row.key == key;
  }
  auto& s = session(engine);
  if (!s.room) return;
  for (const auto& [identity, participant] : s.room->room.remote_participants()) {
    const auto person = key_from_identity(identity);
    for (const auto& [sid, publication] : room::remote_track_publications(participant)) {
      if (publication.source() != room::TrackSource::ScreenShare) continue;
      room::remote_publication_set_subscribed(publication, person && *person == key);
    }
  }
}

void auto_select_remote_screen(CallEngine& engine) {
  std::optional<PersonKey> first;
  {
    auto state = engine.shared->lock();
    const auto& rows = state->participants;
    if (std::any_of(rows.begin(), rows.end(), [](const ParticipantRow& r) { return r.selected; })) return;
    auto sharer = std::find_if(rows.begin(), rows.end(), [](const ParticipantRow& r) { return r.shares_screen; });
    if (sharer != rows.end()) first = sharer->key;
  }
  if (first) select_remote_screen(engine, *first);
}

void SessionStatistics::set_shared_sound_minimum_delay(const PersonKey& person, double seconds) {
  auto s = session_.lock();
  if (!s) return;
  if (auto track = s->shared_sound_tracks.find(person); track != s->shared_sound_tracks.end()) {
    room::set_jitter_buffer_minimum_delay(track->second, seconds);
  }
}

std::map<PersonKey, room::RemoteAudioTrack> shared_sound_tracks(const CallEngine& engine) {
  if (!engine.media_session) return {};
  return engine.media_session->shared_sound_tracks;
}

bool media_room_holds(const CallEngine& engine, const PersonKey& key) {
  const auto& s = engine.media_session;
  if (!s || !s->room) return false;
  const auto participants = s->room->room.remote_participants();
  return std::any_of(participants.begin(), participants.end(),
                     [&](const auto& p) { return key_from_identity(p.first) == key; });
}

void release_carried_room_data(CallEngine& engine) {
  if (auto& s = session(engine); s.room) room::release_carried_data(s.room->room.local_participant());
}

bool media_room_lacks_someone(const CallEngine& engine) {
  const auto& s = engine.media_session;
  if (!s || !s->room) return false;
  std::set<PersonKey> present;
  for (const auto& [identity, participant] : s->room->room.remote_participants()) {
    if (auto key = key_from_identity(identity)) present.insert(*key);
  }
  return std::any_of(engine.people.begin(), engine.people.end(),
                     [&](const auto& person) { return !present.contains(person.first); });
}

void remove_person(CallEngine& engine, const PersonKey& key) {
  auto& s = session(engine);
  if (auto person = engine.people.find(key); person != engine.people.end()) {
    engine.mixer->remove_source(person->second.voice_key);
    engine.mixer->remove_source(person->second.shared_sound_key);
    for (const std::uint64_t mixer_key : {person->second.voice_key, person->second.shared_sound_key}) {
      auto thread = s.receivers.find(mixer_key);
      if (thread == s.receivers.end()) continue;
      s.handled.erase(thread->second.sid);
      s.stop_receiver(std::move(thread->second));
      s.receivers.erase(thread);
    }
    s.shared_sound_tracks.erase(key);
    engine.people.erase(person);
  }
  withdraw_remote_control(engine, key);
  receiver_left(engine, key);
  {
    auto state = engine.shared->lock();
    auto row = std::find_if(state->participants.begin(), state->participants.end(),
                            [&](const ParticipantRow& r) { return r.key == key; });
    if (row != state->participants.end()) {
      add_ui_event(*state, ui_event::Left{.name = row->name});
      state->participants.erase(row);
    }
  }
  auto_select_remote_screen(engine);
}

void unpublish_source(CallEngine& engine, std::string_view name) {
  auto& s = session(engine);
  if (auto pending = s.pending.find(name); pending != s.pending.end()) s.pending.erase(pending);
  auto held = s.publications.find(name);
  if (held == s.publications.end()) return;
  std::string sid = std::move(held->second);
  s.publications.erase(held);
  unpublish_sid(engine, std::move(sid));
}

bool is_published(const CallEngine& engine, std::string_view name) {
  const auto& s = engine.media_session;
  return s && (s->publications.contains(name) || s->pending.contains(name));
}

void set_screen_sources(CallEngine& engine, const media::NativeVideoSource& raw,
                        const media::NativeVideoSource& encoded) {
  auto& s = session(engine);
  s.screen_raw = raw;
  s.screen_encoded = encoded;
}

void republish_screen(CallEngine& engine) {
  auto& s = session(engine);
  if (!s.room) return;
  const bool hardware = engine.hardware_in_use->load();
  const auto& source = hardware ? s.screen_encoded : s.screen_raw;
  if (!source) return;
  engine.published_with_hardware = hardware;
  auto track = room::create_local_video_track(std::string(kScreen), *source);
  room::TrackPublishOptions options;
  room::VideoEncoding encoding;
  encoding.max_framerate = static_cast<double>(engine.frame_rate_cap->load());
  switch (engine.share_quality) {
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
  publish_local_track(engine, LocalSource::Screen, std::move(track), options);
}

void set_voice_track_muted(CallEngine& engine, bool muted) {
  auto& s = session(engine);
  if (s.voice_track) room::track_set_muted(room::Track(*s.voice_track), muted);
}

void reset_room_state(CallEngine& engine) {
  auto& s = session(engine);
  ++engine.media_attempt;
  engine.media_failures = 0;
  engine.signalling.media_credentials.reset();
  s.join_under_way.reset();
  s.forget_room_media();
  drop_control_queue(engine);
  engine.media_data.reset();
  engine.room_statistics.reset();
  s.replay = {};
  for (auto& timer : s.retry_timers) timer.abort();
  s.retry_timers.clear();
  if (auto room = std::exchange(s.room, nullptr)) close_room(engine, std::move(room));
}

boost::asio::awaitable<void> leave_media_room(CallEngine& engine, rt::QueueReceiver<CallEvent>& events,
                                              rt::Duration limit) {
  if (!engine.media_session) co_return;
  auto& s = *engine.media_session;
  reset_room_state(engine);
  rt::Sleep deadline(engine.clock, limit);
  // A join still under way reports its room on the queue, where it is closed as well.
  for (auto& join : s.joins) {
    auto ended = co_await rt::select(join, deadline);
    if (ended.index() == 1) co_return;
  }
  s.joins.clear();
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

}  // namespace vokari::engine
