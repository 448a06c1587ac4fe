#pragma once
// What the room model needs of the RTC engine under it. The engine implements this; the
// room model holds it by shared handle and never sees more of the engine.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"

namespace vokari::room {

// An error of the engine, by its display text.
struct EngineError {
  std::string text;
  bool operator==(const EngineError&) const = default;
};

class EngineLink {
 public:
  virtual ~EngineLink() = default;

  // Sends one request through the current session: waits while a reconnection runs and
  // fails once the engine is closed.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> send_request(rarizur::SignalRequest request) = 0;
  // Hands one request to the current session without waiting or checking.
  virtual boost::asio::awaitable<void> forward_request(rarizur::SignalRequest request) = 0;
  // The data path: fills in the sender unless `sender_given`, encrypts when data
  // encryption is on, numbers reliable packets and queues the packet. Returns when the
  // path has accepted or refused it.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket packet,
                                                                                DataPacketKind kind,
                                                                                bool sender_given) = 0;
  // Starts a task that the engine keeps until it ends or the engine closes.
  virtual void start_task(std::string name, std::move_only_function<boost::asio::awaitable<void>()> task) = 0;

  // --- the room's life: engine-event matching and the close ---
  // Closes the engine with `reason`: the current session leaves the room, the event queue
  // gets Disconnected {reason} and then ends. Returns when the engine is closed; a second
  // call does nothing.
  virtual boost::asio::awaitable<void> close(rtc_engine::DisconnectReason reason) = 0;
  // Facts of the current session, read as they are. These never wait for a reconnection to
  // end: the room task asks them while handling an event, and a reconnection waits for the
  // room task to acknowledge its stages.
  // The signalling server address.
  virtual boost::asio::awaitable<std::expected<std::string, EngineError>> server_url() = 0;
  // Whether the session runs on one peer connection.
  virtual boost::asio::awaitable<std::expected<bool, EngineError>> single_pc_mode() = 0;
  // The track id the session's answers gave a media id, if any.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, EngineError>> track_id_for_mid(
      std::string mid) = 0;
};

}  // namespace vokari::room
