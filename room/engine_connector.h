#pragma once
// How the room gets its engine: one join attempt at a time, each a first session that
// the room either keeps (and builds the engine around) or gives up. The engine implements
// this; the room's connect drives the attempts and their retries.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "room/engine_link.h"
#include "room/options.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/queue.h"

namespace vokari::room {

// The engine of a kept attempt and the receiving end of its one event queue. Events the
// engine produces before the room reads them wait in the queue.
struct StartedEngine {
  std::shared_ptr<EngineLink> engine;
  rt::QueueReceiver<rtc_engine::EngineEvent> events;
};

// One first session: joined, its transports not necessarily connected yet.
class EngineAttempt {
 public:
  virtual ~EngineAttempt() = default;
  virtual const rarizur::JoinResponse& join_response() const = 0;
  // Waits until the session's transports are connected; fails after 15 seconds with
  // "wait_pc_connection timed out".
  // Aborted: the attempt is left as it is; close() still gives it up.
  virtual boost::asio::awaitable<std::expected<void, rtc_engine::EngineError>> wait_connected() = 0;
  // Gives a failed attempt up: its session leaves the room (one leave request) and its
  // tasks end.
  // Aborted: the leave request may or may not have gone out; the tasks may run on.
  virtual boost::asio::awaitable<void> close() = 0;
  // Builds the engine around the connected session (measuring the setup time for the
  // publisher) and starts the engine's task.
  virtual StartedEngine start() = 0;
};

class EngineConnector {
 public:
  virtual ~EngineConnector() = default;
  // Connects one first session: signalling join and transports created.
  // Aborted: no attempt is returned; a session already joined is dropped without a leave.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<EngineAttempt>, rtc_engine::EngineError>> connect(
      std::string address, std::string token, EngineOptions options) = 0;
};

}  // namespace vokari::room
