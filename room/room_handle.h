#pragma once
// The room handle: a cheap copy of one shared record (the room's options, engine link,
// clock, services, participants, record and tasks). Every copy refers to the same room.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "room/engine_link.h"
#include "room/events.h"
#include "room/options.h"
#include "room/participant/participant.h"
#include "room/participant/remote_participants.h"
#include "room/room_services.h"
#include "utils/async/clock.h"
#include "utils/async/spawn.h"
#include "utils/async/sync.h"
#include "utils/promise.h"

namespace vokari::room {

struct RoomDataServices;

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
      : options(std::move(o)),
        engine(std::move(e)),
        clock(std::move(c)),
        services(std::move(s)),
        executor(std::move(x)),
        listeners(std::make_shared<RoomListeners>()),
        local_participant(std::move(local)),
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
  std::vector<std::string> remote_identities() const { return shared_->remote_participants.identities(); }
  std::vector<Participant> active_speakers() const;
  // The room's sid once the server has given one; empty if the room goes away first.
  // Aborted: nothing changes.
  boost::asio::awaitable<std::optional<std::string>> sid() const { return shared_->sid.wait(); }

 private:
  std::shared_ptr<detail::RoomShared> shared_;
};

}  // namespace vokari::room
