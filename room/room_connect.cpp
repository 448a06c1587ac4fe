// Joining a media room: the engine's first session (with retries), then the room built
// from the join response, its task started and its listener told.
#include "room/room_connect.h"

#include <boost/asio/this_coro.hpp>

// The frames of the tasks started here have matching new and delete (see README: GCC 12 and coroutines).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "room/default_services.h"
#include "room/e2ee/e2ee_manager.h"
#include "room/room_handlers.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

// Runs the whole join as one coroutine. connect_engine makes session attempts until one is
// connected; room_connect then starts that session and builds the local participant, the shared
// room state and the remote participants from its join response. The listener is added after that,
// so its queue opens with Connected and the connection state change. The data services and the
// room task start last on one shared close signal, and their handles go into the task set that
// close_room later takes. A failure before the room exists returns an error, while a bad remote
// participant costs only a log line.
spdlog::logger& engine_logger() { return log::logger("rtc.engine"); }

RoomError connect_engine_failure(rtc_engine::EngineError error) {
  return RoomError{RoomError::Engine{std::move(error)}};
}

// Up to `connect_retries` + 1 attempts, without a pause. A failed attempt's session is
// closed before the next one, so the server does not keep it as a participant.
boost::asio::awaitable<std::expected<std::unique_ptr<EngineAttempt>, RoomError>> connect_engine(
    EngineConnector& connector, const std::string& address, const std::string& token, const RoomOptions& options) {
  const auto engine_options = engine_options_from(options);
  const std::uint32_t retries = options.connect_retries;
  // Set by each failed attempt. The loop body runs at least once, even with zero retries, so the
  // final return has an error to read.
  std::optional<rtc_engine::EngineError> last;
  // With connect_retries 3, i runs from 0 to 3: four attempts, with retry warnings (1/3) to (3/3).
  // The fourth failure is not logged here, only returned.
  for (std::uint32_t i = 0; i <= retries; ++i) {
    auto attempt = co_await connector.connect(address, token, engine_options);
    if (attempt) {
      auto ready = co_await (*attempt)->wait_connected();
      if (ready) co_return std::move(*attempt);
      last.emplace(ready.error());
      co_await (*attempt)->close();
    } else {
      last.emplace(attempt.error());
    }
    // A refused token ends the loop at once, whatever retries remain, since each attempt would
    // send the same token. The check follows the close above, so a session that got as far as
    // waiting is still closed.
    if (const auto* signal = last->signal(); signal && signal->token_refused()) {
      engine_logger().warn("authentication rejected during connect ({}); not retrying", last->to_string());
      co_return std::unexpected(connect_engine_failure(*last));
    }
    if (i < retries)
      engine_logger().warn("failed to connect: {}, retrying... ({}/{})", last->debug_string(), i + 1, retries);
  }
  co_return std::unexpected(connect_engine_failure(*last));
}

// The cryptors' state reports become EncryptionStateChanged of the participant they name;
// a report naming nobody known is dropped. Holds the room weakly: the cell lives in it.
void report_encryption_states(EncryptionStateCell& cell, const Room& room) {
  cell.set(
      [weak = std::weak_ptr<detail::RoomShared>(room.shared())](const std::string& identity, FrameCryptionState state) {
        // Locking keeps the room alive for the length of this report; a report that comes after
        // the room is gone does nothing.
        auto shared = weak.lock();
        if (!shared) return;
        Room room(std::move(shared));
        std::optional<Participant> participant;
        if (room.local_participant().identity() == identity)
          participant.emplace(room.local_participant());
        else if (auto remote = room.remote_participant(identity))
          participant.emplace(*remote);
        if (!participant) {
          detail::room_logger().debug("encryption state for unknown participant {}", identity);
          return;
        }
        detail::dispatch(room, event::EncryptionStateChanged{*participant, state});
      });
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<Room, RoomEventReceiver>, RoomError>> room_connect(std::string address,
                                                                                                  std::string token,
                                                                                                  RoomOptions options,
                                                                                                  RoomDeps deps) {
  using Result = std::expected<std::pair<Room, RoomEventReceiver>, RoomError>;
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!deps.connector) co_return Result(std::unexpected(RoomError::internal("no engine connector")));
  auto clock = deps.clock ? deps.clock : std::make_shared<rt::SystemClock>(executor);

  auto attempt = co_await connect_engine(*deps.connector, address, token, options);
  if (!attempt) co_return Result(std::unexpected(attempt.error()));
  // A copy of the response, taken before the session is started. The local participant, the room
  // record and the remote participants below are all built from it.
  const rarizur::JoinResponse join = (*attempt)->join_response();
  auto started = (*attempt)->start();

  // Chosen before the options are moved into the shared state, and needed first because the local
  // participant is created with its encryption type. Without encryption options the type is None.
  const auto chosen = choose_e2ee(options);
  const auto encryption =
      chosen.options ? encryption_type_from_code(chosen.options->encryption_type) : EncryptionType::None;
  auto local = new_local_participant(started.engine, join.participant(), encryption);
  if (!local) {
    // Session connect refuses such a record; without a local participant there is no room.
    co_await started.engine->close(rtc_engine::DisconnectReason::ClientInitiated);
    co_return Result(std::unexpected(RoomError::internal(local.error())));
  }

  auto services = std::make_shared<const RoomServices>(std::move(deps.services));
  // From here on, options is moved from; read the room's own copy instead.
  Room room(std::make_shared<detail::RoomShared>(std::move(options), started.engine, clock, services, executor, *local,
                                                 room_record_from(join.room())));
  detail::install_local_handlers(*local, room->listeners, services);
  if (services->encryption_states) report_encryption_states(*services->encryption_states, room);
  // Wakes callers of Room::sid at once when the join response carries a sid. Otherwise
  // handle_room_update resolves it when the server sends one.
  if (auto sid = room.record().sid) (void)room->sid.resolve(*sid);

  for (const auto& info : join.other_participants()) {
    auto participant = detail::create_remote_participant(room, info);
    if (!participant) {
      detail::room_logger().warn("ignoring a participant of the join response: {}", participant.error());
      continue;
    }
    // A failed update is only logged: the participant stays in the map and is still listed in
    // Connected.
    if (auto r = remote_participant_update_info(*participant, info); !r)
      detail::room_logger().warn("could not update participant {}: {}", info.sid(), r.error());
  }

  event::Connected connected;
  for (const auto& [identity, participant] : room.remote_participants()) {
    std::vector<RemoteTrackPublication> publications;
    for (auto& [sid, publication] : remote_track_publications(participant)) publications.push_back(publication);
    connected.participants_with_tracks.emplace_back(participant, std::move(publications));
  }
  // Added after the participants are in place, so the listener learns of them from Connected and
  // not from events sent while they were built.
  auto listener = room->listeners->add_listener();
  detail::dispatch(room, connected);
  {
    // The event is sent with the lock held, so no other change made under this lock can come
    // between the new state and its report.
    std::unique_lock l(room->record_lock);
    if (room->record.state != ConnectionState::Connected && !room->closed) {
      room->record.state = ConnectionState::Connected;
      detail::dispatch(room, event::ConnectionStateChanged{ConnectionState::Connected});
    }
  }

  // Starts as false; close_room sends true and then joins every task in the set, so each task
  // started here must end on that signal.
  auto [close_tx, close_rx] = rt::make_watch(false);
  detail::RoomTaskSet tasks{{}, std::move(close_tx)};
  if (deps.data_services) {
    room->data_services = deps.data_services;
    tasks.tasks = start_room_data_services(room, *deps.data_services, close_rx);
  }
  // Nothing above reads started.events, so engine events are first handled here, after the join
  // response's participants are in the map and Connected is sent.
  tasks.tasks.push_back(detail::start_room_task(room, std::move(started.events), std::move(close_rx)));
  {
    // Storing the set is what makes the room closable: close_room swaps it out under this same
    // lock and answers AlreadyClosed when it finds none.
    auto guard = co_await room->task_set_lock.lock();
    room->task_set = std::move(tasks);
  }
  co_return Result(std::pair<Room, RoomEventReceiver>(std::move(room), std::move(listener)));
}

}  // namespace vokari::room
