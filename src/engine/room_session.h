#pragma once
// The media room as every feature of the engine reaches it: the session record (the room,
// its tracks, publications and receive threads), joining and leaving, publishing and
// withdrawing the user's tracks "voz", "sistema" and "pantalla", and choosing whose screen
// is received. It calls no feature: what the room's events mean is the media-room
// feature's (media_room.h).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "media/video/video_source.h"
#include "src/engine/call_engine.h"
#include "src/engine/library_calls.h"
#include "src/engine/media_room_records.h"
#include "src/engine/media_tasks.h"
#include "src/proto/sealed.h"
#include "utils/async/spawn.h"
#include "utils/async/spawn_beside.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

inline constexpr std::string_view kVoiceTrack = "voz";
inline constexpr std::string_view kMusicTrack = "sistema";
inline constexpr std::string_view kScreenTrack = "pantalla";

// One running "audio-recibido" thread.
struct ReceiveThread {
  std::string sid;
  rt::StopFlag stop;
  rt::StopFlag done;
  std::jthread thread;
};

struct MediaRoomSession {
  // The media library's runtime, held from the first connected room to the engine's end:
  // the voice and shared-sound sources live as long as the engine, and a source must keep
  // meeting its tracks on the threads of the one factory it first met.
  std::shared_ptr<media::MediaRuntime> runtime;
  // The calls into the library's objects, on the runtime's factory (none before the first
  // connected room).
  LibraryCalls library;
  std::shared_ptr<MediaRoomHandle> room;
  // The attempt whose join has not answered yet, if any.
  std::optional<std::uint64_t> join_under_way;
  // The voice track "voz" of the connected room, if any: made, muted and let go of only by
  // `library` calls, on the library's thread, so that its mute changes land in their order.
  std::shared_ptr<std::optional<room::LocalAudioTrack>> voice_track =
      std::make_shared<std::optional<room::LocalAudioTrack>>();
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
  // The connected room's data-send task: the room is closed after it when the call ends.
  rt::JoinHandle<void> data_send;
  // Joins under way and rooms being closed, which the engine waits for when it ends.
  std::vector<rt::JoinHandle<void>> joins;
  std::vector<rt::JoinHandle<void>> closing;
  // Retry timers of failed joins; they go with the call.
  std::vector<rt::JoinHandle<void>> retry_timers;
  proto::ReplayTable replay;
  // People who left the call a moment ago, with the name they had: what they sealed while
  // still in it may come after the news of their leaving (which travels another road).
  struct Departed {
    std::string name;
    rt::MonoTime at;
  };
  std::map<PersonKey, Departed> departed;
  std::optional<media::NativeVideoSource> screen_raw;
  std::optional<media::NativeVideoSource> screen_encoded;
  // Each person's shared-sound track, for the statistics pass; a copy taken out of here is
  // let go of through `library`.
  std::map<PersonKey, room::RemoteAudioTrack> shared_sound_tracks;

  MediaRoomSession() = default;
  MediaRoomSession(const MediaRoomSession&) = delete;
  MediaRoomSession& operator=(const MediaRoomSession&) = delete;
  ~MediaRoomSession();

  void stop_receiver(ReceiveThread thread);
  void stop_receivers();
  // Stops the receive thread playing into mixer source `mixer_key`, if any.
  void stop_receiver_of(std::uint64_t mixer_key);
  void stop_video(const std::string& sid);
  // Takes `key`'s shared-sound track out, letting go of it on the library's thread.
  void forget_shared_sound_track(const PersonKey& key);
  // Drops what belongs to the connected room: its tracks, publications and threads.
  void forget_room_media();
  // Forgets the threads and tasks that have ended.
  void reap();
};

// The record's session, made on first use without screen sources.
MediaRoomSession& room_session(MediaRoomRecord& record);

// The engine's session record, made on first use with the screen sources the application
// made with the share sender that feeds them.
MediaRoomSession& room_session(CallEngine& engine);

// Where a join goes: the engine joins the room its media credentials name with the room's
// keys (join_media_room, media_tasks.h); a test answers with tasks of its own.
class MediaJoiner {
 public:
  // Whether the call has what a join needs: media credentials and the room's keys.
  virtual bool can_join() = 0;
  // The task of join `attempt`, set up with `setup`: it answers with `MediaRoomConnected`
  // or `MediaRoomFailed` naming that attempt.
  virtual boost::asio::awaitable<void> join(std::uint64_t attempt, MediaJoinSetup setup) = 0;

 protected:
  ~MediaJoiner() = default;
};

// What joining the media room reaches beyond its record.
struct MediaJoinLinks {
  rt::Clock& clock;
  // The window's record, where a failed join's notice goes.
  SharedCall& shared;
  // The engine's event queue: the retry timers post `ReconnectSignal` on it.
  const rt::QueueSender<CallEvent>& events;
  // The runtime the room's tasks run on; none before the main loop has given one.
  const std::optional<boost::asio::any_io_executor>& executor;
  MediaJoiner& joiner;
};

// The engine's joiner, on its media credentials, room keys and event queue.
class EngineJoiner final : public MediaJoiner {
 public:
  explicit EngineJoiner(CallEngine& engine) : engine_(engine) {}
  bool can_join() override;
  boost::asio::awaitable<void> join(std::uint64_t attempt, MediaJoinSetup setup) override;

 private:
  CallEngine& engine_;
};

// Joining's links on `engine` (its session made first, with the screen sources); `joiner`
// must outlive them.
MediaJoinLinks media_join_links(CallEngine& engine, MediaJoiner& joiner);

// Starts `task` on the engine's runtime, beside the loop's step (publishing, withdrawing and
// closing call into the media library, whose threads may be busy), and keeps its handle in
// `list` of the session; nothing starts before the main loop has given the engine its
// runtime.
template <class Task>
void start_room_task(CallEngine& engine, Task task, std::string name,
                     std::vector<rt::JoinHandle<void>> MediaRoomSession::*list = &MediaRoomSession::tasks) {
  if (!engine.signalling.executor) return;
  auto& s = room_session(engine);
  s.reap();
  (s.*list).push_back(rt::spawn_beside(*engine.signalling.executor, std::move(task), std::move(name)));
}

// The chat lines a person sealed while still in the call are taken for this long after
// they left it (their own leaving waits at most `kLeaveDataLimit` for those lines).
inline constexpr std::chrono::seconds kDepartedGrace{60};

// Remembers that `key`, called `name`, left the call now; forgets who left longer ago.
void note_departed_sender(CallEngine& engine, const PersonKey& key, std::string name);
// The call ended: nobody who left it is heard any more.
void forget_departed_senders(CallEngine& engine);

// The session's calls into the library's runtime (the process-wide one, which the engine's
// rooms are made on): the runtime and the calls are made at the first use and kept by the
// session from then on.
const LibraryCalls& library_of(MediaRoomSession& s);

// Closes `room` on a task the engine waits for when it ends; the room is let go of on the
// library's thread.
void close_room(CallEngine& engine, std::shared_ptr<MediaRoomHandle> room);

// The name of the track a local source is published as.
std::string_view track_name(LocalSource source);

// Starts a join attempt when the call has media credentials and room keys and holds no room.
void start_media_join(MediaRoomRecord& record, const MediaJoinLinks& links);
void start_media_join(CallEngine& engine);

// The retry path: starts a join when no room is held and no join is under way.
void retry_media_join(MediaRoomRecord& record, const MediaJoinLinks& links);
void retry_media_join(CallEngine& engine);

// Leaves the media room of the current call.
void reset_room_state(CallEngine& engine);

// Makes a track with `make` on the library's thread, after every library call handed over
// before, and publishes it as the source's publication in the connected room; what the
// publish answers comes back as `PublishDone` or `PublishFailed`. A track made for a room
// the engine has let go of meanwhile is not published, only let go of.
void publish_local_track(CallEngine& engine, LocalSource source, std::move_only_function<room::LocalTrack()> make,
                         const room::TrackPublishOptions& options);

// The room the engine lets go of: a track still being made for it is not published.
void let_go_of_room(const std::shared_ptr<MediaRoomHandle>& room);

// Unpublishes the publication with that sid from the connected room.
void unpublish_sid(CallEngine& engine, std::string sid);

// Forgets the named publication ("voz", "sistema", "pantalla") and unpublishes it; a
// publish of that name still under way is withdrawn as soon as it is done.
void unpublish_source(CallEngine& engine, std::string_view name);

// Whether a publication of that name is held or under way.
bool is_published(const CallEngine& engine, std::string_view name);

// The two sources "pantalla" is made from: raw pictures, and access units of the
// hardware encoder. The sharing control hands them in when it makes them.
void set_screen_sources(CallEngine& engine, const media::NativeVideoSource& raw,
                        const media::NativeVideoSource& encoded);

// Creates and publishes a new "pantalla" track from the current screen source.
void republish_screen(CallEngine& engine);

// Creates and publishes a "sistema" track on the shared-sound source, when the room is
// connected and the source is the media library's.
void publish_shared_sound(CallEngine& engine);

// Mutes or unmutes the voice track "voz" when there is one.
void set_voice_track_muted(CallEngine& engine, bool muted);

// Chooses whose screen is received (at most one at a time).
void select_remote_screen(CallEngine& engine, const PersonKey& key);
// Selects the first sharer when nobody is selected.
void auto_select_remote_screen(CallEngine& engine);

// Whether the connected media room holds a participant with that key.
bool media_room_holds(const CallEngine& engine, const PersonKey& key);

// The identities of the participants the connected media room lists; none without a room.
std::optional<std::vector<std::string>> media_room_identities(const CallEngine& engine);
// Lets the reliable data the room's last full restart carried over go.
void release_carried_room_data(CallEngine& engine);

}  // namespace vokari::engine
