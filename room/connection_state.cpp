// The room's side of resumes, full restarts and the final disconnect: its connection
// state, what it rebuilds, and the acknowledgements the engine waits for.

#include "room/room_handlers.h"

namespace vokari::room::detail {

namespace {

// Lets the engine go on; it waits for this answer at each step of a resume or restart.
void acknowledge(rtc_engine::AckSender& ack) { ack.send({}); }

// Runs as a side task so the caller does not wait for the sending; does nothing when the service
// is not installed.
void start_permissions_update(const Room& room) {
  if (!room->services->send_track_permissions) return;
  start_side_task(room, "send track permissions",
                  [services = room->services, local = room.local_participant()]() -> boost::asio::awaitable<void> {
                    co_await services->send_track_permissions(local);
                  });
}

}  // namespace

// Changes the state and announces it. An unchanged state is dropped, so repeated calls give no
// duplicate events, and once `closed` is set no late task can bring the room back to Connected.
void set_connection_state(const Room& room, ConnectionState state) {
  {
    std::unique_lock l(room->record_lock);
    if (room->record.state == state || room->closed) return;
    room->record.state = state;
    // Dispatched under the lock so that state events leave in the same order as the record
    // changes. The more specific events below follow after its release.
    dispatch(room, event::ConnectionStateChanged{state});
  }
  if (state == ConnectionState::Reconnecting) dispatch(room, event::Reconnecting{});
  if (state == ConnectionState::Connected) dispatch(room, event::Reconnected{});
}

void handle_resuming(const Room& room, rtc_engine::AckSender ack) {
  set_connection_state(room, ConnectionState::Reconnecting);
  acknowledge(ack);
}

// The acknowledgement moves into the sync task, which becomes responsible for it; without that
// service it is sent at once so that the engine is not left waiting.
void handle_signal_resumed(const Room& room, rtc_engine::AckSender ack) {
  if (!room->services->send_sync_state) return acknowledge(ack);
  start_side_task(room, "send sync state", [room, ack = std::move(ack)]() mutable -> boost::asio::awaitable<void> {
    co_await room->services->send_sync_state(room, std::move(ack));
  });
}

// The state is Connected before the engine continues, and the permissions follow in the
// background.
void handle_resumed(const Room& room, rtc_engine::AckSender ack) {
  set_connection_state(room, ConnectionState::Connected);
  acknowledge(ack);
  start_permissions_update(room);
}

// Unlike a resume, a restart drops the remote participants first; `handle_signal_restarted` fills
// them in again from the new join response.
void handle_restarting(const Room& room, rtc_engine::AckSender ack) {
  for (const auto& [identity, participant] : room.remote_participants()) remove_remote_participant(room, participant);
  set_connection_state(room, ConnectionState::Reconnecting);
  acknowledge(ack);
}

void handle_signal_restarted(const Room& room, const rarizur::JoinResponse& join, rtc_engine::AckSender ack) {
  if (!join.has_participant() || !join.has_room()) {
    room_logger().error("restarted session without the local participant's or the room's record");
    // Even an unusable response is acknowledged, or the engine would keep waiting.
    return acknowledge(ack);
  }
  // A failure here is only logged; the other participants and the room are still updated.
  if (auto r = participant_update_info(room.local_participant(), join.participant()); !r)
    room_logger().warn("could not update the local participant: {}", r.error());
  handle_participant_update(room, {join.other_participants().begin(), join.other_participants().end()});
  handle_room_update(room, join.room());
  acknowledge(ack);
}

// Acknowledges first, then republishes in the background. The room turns Connected only at the end
// of that task, after the tracks and permissions have been dealt with.
void handle_restarted(const Room& room, rtc_engine::AckSender ack) {
  acknowledge(ack);
  auto publications = local_track_publications(room.local_participant());
  start_side_task(room, "republish tracks",
                  [room, publications = std::move(publications)]() -> boost::asio::awaitable<void> {
                    const auto& services = *room->services;
                    if (services.republish_track) {
                      std::vector<rt::JoinHandle<void>> republishing;
                      // One task per publication, all started before the first is joined, so three
                      // tracks are republished side by side. Each captures its own publication,
                      // since it outlives the loop step.
                      for (const auto& [sid, publication] : publications)
                        republishing.push_back(rt::spawn(
                            room->executor,
                            [room, publication]() -> boost::asio::awaitable<void> {
                              co_await room->services->republish_track(room, room.local_participant(), publication);
                            },
                            "republish " + sid));
                      // Waits for all of them but ignores their results.
                      for (auto& task : republishing) (void)co_await task.join();
                    }
                    // Awaited here instead of using `start_permissions_update`, so that it is
                    // finished before Connected is announced.
                    if (services.send_track_permissions)
                      co_await services.send_track_permissions(room.local_participant());
                    set_connection_state(room, ConnectionState::Connected);
                  });
}

// Closes the record once: a second call finds Disconnected or `closed` and returns without events.
// The state event goes out under the lock, the one with the reason after it. When the room is
// already closing, no further close task is started.
void handle_disconnected(const Room& room, rtc_engine::DisconnectReason reason) {
  {
    std::unique_lock l(room->record_lock);
    if (room->record.state == ConnectionState::Disconnected || room->closed) return;
    room->closed = true;
    room->record.state = ConnectionState::Disconnected;
    dispatch(room, event::ConnectionStateChanged{ConnectionState::Disconnected});
  }
  dispatch(room, event::Disconnected{rtc_engine::to_proto(reason)});
  std::string name;
  {
    // The name is copied out so that the lock is not held while logging.
    std::shared_lock l(room->record_lock);
    name = room->record.name;
  }
  room_logger().info("Disconnected from room \"{}\" with reason: {}", name, rtc_engine::debug_string(reason));
  // The reason does not tell who closed: a server may end the session with any reason,
  // `ClientInitiated` included, and the room must still close in full.
  if (room->closing.load()) return;
  start_side_task(room, "close room",
                  [room, reason]() -> boost::asio::awaitable<void> { (void)co_await close_room(room, reason); });
}

}  // namespace vokari::room::detail
