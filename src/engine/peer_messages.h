#pragma once
// Sending sealed messages to the others of the call: each is sealed with the room keys and
// queued for the media room under the topic "c", or kept in order while no room can take
// it; the user's own chat lines are marked as they go. Also the notice shown to the user,
// which every feature may replace.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_engine.h"
#include "src/engine/data_path_records.h"
#include "src/proto/payload.h"

namespace vokari::engine {

// Control messages kept while no media room can take them, and for each person the room
// does not list yet; a later one is not kept.
inline constexpr std::size_t kMaxWaitingControl = 200;
// A kept message older than this is given up when a room comes: receivers refuse sealed
// messages more than 300 s from their clock.
inline constexpr std::uint64_t kMaxWaitingSeconds = 240;

// The topic of sealed control messages in the media room.
inline constexpr std::string_view kControlTopic = "c";

// How long a chat line waits for everyone's receipt before it shows as not sent, in the
// sender's seconds from its sealing: receivers take a sealed message up to 300 s from
// their clock, and the receipt has then to come back.
inline constexpr std::uint64_t kReceiptWaitSeconds = 330;

// Seals one message and queues it for the media room; none means everyone. While there is
// no media room (before the first join of a call, or while the room is lost or
// reconnecting), or while messages kept earlier still wait, it is kept in order and sent once a room is up;
// remote-control input and the pointer are momentary and dropped instead. A room relays a
// message only to who is in it then: so while the room is up, a message is kept instead
// (`DataPathRecord::kept_for`, at most `kMaxWaitingControl` for each, the input and the
// pointer never) for each person of the call it is for whom the room does not list yet,
// or for whom messages are kept already (receivers take a sender's counters only rising),
// and goes to the others at once. `chat_line` names the user's own chat line it carries
// (0: none): the line is marked waiting while kept, and not sent when it cannot be kept,
// sealed or sent. Sent to the people of the call, it stays waiting until each of them has
// sent its receipt back.
void send_peer_message(CallEngine& engine, const std::optional<PersonKey>& to, proto::RoomControl message,
                       std::uint64_t chat_line = 0);

// Who the media room lists, as the control queue sees it.
struct RoomListing {
  // The identities of the participants the room lists.
  std::vector<std::string> listed;
  // The people of the call it does not list.
  std::vector<PersonKey> missing;
};

// The media room as the control queue sees it.
class ControlRoom {
 public:
  // Who the room lists; nobody is missing while no room is held.
  virtual RoomListing listing() = 0;
  // Lets the reliable data the room's last full restart carried over go.
  virtual void release_carried_data() = 0;

 protected:
  ~ControlRoom() = default;
};

// What sealing and sending a message reaches beyond the data path's record.
struct PeerSendLinks {
  rt::Clock& clock;
  // The window's record: whether the room is reconnecting, and the user's chat lines.
  SharedCall& shared;
  const proto::Identity& identity;
  // The room's keys; none outside a room.
  const std::optional<proto::RoomKeys>& room_keys;
  MessageCounter& seal_counter;
  // Who the media room lists: what it could not relay to someone now is kept for them.
  ControlRoom& room;
  // The people of the call, whose receipts a chat line to everyone waits for.
  std::vector<PersonKey> receivers = {};
};

// As above, on the data path's record.
void send_peer_message(DataPathRecord& record, const PeerSendLinks& links, const std::optional<PersonKey>& to,
                       proto::RoomControl message, std::uint64_t chat_line = 0);

// Marks the user's own chat line `serial` (0: none).
void mark_chat_line(SharedCall& shared, std::uint64_t serial, ChatDelivery delivery);
void mark_chat_line(CallEngine& engine, std::uint64_t serial, ChatDelivery delivery);

// What the control queue reaches beyond its record.
struct ControlQueueLinks {
  rt::Clock& clock;
  // The window's record: whether the room is reconnecting, and the user's chat lines.
  SharedCall& shared;
  ControlRoom& room;
};

// The engine's media-room session as the control queue sees it.
class EngineControlRoom final : public ControlRoom {
 public:
  explicit EngineControlRoom(CallEngine& engine) : engine_(engine) {}
  RoomListing listing() override;
  void release_carried_data() override;

 private:
  CallEngine& engine_;
};

// The control queue's links on `engine`; `room` must outlive them.
ControlQueueLinks control_queue_links(CallEngine& engine, ControlRoom& room);

// Whether the room can take messages now: it is not reconnecting, and nothing older than
// its queue is still to come back.
bool control_path_open(const DataPathRecord& record, SharedCall& shared);
bool control_path_open(const CallEngine& engine);

// Kept messages wait for someone of the call to be back in the room through at most this
// many room events after the room came up or back (the arrivals and publications of the
// others, the server's updates): a bound counted in what the room does, which a slow
// machine cannot outrun as it can a bound in seconds.
inline constexpr std::uint32_t kPresenceGraceEvents = 32;

// Sends the kept messages, and lets go of the data a reconnection carried over, when the
// room can take them (connected, not reconnecting) and everyone of the call is in it, or
// `kPresenceGraceEvents` room events have passed since the room came up or back. Then
// what was kept for each person the room now lists goes to them alone, in order; a
// message sealed more than `kMaxWaitingSeconds` before is given up instead (its chat line
// shows as not sent).
void send_waiting_control(DataPathRecord& record, const ControlQueueLinks& links);
void send_waiting_control(CallEngine& engine);

// A media room connected: its data queue (of join attempt `attempt`) takes the kept
// messages, unless a lost room's data-send task has not handed back its rest yet.
void open_control_queue(DataPathRecord& record, const ControlQueueLinks& links,
                        rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt);
void open_control_queue(CallEngine& engine, rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt);

// The media room was lost or replaced: its data queue is let go; what its task could not
// send comes back with `DataSendEnded`.
void retire_control_queue(DataPathRecord& record);
void retire_control_queue(CallEngine& engine);

// The call ended: nothing kept is sent any more.
void drop_control_queue(DataPathRecord& record, SharedCall& shared);
void drop_control_queue(CallEngine& engine);

// The control queue's events: a chat line the room refused is marked not sent; what a lost
// room's data-send task could not send goes first among the kept messages; each tick looks
// again at kept messages that wait for someone (who may have left the call meanwhile), and
// gives up those kept for someone too long.
// True when the event was the queue's alone (a tick is for the other handlers too).
bool handle_control_queue_event(DataPathRecord& record, const ControlQueueLinks& links, const CallEvent& event);
bool handle_control_queue_event(CallEngine& engine, const CallEvent& event);

// `from` confirmed taking the message sealed with `counter`: once everyone the line went
// to has, the user's chat line shows as sent.
void take_receipt(DataPathRecord& record, SharedCall& shared, const PersonKey& from, std::uint64_t counter);
void take_receipt(CallEngine& engine, const PersonKey& from, std::uint64_t counter);

// `person` left the call: what was kept for them is dropped, and their receipt is no
// longer awaited. A line nobody confirmed taking shows as not sent once nobody is left to
// confirm it.
void forget_receiver(DataPathRecord& record, SharedCall& shared, const PersonKey& person);
void forget_receiver(CallEngine& engine, const PersonKey& person);

// Replaces the notice shown to the user.
void show_notice(SharedCall& shared, std::string text);
void show_notice(CallEngine& engine, std::string text);
// Clears the notice when it still says `text`, whose state has ended (a later notice stays).
void clear_notice(SharedCallState& state, std::string_view text);

}  // namespace vokari::engine
