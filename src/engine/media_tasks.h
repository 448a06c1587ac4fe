#pragma once
// The small tasks with which the engine uses the media room: joining it, forwarding its
// events, sending data packets in order, publishing and withdrawing local tracks, and
// receiving a remote screen's video into a frame slot. Each runs on the engine's runtime
// and reports, where an answer is expected, with one `CallEvent` carrying the join
// attempt it belongs to. None of them writes log lines.
//
// This header defines the media-room records that call_event.h and call_state.h only
// name; it sees the room model, so only the media-room session and its tests include it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/video/video_frame.h"
#include "room/error.h"
#include "room/events.h"
#include "room/publish_options.h"
#include "room/room.h"
#include "room/track/track.h"
#include "src/engine/call_event.h"
#include "src/engine/data_publisher.h"
#include "src/engine/library_calls.h"
#include "src/engine/media_room_records.h"
#include "src/engine/screen_picture.h"
#include "src/proto/keys.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"

namespace vokari::engine {

class CallEngine;

// A connected media room, shared by the engine and its tasks.
struct MediaRoomHandle {
  room::Room room;
  // Set once the engine has let go of the room (it is closed, or being closed).
  std::atomic<bool> let_go{false};
};

// The receiving end of a connected room's events, handed over once.
struct MediaRoomEvents {
  room::RoomEventReceiver receiver;
};

// One room event as it travels in `MediaRoomEvent`.
struct MediaRoomEventValue {
  room::RoomEvent event;
};

// A received frame as the window takes it; none for a frame without pixels.
std::unique_ptr<ScreenPicture> screen_picture_of(media::VideoFrame frame);

// The room options of a join: the defaults with dynacast on and end-to-end encryption of
// type GCM under a shared-key provider whose key at index 0 is `media_key`.
room::RoomOptions media_room_options(const proto::Key32& media_key);

// An error text fit for the log: the access token, and the query of any address that
// carries it, never appear in it.
std::string scrub_join_error(std::string_view text, std::string_view token);

// A failed join's room error as the engine decides on it: its kind, and its text scrubbed
// of `token`.
MediaJoinError media_join_error(const room::RoomError& error, std::string_view token);

struct ConnectedMediaRoom {
  std::shared_ptr<MediaRoomHandle> room;
  std::shared_ptr<MediaRoomEvents> events;
};

// Connects to the room with `media_key` as the shared end-to-end key and switches
// encryption on; an error is the room's, as `media_join_error` reads it.
boost::asio::awaitable<std::expected<ConnectedMediaRoom, MediaJoinError>> connect_media_room(proto::Key32 media_key,
                                                                                             std::string address,
                                                                                             std::string token,
                                                                                             MediaJoinSetup setup = {});

// Joins the room and posts `MediaRoomConnected` (encryption already switched on) or
// `MediaRoomFailed` with the error; either is dropped once the engine has gone.
boost::asio::awaitable<void> join_media_room(proto::Key32 media_key, std::string address, std::string token,
                                             rt::QueueSender<CallEvent> events, std::uint64_t attempt,
                                             MediaJoinSetup setup = {});

// Hands every event of `room` to the engine's queue as it is dispatched, wrapped into
// `MediaRoomEvent` with `attempt` (what `room_events` holds first), until the room is
// closed or the engine's queue is; the room's own listener queue is given up.
void forward_room_events(const MediaRoomHandle& room, MediaRoomEvents room_events, rt::QueueSender<CallEvent> events,
                         std::uint64_t attempt);

// Publishes each request in queue order through `publisher` (the room's local participant),
// one at a time; ends when the queue's last sender is gone, posting `DataSendEnded` with
// `attempt`. A failed publish is tried again (three tries in all); once the room is gone
// for good the request and everything after it are kept for that report, so that the next
// room sends them; a request the live room keeps refusing is dropped, and a chat line
// among them is reported with `ChatLineRefused`.
boost::asio::awaitable<void> data_send_task(rt::QueueReceiver<DataPacketRequest> requests,
                                            std::shared_ptr<MediaDataPublisher> publisher,
                                            rt::QueueSender<CallEvent> events, std::uint64_t attempt);

// Waits for the track `made` hands over, publishes it and posts `PublishDone` or
// `PublishFailed` with `request`; the task's copies of the track and of the room are let go
// of through `library`. A track that comes once the engine has let go of `room` is not
// published, and nothing is posted: the room's attempt is over.
boost::asio::awaitable<void> publish_task(room::TrackPublishOptions options, rt::OneshotReceiver<room::LocalTrack> made,
                                          LibraryCalls library, std::shared_ptr<MediaRoomHandle> room,
                                          rt::QueueSender<CallEvent> events, std::uint64_t attempt, LocalSource source,
                                          std::uint64_t request);

// Withdraws the publication `sid`; the outcome is ignored. The task's copy of the room is
// let go of through `library`.
boost::asio::awaitable<void> unpublish_task(std::shared_ptr<MediaRoomHandle> room, std::string sid,
                                            LibraryCalls library);

// Reads the track's frames through a one-slot latest-frame stream: every frame counts,
// replaces the slot's frame and asks for a repaint. Ends with the stream, or when aborted.
boost::asio::awaitable<void> screen_video_task(room::RemoteVideoTrack track, std::shared_ptr<ScreenFrameSlot> slot,
                                               std::shared_ptr<std::atomic<std::uint32_t>> counter,
                                               std::function<void()> repaint);

// Closes the room; the outcome is ignored. The task's copy of the room, usually the last
// one, is let go of through `library` when the task ends, however it ends: the last copy
// takes the room's peer connections down, which on any thread but the library's signalling
// thread waits for that thread once for every object the connections hold, and would keep
// one of the engine's workers from the loop meanwhile. With no library (an empty
// `LibraryCalls`) the copy goes where the task ends.
boost::asio::awaitable<void> close_room_task(std::shared_ptr<MediaRoomHandle> room, LibraryCalls library);

// How long a room that is left waits for what was queued for it to leave. The person is
// already out of the call meanwhile (the room closes on a task of its own), so this only
// bounds how long a slow or overloaded link may take to carry their last lines.
inline constexpr std::chrono::milliseconds kLeaveDataLimit{10'000};

// Closes the room once what was queued for it has left, `limit` at most after the start:
// its data-send task `data_send` has ended (it ends once its queue is let go and taken
// empty) and the room's session has handed all its reliable data to the connection. Times on the room's clock.
// The task's copy of the room is let go of through `library`, as `close_room_task`'s is.
boost::asio::awaitable<void> close_room_after_data(std::shared_ptr<MediaRoomHandle> room,
                                                   rt::JoinHandle<void> data_send, rt::Duration limit,
                                                   LibraryCalls library);

// Each person's subscribed shared-sound track ("sistema"), for the statistics pass.
std::map<PersonKey, room::RemoteAudioTrack> shared_sound_tracks(const CallEngine& engine);

// The room's local participant as a publisher of data packets.
class RoomDataPublisher final : public MediaDataPublisher {
 public:
  explicit RoomDataPublisher(std::shared_ptr<MediaRoomHandle> room) : room_(std::move(room)) {}
  boost::asio::awaitable<std::expected<void, room::RoomError>> publish_data(DataPacketRequest request) override;
  bool gone() const override;
  std::uint64_t reliable_unsent() const override;

 private:
  std::shared_ptr<MediaRoomHandle> room_;
};

}  // namespace vokari::engine
