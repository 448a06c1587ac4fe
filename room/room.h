#pragma once
#include <atomic>
// The room: one connection to a media room, its record, its participants and its one
// listener. `room_connect` makes it; the room task turns every engine event into model
// changes and room events; `room_close` ends it.
//
// Room is a cheap handle; every copy refers to the same shared state. The room talks to
// the engine only through its EngineLink, and to the parts of the model beside it
// (publishing, encryption, RPC, data streams) only through its RoomServices.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "room/engine_connector.h"
#include "room/engine_link.h"
#include "room/error.h"
#include "room/events.h"
#include "room/options.h"
#include "room/participant/participant.h"
#include "room/participant/remote_participants.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"
#include "utils/async/sync.h"
#include "utils/promise.h"

namespace vokari::room {

class Room;
class EncryptionStateCell;
struct RoomDataServices;

// A data-stream packet on its way to the data-stream service.
using DataStreamInput = std::variant<rtc_engine::event::DataStreamHeader, rtc_engine::event::DataStreamChunk,
                                     rtc_engine::event::DataStreamTrailer>;

// What the room calls of the parts of the model beside it. An empty entry means there is
// nothing to do for that call.
struct RoomServices {
  using Task = boost::asio::awaitable<void>;

  // Publishing: takes one local publication off the connection (listeners get
  // LocalTrackUnpublished); publishes one again after a full restart; sends the local
  // participant's subscription permissions; sends the sync state after a resume and then
  // acknowledges.
  std::function<Task(LocalParticipant, std::string sid)> unpublish_track;
  std::function<Task(Room, LocalParticipant, LocalTrackPublication)> republish_track;
  std::function<Task(LocalParticipant)> send_track_permissions;
  std::function<Task(Room, rtc_engine::AckSender)> send_sync_state;

  // End-to-end encryption.
  std::function<void(const LocalParticipant&, const LocalTrackPublication&, const LocalTrack&)> on_local_track_published;
  std::function<void(const LocalParticipant&, const LocalTrackPublication&)> on_local_track_unpublished;
  std::function<void(const RemoteParticipant&, const RemoteTrackPublication&, const RemoteTrack&)> on_track_subscribed;
  std::function<void(const RemoteParticipant&, const RemoteTrackPublication&)> on_track_unsubscribed;
  std::function<void()> e2ee_cleanup;
  // Where the cryptors' state reports arrive: connect points it at the room, which turns
  // each into EncryptionStateChanged. None: the room reports no encryption state.
  std::shared_ptr<EncryptionStateCell> encryption_states;

  // RPC: serving a request (as a task of its own), responses and acknowledgements of the
  // room's own calls, a participant gone (its calls lose their channels), and the close
  // (every waiting call fails).
  std::function<void(Room, rtc_engine::event::RpcRequest)> serve_rpc_request;
  std::function<void(rtc_engine::event::RpcResponse)> rpc_response;
  std::function<void(std::string request_id)> rpc_ack;
  std::function<void(std::string identity)> rpc_participant_gone;
  std::function<void()> rpc_fail_pending;

  // Data streams: packets in, and the notice that a participant is gone (its identity).
  std::function<void(DataStreamInput)> data_stream_input;
  std::function<void(std::string identity)> data_stream_participant_gone;
};

namespace detail {

// The room's background tasks and the close signal they all listen to.
struct RoomTaskSet {
  std::vector<rt::JoinHandle<void>> tasks;
  rt::WatchSender<bool> close_signal;
};

struct RoomShared {
  RoomShared(RoomOptions o, std::shared_ptr<EngineLink> e, std::shared_ptr<rt::Clock> c,
             std::shared_ptr<const RoomServices> s, boost::asio::any_io_executor x, LocalParticipant local,
             RoomRecord r)
      : options(std::move(o)), engine(std::move(e)), clock(std::move(c)), services(std::move(s)),
        executor(std::move(x)), listeners(std::make_shared<RoomListeners>()), local_participant(std::move(local)),
        record(std::move(r)) {}

  const RoomOptions options;
  const std::shared_ptr<EngineLink> engine;
  const std::shared_ptr<rt::Clock> clock;
  const std::shared_ptr<const RoomServices> services;
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<RoomListeners> listeners;
  const LocalParticipant local_participant;

  // The room-record lock guards the record and the closed flag.
  mutable std::shared_mutex record_lock;
  RoomRecord record;
  bool closed = false;
  Promise<std::string> sid;

  RemoteParticipants remote_participants;

  mutable std::shared_mutex speakers_lock;
  std::vector<Participant> active_speakers;

  // Empty once the room is closed or closing.
  rt::AsyncMutex task_set_lock;
  std::optional<RoomTaskSet> task_set;
  // Set by the close that took the task set: a disconnect reported from then on is that
  // close's own and starts no second one.
  std::atomic<bool> closing{false};

  // The data services the connect started (none without them); set before any task runs.
  std::shared_ptr<RoomDataServices> data_services;

  // Tasks the handlers start (subscriptions, permission updates, republishing, the close);
  // kept so that none is detached.
  std::mutex side_tasks_lock;
  std::vector<rt::JoinHandle<void>> side_tasks;
};

}  // namespace detail

class Room {
 public:
  explicit Room(std::shared_ptr<detail::RoomShared> shared) : shared_(std::move(shared)) {}
  const std::shared_ptr<detail::RoomShared>& shared() const { return shared_; }
  detail::RoomShared* operator->() const { return shared_.get(); }

  // A copy of the record, taken under the room-record lock.
  RoomRecord record() const;
  ConnectionState state() const;
  const LocalParticipant& local_participant() const { return shared_->local_participant; }
  std::optional<RemoteParticipant> remote_participant(std::string_view identity) const {
    return shared_->remote_participants.find(identity);
  }
  std::map<std::string, RemoteParticipant, std::less<>> remote_participants() const {
    return shared_->remote_participants.snapshot();
  }
  std::vector<Participant> active_speakers() const;
  // The room's sid once the server has given one; empty if the room goes away first.
  // Aborted: nothing changes.
  boost::asio::awaitable<std::optional<std::string>> sid() const { return shared_->sid.wait(); }

 private:
  std::shared_ptr<detail::RoomShared> shared_;
};

// What connect needs besides the address, the token and the options.
struct RoomDeps {
  std::shared_ptr<EngineConnector> connector;
  // Deadlines and periods of the room (the handler watchdog, the subscription wait). None:
  // the system clock.
  std::shared_ptr<rt::Clock> clock;
  RoomServices services;
  // The room's data services (RPC, data streams, data tracks; see default_services.h),
  // started with the room task and stopped by the room's close. None: the room runs only
  // its room task.
  std::shared_ptr<RoomDataServices> data_services;
};

// Joins a media room: connects the engine (with the options' retries), builds the room
// from the join response, starts its task and returns it with the receiving end of its
// one listener's queue, whose first events are Connected and ConnectionStateChanged
// {Connected}. A failed engine connection is RoomError::Engine with the last attempt's
// error. Must run on the task runtime.
// Aborted: no room is returned; an engine attempt under way is dropped with the frame.
boost::asio::awaitable<std::expected<std::pair<Room, RoomEventReceiver>, RoomError>> room_connect(
    std::string address, std::string token, RoomOptions options, RoomDeps deps);

// Closes the room with the reason ClientInitiated and returns when the close is complete;
// "already closed" when the room is closed or closing.
// Aborted: the room stays marked closing with the steps done so far; a later call answers
// "already closed", so the caller must not count on the close having completed.
boost::asio::awaitable<std::expected<void, RoomError>> room_close(Room room);

}  // namespace vokari::room
