#pragma once
// What the room model needs of the RTC engine under it. The engine implements this; the
// room model holds it by shared handle and never sees more of the engine.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"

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

  // --- data tracks ---
  // Waits until the publisher connection is usable (it may have to be negotiated first).
  virtual boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected() {
    co_return std::unexpected(EngineError{"data tracks are not supported by this engine"});
  }
  // Puts the packets of one data-track frame into the data-track sender's one-frame slot;
  // a frame still waiting there is dropped in favour of the newer one.
  virtual void queue_data_track_frame(std::vector<std::vector<std::uint8_t>> packets) { (void)packets; }
};

}  // namespace vokari::room
