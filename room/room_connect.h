#pragma once
// Joining a media room: what connect needs besides the address, the token and the
// options, and `room_connect` itself.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "room/engine_connector.h"
#include "room/error.h"
#include "room/events.h"
#include "room/options.h"
#include "room/room_handle.h"
#include "room/room_services.h"
#include "utils/async/clock.h"

namespace vokari::room {

struct RoomDataServices;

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
boost::asio::awaitable<std::expected<std::pair<Room, RoomEventReceiver>, RoomError>> room_connect(std::string address,
                                                                                                  std::string token,
                                                                                                  RoomOptions options,
                                                                                                  RoomDeps deps);

}  // namespace vokari::room
