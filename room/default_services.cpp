// The room's services made of the model's own parts.
#include "room/default_services.h"

#include "room/publish.h"
#include "room/sync_state.h"
#include "utils/log.h"
#include "utils/overload.h"

// The frames of the tasks started here have matching new and delete (see README: GCC 12 and coroutines).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vokari::room {

namespace {

spdlog::logger& lg() { return log::logger("room"); }

void add_publishing(RoomServices& s) {
  // The close's unpublish: the listeners hear of each track either way, and a connection
  // that is already gone (the engine gave up or was told to leave) has no sender to take
  // the track off, which is no fault worth a warning.
  s.unpublish_track = [](LocalParticipant participant, std::string sid) -> RoomServices::Task {
    if (auto done = unpublish_track(participant, sid); !done)
      lg().debug("could not unpublish track {}: {}", sid, to_string(done.error()));
    // The body awaits nothing, so this statement is what makes the lambda a coroutine; without it
    // there would be no Task to return.
    co_return;
  };
  // By-value parameters live in the coroutine's frame, while a lambda's captures would stay behind
  // in the closure. Taking `room` as a parameter therefore keeps it valid across the co_await
  // below.
  s.republish_track = [](Room room, LocalParticipant participant,
                         LocalTrackPublication publication) -> RoomServices::Task {
    // Named, not a temporary of the co_await's full expression (see README: GCC 12 and coroutines): the
    // listeners' count would drop twice with it.
    std::function<void(const RoomEvent&)> dispatch = [listeners = room->listeners](const RoomEvent& event) {
      listeners->dispatch(event);
    };
    co_await republish_track_task(std::move(participant), std::move(publication), std::move(dispatch), *room->clock);
  };
  // Best effort: a send that reports an error is logged as a warning and the task still completes
  // normally, so whoever awaits it learns nothing of the failure.
  s.send_track_permissions = [](LocalParticipant participant) -> RoomServices::Task {
    if (auto sent = co_await send_track_permissions(std::move(participant)); !sent)
      lg().warn("could not send the track permissions: {}", to_string(sent.error()));
  };
  s.send_sync_state = [](Room room, rtc_engine::AckSender ack) -> RoomServices::Task {
    // The room itself is not kept: the sources may be asked after the room closed.
    std::weak_ptr<detail::RoomShared> weak = room.shared();
    // The third source is a function, so the remote participants are read when the sync state asks
    // for them, not when the sources are built.
    SyncStateSources sources{room->options.auto_subscribe,
                             room.local_participant(),
                             [weak] {
                               std::vector<RemoteParticipant> out;
                               // With the room gone the lock fails and the list comes back empty.
                               if (auto shared = weak.lock())
                                 for (auto& [identity, participant] : shared->remote_participants.snapshot())
                                   out.push_back(participant);
                               return out;
                             },
                             {}};
    co_await send_sync_state(room->engine, std::move(sources), std::move(ack));
  };
}

// Each closure keeps its own shared_ptr, so the manager lives at least as long as these hooks. The
// published and subscribed hooks add a frame cryptor under the participant's identity and the
// publication's sid; the unpublished and unsubscribed ones find it again by the same pair.
void add_e2ee(RoomServices& s, const std::shared_ptr<E2eeManager>& e2ee) {
  s.on_local_track_published = [e2ee](const LocalParticipant& p, const LocalTrackPublication& publication,
                                      const LocalTrack& track) {
    e2ee_on_local_track_published(*e2ee, p, publication, track);
  };
  s.on_local_track_unpublished = [e2ee](const LocalParticipant& p, const LocalTrackPublication& publication) {
    e2ee_on_local_track_unpublished(*e2ee, p, publication);
  };
  s.on_track_subscribed = [e2ee](const RemoteParticipant& p, const RemoteTrackPublication& publication,
                                 const RemoteTrack& track) { e2ee_on_track_subscribed(*e2ee, p, publication, track); };
  s.on_track_unsubscribed = [e2ee](const RemoteParticipant& p, const RemoteTrackPublication& publication) {
    e2ee_on_track_unsubscribed(*e2ee, p, publication);
  };
  s.e2ee_cleanup = [e2ee] { e2ee_cleanup(*e2ee); };
}

void add_rpc(RoomServices& s, const std::shared_ptr<RpcState>& rpc, StreamBatchSender streams) {
  s.serve_rpc_request = [rpc, streams](Room room, rtc_engine::event::RpcRequest request) {
    RpcContext context{rpc, room->engine, streams, room->clock};
    // The engine keeps the task until it ends or the engine closes.
    room->engine->start_task("rpc request", [context = std::move(context), request = std::move(request)]() mutable {
      // Moving out of the captures is why the lambda is mutable, and it makes the lambda good for
      // one call: a second would find both already moved from.
      return rpc_serve_request(std::move(context), std::move(request));
    });
  };
  s.rpc_response = [rpc](rtc_engine::event::RpcResponse response) { rpc->handle_response(response); };
  s.rpc_ack = [rpc](std::string request_id) { rpc->handle_ack(request_id); };
  s.rpc_participant_gone = [rpc](std::string identity) { rpc->participant_gone(identity); };
  s.rpc_fail_pending = [rpc] { rpc->close(); };
}

void add_streams(RoomServices& s, const std::shared_ptr<IncomingStreams>& streams, std::shared_ptr<E2eeManager> e2ee) {
  // Without the room's manager, a disabled one: nothing is refused for arriving in clear.
  if (!e2ee) e2ee = e2ee_manager_new(std::nullopt, false).manager;
  s.data_stream_input = [streams, e2ee](DataStreamInput input) {
    std::visit(
        Overload{
            [&](const rtc_engine::event::DataStreamHeader& p) { handle_data_stream_header(*streams, *e2ee, p); },
            [&](const rtc_engine::event::DataStreamChunk& p) { handle_data_stream_chunk(*streams, *e2ee, p); },
            [&](const rtc_engine::event::DataStreamTrailer& p) { handle_data_stream_trailer(*streams, *e2ee, p); },
        },
        input);
  };
  s.data_stream_participant_gone = [streams](std::string identity) { streams->participant_gone(identity); };
  s.data_stream_packet_unreadable = [streams](std::string identity, std::string reason) {
    streams->packet_unreadable(identity, reason);
  };
}

}  // namespace

// A non-null part switches its handlers on; a missing one leaves them as RoomServices constructs
// them. With `streams` but no `e2ee`, for example, add_e2ee is skipped and add_streams makes a
// disabled manager for itself.
RoomServices default_room_services(DefaultServiceParts parts) {
  RoomServices s;
  add_publishing(s);
  if (parts.e2ee) add_e2ee(s, parts.e2ee);
  if (parts.rpc) add_rpc(s, parts.rpc, std::move(parts.rpc_streams));
  if (parts.streams) add_streams(s, parts.streams, parts.e2ee);
  // The manager holds the state cell weakly, so this handover gives the cell an owner. With no
  // owner left, the cryptors' state reports would be dropped.
  s.encryption_states = std::move(parts.e2ee_states);
  return s;
}

// Starts nothing: it makes two queues, hands on their sending ends and parks the receiving ends in
// `notices` and `batches` until start_room_data_services takes them.
std::shared_ptr<RoomDataServices> make_room_data_services(const RoomOptions& options,
                                                          std::shared_ptr<E2eeManager> e2ee) {
  auto data = std::make_shared<RoomDataServices>();
  data->e2ee = std::move(e2ee);
  auto [notice_tx, notice_rx] = rt::make_queue<StreamNotice>();
  data->incoming = std::make_shared<IncomingStreams>(incoming_stream_limit(options), std::move(notice_tx));
  data->notices = std::move(notice_rx);
  auto [batch_tx, batch_rx] = rt::make_queue<StreamBatch>();
  data->streams = std::move(batch_tx);
  data->batches = std::move(batch_rx);
  return data;
}

std::vector<rt::JoinHandle<void>> start_room_data_services(const Room& room, RoomDataServices& services,
                                                           rt::WatchReceiver<bool> close) {
  std::vector<rt::JoinHandle<void>> tasks;
  // Both receivers are there until the first start takes them, so a second call stops here with an
  // empty task list.
  if (!services.notices || !services.batches) {
    lg().error("the data services serve another room already");
    return tasks;
  }
  tasks.push_back(rt::spawn(room->executor,
                            route_data_stream(std::move(*services.notices), close, room->listeners,
                                              services.rpc_context(room), services.incoming),
                            "route_data_stream"));
  tasks.push_back(rt::spawn(room->executor, publish_stream_packets(std::move(*services.batches), close, room->engine),
                            "stream_publisher"));
  // Moving out of an optional's value leaves the optional engaged. Without these resets the check
  // at the top would pass again and a second start would spawn tasks on moved-from receivers.
  services.notices.reset();
  services.batches.reset();
  services.data_tracks = start_room_data_tracks(room, services.e2ee, services.data_track_inputs, std::move(close));
  // The handles join the returned list so the caller has one set of tasks to wait for; the clear
  // then removes the moved-from handles left behind.
  for (auto& task : services.data_tracks.tasks) tasks.push_back(std::move(task));
  services.data_tracks.tasks.clear();
  return tasks;
}

RoomDeps engine_room_deps(const RoomOptions& options, rtc_engine::SessionEnvironment env, DefaultServiceParts parts) {
  if (!parts.e2ee) {
    const auto chosen = choose_e2ee(options);
    if (chosen.options) {
      auto made = e2ee_manager_new(chosen.options, chosen.data_encryption);
      parts.e2ee = std::move(made.manager);
      parts.e2ee_states = std::move(made.state_cell);
    }
  }
  RoomDeps deps;
  // All four must be absent. If the caller brings `rpc` alone, for example, no data services are
  // made, `streams` stays null and default_room_services installs no stream handlers.
  if (!parts.rpc && !parts.streams && !env.data_tracks.packet && !env.data_tracks.response) {
    auto data = make_room_data_services(options, parts.e2ee);
    parts.rpc = data->rpc;
    parts.rpc_streams = data->streams;
    parts.streams = data->incoming;
    // The hooks must be in `env` before it is moved into the connector below.
    env.data_tracks = data_track_hooks(data->data_track_inputs);
    deps.data_services = std::move(data);
  }
  // Copies `parts.e2ee`, so it has to come before `parts` is moved into the services.
  deps.connector = std::make_shared<EngineSessionConnector>(parts.e2ee, std::move(env));
  deps.services = default_room_services(std::move(parts));
  return deps;
}

}  // namespace vokari::room
