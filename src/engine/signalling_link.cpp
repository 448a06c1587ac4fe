/*
 * Starts, feeds and ends the engine's signalling connections, and erases the room keys. Connecting
 * gives the engine a fresh outbound queue and spawns a client task on its receiving end, so later
 * messages reach that task through the stored sender. Dropping the sender is what ends a
 * connection quietly; retry timers and client tasks share one list of handles.
 */
#include "src/engine/signalling_link.h"

#include <algorithm>

#include "src/engine/call_engine.h"
#include "src/engine/retry_timers.h"
#include "src/proto/signatures.h"
#include "utils/async/spawn_beside.h"

namespace vokari::engine {

SignallingState::~SignallingState() { wipe_room_keys(); }

void SignallingState::wipe_room_keys() { engine::wipe_room_keys(room_keys); }

void wipe_room_keys(std::optional<proto::RoomKeys>& keys) {
  // The bytes are zeroed while the keys still exist, since reset alone would leave them in memory.
  if (!keys) return;
  proto::zeroize_key(keys->seal_key);
  proto::zeroize_key(keys->media_key);
  keys.reset();
}

namespace {

// Keeps the list from growing with each reconnection; a client still closing down stays, so that
// stopping can reach it.
void prune_tasks(SignallingState& s) {
  std::erase_if(s.tasks, [](const rt::JoinHandle<void>& t) { return t.finished(); });
}

}  // namespace

void connect_signalling(CallEngine& engine) {
  auto& s = engine.signalling;
  // Comes before the early return, so the old connection ends even when no new one can start.
  release_signalling(engine);
  if (!s.executor || !engine.admission.room || !s.room_keys) return;
  prune_tasks(s);

  auto [tx, rx] = rt::make_queue<signal::ClientMessage>();
  s.sender.emplace(std::move(tx));

  // A failed creation is not remembered: the field stays empty and the next connection tries
  // again.
  if (!engine.signalling_tls) {
    auto tls = SignallingTls::create();
    if (tls) engine.signalling_tls = std::move(*tls);
  }
  if (engine.signalling_tls) {
    s.tasks.push_back(rt::spawn_beside(*s.executor,
                                       signalling_client_task(engine.server_address, engine.event_sender, std::move(rx),
                                                              engine.signalling_tls, engine.clock),
                                       "signalling"));
  } else {
    // Without trust anchors no connection can be made: report it like a failed attempt.
    engine.event_sender.send(SignalClosed{});
  }

  signal::ClientMessage first;
  const proto::RoomId& room_id = s.room_keys->room_id;
  if (engine.admission.host) {
    // One clock reading serves both the message and its signature, so the time sent is the time
    // signed.
    const auto now = unix_now_seconds(engine.clock);
    first = signal::Open{.room = room_id,
                         .key = engine.own_key,
                         .time = now,
                         .signature = proto::sign_open_room(engine.identity, room_id, now)};
  } else {
    first = signal::Join{.room = room_id};
  }
  // Queued before the connection is up; the task reads the queue only once connected, so this goes
  // out ahead of later messages.
  send_client_message(engine, std::move(first));
}

void send_client_message(CallEngine& engine, signal::ClientMessage message) {
  auto& s = engine.signalling;
  if (s.sender) s.sender->send(std::move(message));
}

void release_signalling(CallEngine& engine) { engine.signalling.sender.reset(); }

void start_signal_retry(CallEngine& engine, rt::Duration delay) {
  auto& s = engine.signalling;
  if (!s.executor) return;
  prune_tasks(s);
  s.tasks.push_back(
      rt::spawn(*s.executor, signal_retry_timer(delay, engine.event_sender, engine.clock), "reintento-senal"));
}

void stop_signalling(CallEngine& engine) {
  release_signalling(engine);
  // Client tasks are aborted along with the timers; nothing here waits for them to finish.
  for (auto& t : engine.signalling.tasks) t.abort();
}

}  // namespace vokari::engine
