// Closing the room: local tracks off the connection, the engine closed, the disconnect
// reported, the room's tasks stopped and every listener queue ended. At most once.
#include "room/room_close.h"

#include "room/room_handlers.h"

namespace vokari::room {

namespace detail {

boost::asio::awaitable<std::expected<void, RoomError>> close_room(Room room, rtc_engine::DisconnectReason reason) {
  std::optional<RoomTaskSet> tasks;
  {
    auto guard = co_await room->task_set_lock.lock();
    tasks.swap(room->task_set);
    if (tasks) room->closing.store(true);
  }
  if (!tasks) co_return std::unexpected(RoomError{RoomError::AlreadyClosed{}});

  const auto& services = *room->services;
  if (services.unpublish_track)
    for (const auto& [sid, publication] : local_track_publications(room.local_participant()))
      co_await services.unpublish_track(room.local_participant(), sid);
  co_await room->engine->close(reason);
  handle_disconnected(room, reason);
  if (services.e2ee_cleanup) services.e2ee_cleanup();
  if (services.rpc_fail_pending) services.rpc_fail_pending();
  tasks->close_signal.send(true);
  for (auto& task : tasks->tasks) (void)co_await task.join();
  room->listeners->clear();
  tasks.reset();
  co_return std::expected<void, RoomError>{};
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, RoomError>> room_close(Room room) {
  return detail::close_room(std::move(room), rtc_engine::DisconnectReason::ClientInitiated);
}

}  // namespace vokari::room
