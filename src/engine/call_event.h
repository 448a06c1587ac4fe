#pragma once
// The call engine's event type. Every task and thread of the engine reports to it only by
// posting `CallEvent` values on its unbounded queue; a post never waits, and after the
// engine has gone it is discarded. The order of the kinds is fixed (the index of the
// variant is the kind's number).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/engine/media_join_error.h"
#include "src/engine/media_links.h"
#include "src/proto/signal_messages.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

// A person's 32-byte public key.
using PersonKey = std::array<std::uint8_t, 32>;

// The three tracks this user publishes; the words are how a source is written in notices.
enum class LocalSource : std::uint8_t { Voice = 0, Music = 1, Screen = 2 };

// The media room as the engine holds it, the receiving end of its events and one of its
// events. The media-room session defines them; here they only travel.
struct MediaRoomHandle;
struct MediaRoomEvents;
struct MediaRoomEventValue;

// 0: one decoded message from the signalling server.
struct Server {
  signal::ServerMessage message;
};

// 1: the signalling connection failed or ended.
struct SignalClosed {};

// 2: a retry timer asks for a new signalling connection.
struct ReconnectSignal {};

// 3: a media-room join attempt connected.
struct MediaRoomConnected {
  std::shared_ptr<MediaRoomHandle> room;
  std::shared_ptr<MediaRoomEvents> events;
  std::uint64_t attempt = 0;
};

// 4: a media-room join attempt failed.
struct MediaRoomFailed {
  MediaJoinError error;
  std::uint64_t attempt = 0;
};

// 5: one event of the connected media room.
struct MediaRoomEvent {
  std::shared_ptr<MediaRoomEventValue> event;
  std::uint64_t attempt = 0;
};

// 6: a local track was published.
struct PublishDone {
  std::string track_sid;
  std::uint64_t attempt = 0;
  LocalSource source = LocalSource::Voice;
  // Which publish of the engine this answers (a later one of the same track name
  // supersedes it).
  std::uint64_t request = 0;
};

// 7: publishing a local track failed.
struct PublishFailed {
  std::string error;
  std::uint64_t attempt = 0;
  LocalSource source = LocalSource::Voice;
  std::uint64_t request = 0;
};

// 8: the screen-share sender stopped with a reason.
struct ShareFailed {
  std::string reason;
  // The stop flag of the share that failed, so that a report crossing a switch to another
  // source does not end the new share; none stands for the running share.
  rt::StopFlag share{};
};

// 9: the hardware encoder path failed.
struct EncoderFailed {
  std::string error;
};

// 10: the local pointer over the shared picture (x low 16 bits, y high 16 bits).
struct CursorMoved {
  std::uint32_t position = 0;
  bool visible = false;
  bool pressed = false;
};

// 11: bytes of an outgoing file sent so far.
struct FileProgress {
  PersonKey person{};
  std::uint64_t bytes_done = 0;
  std::uint32_t transfer_id = 0;
};

// 12: an outgoing file was sent (or not), with the SHA-256 of what was read.
struct FileSendDone {
  PersonKey person{};
  std::uint32_t transfer_id = 0;
  bool ok = false;
  std::array<std::uint8_t, 32> digest{};
};

// 13: the 100 ms ticker.
struct Tick {};

// 14: the media room refused one of the user's own chat lines (its serial), with the
// room's reason.
struct ChatLineRefused {
  std::uint64_t chat_line = 0;
  std::string error;
};

// 15: the data-send task of join attempt `attempt` ended (its queue was let go); what it
// was given after its room was gone for good comes back, in order, for the next room.
struct DataSendEnded {
  std::uint64_t attempt = 0;
  std::vector<DataPacketRequest> unsent;
};

// 16: a complete received file was checked, flushed and named (off the engine task): the
// serial of its row, and the error's text when it was refused.
struct FileReceived {
  std::uint64_t row = 0;
  std::optional<std::string> error;
};

using CallEvent = std::variant<Server, SignalClosed, ReconnectSignal, MediaRoomConnected, MediaRoomFailed,
                               MediaRoomEvent, PublishDone, PublishFailed, ShareFailed, EncoderFailed, CursorMoved,
                               FileProgress, FileSendDone, Tick, ChatLineRefused, DataSendEnded, FileReceived>;

}  // namespace vokari::engine
