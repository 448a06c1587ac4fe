#pragma once
// The data path's own state inside the engine: the connected media room's queue of sealed
// control messages and its publisher of data packets, the messages kept while no room can
// take them in order, and what a lost or reconnecting room still owes. The control queue's
// functions (peer_messages.h) take this record and their links rather than the whole engine.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "src/engine/data_publisher.h"
#include "src/engine/media_links.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"

namespace vokari::engine {

struct DataPathRecord {
  // The connected media room's data paths: the queue its data-send task publishes in order
  // (sealed control messages), and its local participant for tasks that publish directly
  // (file chunks). Both are set on connect and dropped with the room.
  std::optional<rt::QueueSender<DataPacketRequest>> outgoing;
  std::shared_ptr<MediaDataPublisher> publisher;
  // Sealed control messages kept, oldest first, while no media room can take them in
  // order; the join attempts whose data-send task has not yet handed back what its lost
  // room could not send; and the attempt the outgoing queue belongs to.
  std::deque<DataPacketRequest> waiting;
  // Messages for someone of the call whom the media room did not list when they were
  // handed to it (the room relays a message only to who is in it then), kept for that
  // person alone in the order they were sealed: they go to them once the room lists them,
  // ahead of anything newer. A message to everyone is shared by all it is kept for.
  std::map<PersonKey, std::deque<std::shared_ptr<const DataPacketRequest>>> kept_for;
  std::set<std::uint64_t> draining;
  std::uint64_t attempt = 0;
  // Room events since the media room came up or back: kept messages wait through at most
  // `kPresenceGraceEvents` of them for someone of the call to be back in the room.
  std::uint32_t room_events_since_back = 0;
  // The room reconnected, and its engine may hold reliable data its restart carried over
  // until it is let go (when kept messages would go).
  bool carried_data_held = false;
  // The user's chat lines on their way, by the counter each was sealed with: who of the
  // call has not yet confirmed taking it, whether anyone has, and when it was sealed.
  struct AwaitedLine {
    std::uint64_t chat_line = 0;
    std::set<PersonKey> receivers;
    bool confirmed = false;
    std::uint64_t sealed_at = 0;
  };
  std::map<std::uint64_t, AwaitedLine> awaited_lines;
  // A hang-up that waits for the receipts of the user's last lines, or shows the lines it
  // gave up on: its clock, when this wait ends at the latest, the timer that wakes the
  // engine then, and when the whole hang-up ends at the latest.
  struct HangUpWait {
    std::shared_ptr<rt::Clock> clock;
    rt::MonoTime due{};
    rt::JoinHandle<void> timer;
    rt::MonoTime ends{};
  };
  std::optional<HangUpWait> hang_up_wait;
};

}  // namespace vokari::engine
