#pragma once
// The records of room control and of remote control of the user's shared screen: each
// feature's own state inside the engine, which its functions take with the links they
// need (room_control.h, remote_control.h) rather than the whole engine.

#include <cstdint>
#include <memory>

#include <optional>

#include "platform/input/input_worker.h"
#include "src/proto/gate.h"
#include "utils/async/clock.h"

namespace vokari::engine {

// Who may drive the user's shared screen, and the thread that replays what they send.
struct RemoteControlRecord {
  // The grants, with their token buckets and held inputs.
  proto::RemoteControlGate gate;
  // Replays admitted input off the engine task; made for the injector on first use.
  std::unique_ptr<platform::InputWorker> worker;
};

// Room control's own state (chat, annotations and the host's actions live in the window's
// record, where the window reads them).
struct RoomControlRecord {
  // The serial of the user's next chat line.
  std::uint64_t next_chat_line = 1;
  // When the notice that control was cut for everyone was shown: it is cleared after
  // `kControlCutShownFor`, or once control is given again.
  std::optional<rt::MonoTime> control_cut_shown_at;
};

}  // namespace vokari::engine
