#pragma once
// The room's services made of the model's own parts: publishing and the sync state
// always; encryption, RPC and incoming data streams when the caller gives their state.

#include <memory>

#include "room/data_streams.h"
#include "room/e2ee/e2ee_manager.h"
#include "room/room.h"
#include "room/rpc.h"

namespace vokari::room {

struct DefaultServiceParts {
  // None: the room does not encrypt, and its track events reach no cryptor.
  std::shared_ptr<E2eeManager> e2ee;
  // None: requests go unanswered and the room makes no calls of its own.
  std::shared_ptr<RpcState> rpc;
  // Where RPC responses too long for one packet go as streams.
  StreamBatchSender rpc_streams;
  // None: incoming stream packets are dropped.
  std::shared_ptr<IncomingStreams> streams;
};

RoomServices default_room_services(DefaultServiceParts parts);

}  // namespace vokari::room
