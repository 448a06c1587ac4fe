#pragma once
// The room's services made of the model's own parts: publishing and the sync state
// always; encryption, RPC and incoming data streams when the caller gives their state.

#include <memory>

#include "room/data_streams.h"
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

// A room's dependencies on the real engine: when the options carry end-to-end options, one
// encryption manager made from them (e2ee_manager_new over choose_e2ee) goes to the
// connector (media cryptors' manager, data decryptor) and to the default services (track
// events, state reports, data streams) alike. `parts.e2ee` given: that one is used.
RoomDeps engine_room_deps(const RoomOptions& options, rtc_engine::SessionEnvironment env,
                          DefaultServiceParts parts = {});

}  // namespace vokari::room
