#pragma once
// The room's services made of the model's own parts: publishing and the sync state
// always; encryption, RPC and incoming data streams when the caller gives their state.

#include <memory>

#include "room/data_streams.h"
#include "room/data_tracks.h"
#include "room/e2ee/e2ee_manager.h"
#include "room/engine_adapter.h"
#include "room/room.h"
#include "room/rpc.h"

namespace vokari::room {

struct DefaultServiceParts {
  // None: the room does not encrypt, and its track events reach no cryptor.
  std::shared_ptr<E2eeManager> e2ee;
  // The manager's state cell (e2ee_manager_new makes it; the manager keeps it weakly).
  std::shared_ptr<EncryptionStateCell> e2ee_states;
  // None: requests go unanswered and the room makes no calls of its own.
  std::shared_ptr<RpcState> rpc;
  // Where RPC responses too long for one packet go as streams.
  StreamBatchSender rpc_streams;
  // None: incoming stream packets are dropped.
  std::shared_ptr<IncomingStreams> streams;
};

RoomServices default_room_services(DefaultServiceParts parts);

// A room's data services: RPC (a method table, empty unless someone registers a method:
// a request for any other method is answered 1400), incoming data streams routed to RPC or
// to the listeners, outgoing streams, and the local and remote data tracks. Made before
// the room connects, since every session of its engine feeds the data-track inputs, and
// started by the connect with the room's other tasks; the room's close stops them.
struct RoomDataServices {
  std::shared_ptr<E2eeManager> e2ee;  // none: the room does not encrypt data
  std::shared_ptr<RpcState> rpc = std::make_shared<RpcState>();
  std::shared_ptr<IncomingStreams> incoming;
  StreamBatchSender streams;
  std::shared_ptr<DataTrackInputs> data_track_inputs = std::make_shared<DataTrackInputs>();
  // The data-track managers, once started.
  RoomDataTracks data_tracks;

  // What the connect's start takes.
  std::optional<rt::QueueReceiver<StreamNotice>> notices;
  std::optional<StreamBatchReceiver> batches;

  RpcContext rpc_context(const Room& room) const { return RpcContext{rpc, room->engine, streams, room->clock}; }
};

// The services for a room with `options`, encrypting data through `e2ee` when given.
std::shared_ptr<RoomDataServices> make_room_data_services(const RoomOptions& options,
                                                          std::shared_ptr<E2eeManager> e2ee);

// Starts the services' tasks for `room` until `close`: the stream router, the stream
// publisher and the data tracks (its managers attached to the inputs). Once only.
std::vector<rt::JoinHandle<void>> start_room_data_services(const Room& room, RoomDataServices& services,
                                                           rt::WatchReceiver<bool> close);

// A room's dependencies on the real engine: when the options carry end-to-end options, one
// encryption manager made from them (e2ee_manager_new over choose_e2ee) goes to the
// connector (media cryptors' manager, data decryptor) and to the default services (track
// events, state reports, data streams) alike. `parts.e2ee` given: that one is used.
// Unless the parts bring RPC or stream state of their own (or `env` already feeds data
// tracks elsewhere), the room gets its data services (make_room_data_services), wired
// into the services and the environment and started by the connect.
RoomDeps engine_room_deps(const RoomOptions& options, rtc_engine::SessionEnvironment env,
                          DefaultServiceParts parts = {});

}  // namespace vokari::room
