#pragma once
// The engine's side of the signalling connection: one client task per connection attempt,
// fed through an outbound queue whose only sending end the engine keeps. Dropping that
// end closes the queue, and the task ends quietly. A link below the features: its state
// is in the engine record, the admission drives it, and it calls no feature.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_event.h"
#include "src/engine/signalling_client.h"
#include "src/proto/keys.h"
#include "src/proto/payload.h"
#include "src/proto/sealed.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"

namespace vokari::engine {

class CallEngine;

// The media room's address and access token from the signalling server. The token is a
// secret: it is never logged or shown.
struct MediaCredentials {
  std::string url;
  std::string token;
};

// The signalling link's state in the engine.
struct SignallingState {
  // The runtime the engine's tasks start on; set when the main loop starts.
  std::optional<boost::asio::any_io_executor> executor;
  // The sending end of the current connection's outbound queue.
  std::optional<rt::QueueSender<signal::ClientMessage>> sender;
  // Client tasks and retry timers started so far; finished ones are pruned.
  std::vector<rt::JoinHandle<void>> tasks;

  // The keys of the call's room (its id opens or joins it), and the media room's address
  // and token from the server.
  std::optional<proto::RoomKeys> room_keys;
  std::optional<MediaCredentials> media_credentials;

  SignallingState() = default;
  SignallingState(const SignallingState&) = delete;
  SignallingState& operator=(const SignallingState&) = delete;
  ~SignallingState();

  // Overwrites the room keys with zeros and forgets them.
  void wipe_room_keys();
};

// Overwrites room keys with zeros and forgets them.
void wipe_room_keys(std::optional<proto::RoomKeys>& keys);

// Closes the current outbound queue (its client task ends), opens a new one, starts a
// client task on it and queues the connection's first message: `Open` for the host,
// `Join` for a guest.
void connect_signalling(CallEngine& engine);

// Queues `message` on the current connection; dropped when there is none or its queue is
// closed.
void send_client_message(CallEngine& engine, signal::ClientMessage message);

// Drops the outbound queue's sending end; the client task ends.
void release_signalling(CallEngine& engine);

// Waits `delay` on the engine's clock, then posts `ReconnectSignal`.
void start_signal_retry(CallEngine& engine, rt::Duration delay);

// When the engine ends: releases the connection and stops every timer.
void stop_signalling(CallEngine& engine);

}  // namespace vokari::engine
