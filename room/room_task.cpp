// The room task: engine events one at a time, each handled in a task of its own under a
// watchdog (a received data packet, only handed on, by the task itself), and the table of
// what each event does.

#include <chrono>

#include "room/room_handlers.h"
#include "utils/overload.h"

namespace vokari::room::detail {

namespace ev = rtc_engine::event;

namespace {

// A limit for logging only: a handler that passes it is not cancelled, since room_task still waits
// for it to end.
constexpr auto kHandlerWarning = std::chrono::seconds(10);

}  // namespace

// The coroutine takes its parameters by value so that its frame owns both receivers across
// suspensions. Each handler is joined before the next event is taken, so a slow one holds back the
// events behind it.
boost::asio::awaitable<void> room_task(Room room, rt::QueueReceiver<rtc_engine::EngineEvent> events,
                                       rt::WatchReceiver<bool> close_signal) {
  bool engine_open = true;
  for (;;) {
    std::optional<rtc_engine::EngineEvent> event;
    if (engine_open) {
      auto next = co_await rt::select(close_signal, events);
      // Index 0 is the close signal, the first argument of select; events still queued at that
      // point are not handled here.
      if (next.index() == 0) break;
      auto& item = std::get<1>(next);
      if (!item) {
        // The engine is gone; the room still waits for its close.
        engine_open = false;
        continue;
      }
      event = std::move(*item);
    } else {
      co_await close_signal.changed();
      break;
    }

    // A received data packet is only handed to the listeners: no task of its own.
    if (auto* data = std::get_if<ev::Data>(&*event)) {
      handle_data(room, std::move(*data));
      continue;
    }
    // The text is made before the event is moved into the handler, because afterwards the event no
    // longer holds what the log line should name.
    const std::string text = rtc_engine::debug_string(*event);
    // This channel lets the loop wait for the handler and the deadline at once. A handler that
    // throws never reaches the send; its fault shows up in the join.
    auto [done_tx, done_rx] = rt::make_oneshot<std::monostate>();
    // The lambda is itself a coroutine, so its captures live in the closure and not in the
    // coroutine frame: the closure has to stay alive until the handler ends.
    auto handler = rt::spawn(
        room->executor,
        [room, e = std::move(*event), done = std::move(done_tx)]() mutable -> boost::asio::awaitable<void> {
          co_await handle_engine_event(room, std::move(e));
          done.send({});
        },
        "engine event handler");
    // The deadline is new for each event. A handler that runs 25 seconds gives one error line at
    // 10 seconds, and the join then waits the other 15 before the next event is taken.
    rt::Sleep deadline(*room->clock, kHandlerWarning);
    if ((co_await rt::select(done_rx, deadline)).index() == 1)
      room_logger().error("engine_event is taking too much time: {}", text);
    if (!co_await handler.join()) {
      room_logger().error("engine event handler panicked");
      // A room that no longer hears its engine cannot go on: the listener learns that it
      // is disconnected and the room closes, so that the caller can join again.
      handle_disconnected(room, rtc_engine::DisconnectReason::UnknownReason);
      co_return;
    }
  }
  room_logger().debug("room_task closed");
}

rt::JoinHandle<void> start_room_task(const Room& room, rt::QueueReceiver<rtc_engine::EngineEvent> events,
                                     rt::WatchReceiver<bool> close_signal) {
  // The lambda is not a coroutine: it moves its captures into the parameters of room_task, whose
  // frame then owns them. It must be mutable for that, and it can serve only one call, as the
  // receivers are moved out.
  return rt::spawn(
      room->executor,
      [room, events = std::move(events), close_signal = std::move(close_signal)]() mutable {
        return room_task(room, std::move(events), std::move(close_signal));
      },
      "room_task");
}

// RoomMoved and MediaTrack have handlers that must be awaited, so they are dealt with up front; a
// co_await cannot stand in the plain lambdas given to std::visit. The other kinds are handled
// synchronously.
boost::asio::awaitable<void> handle_engine_event(Room room, rtc_engine::EngineEvent event) {
  if (auto* moved = std::get_if<ev::RoomMoved>(&event)) {
    co_await handle_room_moved(room, std::move(moved->moved));
    co_return;
  }
  if (auto* track = std::get_if<ev::MediaTrack>(&event)) {
    co_await handle_media_track(room, std::move(*track));
    co_return;
  }
  const auto& services = *room->services;
  // std::visit needs a case for each alternative, which is why the two kinds already awaited above
  // still have empty lambdas here.
  std::visit(Overload{
                 [&](ev::ParticipantUpdate& e) { handle_participant_update(room, e.updates); },
                 [&](ev::ParticipantReconcile& e) { handle_participant_reconcile(room, e.seen_identities); },
                 [&](ev::Data& e) { handle_data(room, std::move(e)); },
                 [&](ev::ChatMessage& e) { handle_chat_message(room, std::move(e)); },
                 [&](ev::Transcription& e) { handle_transcription(room, std::move(e)); },
                 [&](ev::SipDTMF& e) { handle_sip_dtmf(room, std::move(e)); },
                 [&](ev::RpcRequest& e) {
                   if (!e.caller_identity) {
                     room_logger().warn("Received RPC request with null caller identity");
                     return;
                   }
                   // The service hooks may be unset; the event is then dropped without a log line.
                   if (services.serve_rpc_request) services.serve_rpc_request(room, std::move(e));
                 },
                 [&](ev::RpcResponse& e) {
                   if (services.rpc_response) services.rpc_response(std::move(e));
                 },
                 [&](ev::RpcAck& e) {
                   if (services.rpc_ack) services.rpc_ack(std::move(e.request_id));
                 },
                 [&](ev::SpeakersChanged& e) { handle_speakers_changed(room, e.speakers); },
                 [&](ev::ConnectionQuality& e) { handle_connection_quality(room, e.updates); },
                 [&](ev::RoomUpdate& e) { handle_room_update(room, e.room); },
                 [&](ev::Resuming& e) { handle_resuming(room, std::move(e.tx)); },
                 [&](ev::Resumed& e) { handle_resumed(room, std::move(e.tx)); },
                 [&](ev::SignalResumed& e) { handle_signal_resumed(room, std::move(e.tx)); },
                 [&](ev::Restarting& e) { handle_restarting(room, std::move(e.tx)); },
                 [&](ev::Restarted& e) { handle_restarted(room, std::move(e.tx)); },
                 [&](ev::SignalRestarted& e) { handle_signal_restarted(room, e.join_response, std::move(e.tx)); },
                 [&](ev::Disconnected& e) { handle_disconnected(room, e.reason); },
                 [&](ev::LocalTrackSubscribed& e) { handle_local_track_subscribed(room, e.track_sid); },
                 [&](ev::DataStreamHeader& e) { handle_data_stream(room, std::move(e)); },
                 [&](ev::DataStreamChunk& e) { handle_data_stream(room, std::move(e)); },
                 [&](ev::DataStreamTrailer& e) { handle_data_stream(room, std::move(e)); },
                 [&](ev::UnreadableData& e) {
                   if (services.data_stream_packet_unreadable)
                     services.data_stream_packet_unreadable(std::move(e.participant_identity), std::move(e.reason));
                 },
                 [&](ev::DataChannelBufferedAmountLowThresholdChanged& e) {
                   handle_low_threshold_changed(room, e.kind, e.threshold);
                 },
                 [&](ev::RefreshToken& e) { handle_refresh_token(room, e.url, e.token); },
                 [&](ev::TrackMuted& e) { handle_server_mute(room, e.sid, e.muted); },
                 [&](ev::SubscribedQualityUpdate& e) { handle_subscribed_quality_update(room, e.update); },
                 [&](ev::RefreshPublishingLayers&) { handle_refresh_publishing_layers(room); },
                 [&](ev::RoomMoved&) {},
                 [&](ev::MediaTrack&) {},
             },
             event);
  co_return;
}

}  // namespace vokari::room::detail
