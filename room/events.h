#pragma once
// What the room tells its listeners: the room events, the room's connection state and
// record, and the listener list that hands every event to every listener.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "room/binding.h"
#include "room/data.h"
#include "rtc_engine/rtc_events.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "room/track/track.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "utils/async/queue.h"

namespace vokari::room {

enum class ConnectionState : std::uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };
std::string_view to_string(ConnectionState state);

struct RoomRecord {
  std::string name;
  std::string metadata;
  std::optional<std::string> sid;
  std::uint64_t lossy_threshold = 0;
  std::uint64_t reliable_threshold = 0;
  std::int64_t creation_time_ms = 0;
  std::uint32_t empty_timeout = 0;
  std::uint32_t departure_timeout = 0;
  std::uint32_t max_participants = 0;
  std::uint32_t num_publishers = 0;
  std::uint32_t num_participants = 0;
  bool active_recording = false;
  ConnectionState state = ConnectionState::Disconnected;
  bool operator==(const RoomRecord&) const = default;
};

using TranscriptionSegment = ::vokari::rtc_engine::TranscriptionSegment;

// Handles of the data-stream and data-track facilities, opaque to the room events.
struct ByteStreamReader {
  std::shared_ptr<void> state;
};
struct TextStreamReader {
  std::shared_ptr<void> state;
};
struct RemoteDataTrackHandle {
  std::shared_ptr<void> info;
  std::shared_ptr<void> state;
};

// A data-stream chunk or trailer as routed, with the stream's topic and the sender.
template <class Record>
struct StreamPart {
  Record record;
  std::optional<std::string> topic;
  std::string participant_identity;
};

// The header of a data stream (text or byte kind).
using StreamHeader = rarizur::DataStream::Header;

namespace event {
struct ParticipantConnected {
  RemoteParticipant participant;
};
struct ParticipantActive {
  RemoteParticipant participant;
};
struct ParticipantDisconnected {
  RemoteParticipant participant;
};
struct LocalTrackPublished {
  LocalTrackPublication publication;
  LocalTrack track;
  LocalParticipant participant;
};
struct LocalTrackUnpublished {
  LocalTrackPublication publication;
  LocalParticipant participant;
};
struct LocalTrackRepublished {
  std::string previous_sid;
  LocalTrackPublication publication;
  LocalParticipant participant;
  LocalTrack track;
};
struct LocalTrackSubscribed {
  LocalTrack track;
};
struct TrackSubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnsubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackSubscriptionFailed {
  RemoteParticipant participant;
  std::string track_sid;
  std::string error;
};
struct TrackPublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnpublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackMuted {
  Participant participant;
  TrackPublication publication;
};
struct TrackUnmuted {
  Participant participant;
  TrackPublication publication;
};
struct RoomMetadataChanged {
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantMetadataChanged {
  Participant participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  Participant participant;
  std::string old_name;
  std::string name;
};
struct ParticipantAttributesChanged {
  Participant participant;
  Attributes changed_attributes;
};
struct ParticipantEncryptionStatusChanged {
  Participant participant;
  bool is_encrypted;
};
struct ParticipantPermissionChanged {
  Participant participant;
  std::optional<rarizur::ParticipantPermission> permission;
};
struct ActiveSpeakersChanged {
  std::vector<Participant> speakers;
};
struct ConnectionQualityChanged {
  ConnectionQuality quality;
  Participant participant;
};
struct DataReceived {
  std::shared_ptr<const std::string> payload;
  std::optional<std::string> topic;
  DataPacketKind kind;
  std::optional<RemoteParticipant> participant;
  // The identity the packet names as its sender, also when the room does not (or no
  // longer) list that participant.
  std::optional<std::string> sender_identity;
};
struct TranscriptionReceived {
  std::optional<Participant> participant;
  std::optional<TrackPublication> publication;
  std::vector<TranscriptionSegment> segments;
};
struct SipDTMFReceived {
  std::uint32_t code;
  std::optional<std::string> digit;
  std::optional<RemoteParticipant> participant;
};
struct ChatMessageReceived {
  ChatMessage message;
  std::optional<RemoteParticipant> participant;
};
struct ByteStreamOpened {
  ByteStreamReader reader;
  std::string topic;
  std::string participant_identity;
};
struct TextStreamOpened {
  TextStreamReader reader;
  std::string topic;
  std::string participant_identity;
};
struct StreamHeaderReceived {
  StreamHeader header;
  std::string participant_identity;
};
struct StreamChunkReceived {
  StreamPart<rarizur::DataStream::Chunk> chunk;
};
struct StreamTrailerReceived {
  StreamPart<rarizur::DataStream::Trailer> trailer;
};
struct EncryptionStateChanged {
  Participant participant;
  FrameCryptionState state;
};
struct ConnectionStateChanged {
  ConnectionState state;
};
struct Connected {
  std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> participants_with_tracks;
};
struct Disconnected {
  rarizur::DisconnectReason reason;
};
struct Reconnecting {};
struct Reconnected {};
struct DataChannelLowThresholdChanged {
  DataPacketKind kind;
  std::uint64_t threshold;
};
struct RoomUpdated {
  RoomRecord room;
};
struct RoomMoved {
  RoomRecord room;
};
struct ParticipantsUpdated {
  std::vector<Participant> participants;
};
struct TokenRefreshed {
  std::string token;
};
struct DataTrackHandleEvent {
  RemoteDataTrackHandle track;
};
struct DataTrackTextEvent {
  std::string text;
};
}  // namespace event

// The 44 room events, in their fixed order.
using RoomEvent = std::variant<
    event::ParticipantConnected, event::ParticipantActive, event::ParticipantDisconnected, event::LocalTrackPublished,
    event::LocalTrackUnpublished, event::LocalTrackRepublished, event::LocalTrackSubscribed, event::TrackSubscribed,
    event::TrackUnsubscribed, event::TrackSubscriptionFailed, event::TrackPublished, event::TrackUnpublished,
    event::TrackMuted, event::TrackUnmuted, event::RoomMetadataChanged, event::ParticipantMetadataChanged,
    event::ParticipantNameChanged, event::ParticipantAttributesChanged, event::ParticipantEncryptionStatusChanged,
    event::ParticipantPermissionChanged, event::ActiveSpeakersChanged, event::ConnectionQualityChanged,
    event::DataReceived, event::TranscriptionReceived, event::SipDTMFReceived, event::ChatMessageReceived,
    event::ByteStreamOpened, event::TextStreamOpened, event::StreamHeaderReceived, event::StreamChunkReceived,
    event::StreamTrailerReceived, event::EncryptionStateChanged, event::ConnectionStateChanged, event::Connected,
    event::Disconnected, event::Reconnecting, event::Reconnected, event::DataChannelLowThresholdChanged,
    event::RoomUpdated, event::RoomMoved, event::ParticipantsUpdated, event::TokenRefreshed,
    event::DataTrackHandleEvent, event::DataTrackTextEvent>;

// The variant's name.
std::string_view event_name(const RoomEvent& event);
// Variant name and fields, for log lines. Access tokens print a placeholder; payloads
// print their size only.
std::string debug_string(const RoomEvent& event);

using RoomEventSender = rt::QueueSender<RoomEvent>;
using RoomEventReceiver = rt::QueueReceiver<RoomEvent>;

// A listener that takes each event as it is dispatched, under the listeners' lock: it must
// neither block nor dispatch. Returning false removes it.
using RoomEventSink = std::function<bool(const RoomEvent&)>;

// The room's listeners: one unbounded queue sender each (or a sink), behind one mutex.
class RoomListeners {
 public:
  // A new listener queue; its receiving end is returned.
  RoomEventReceiver add_listener();
  // Puts `sink` in the place of the queue `listener`: what is queued there goes to the
  // sink first, in order, and the queue is given up. Once the listeners were cleared, the
  // sink takes what was queued and is not kept.
  void replace_listener(RoomEventReceiver listener, RoomEventSink sink);
  // A copy of `event` to every listener, queues first, in list order; a listener whose
  // receiving end is gone (a sink that returns false) is removed. Never blocks on a
  // queue, never fails.
  void dispatch(const RoomEvent& event);
  // Drops every sender and sink; a listener queue still reads what was queued before,
  // then its end.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RoomEventSender> senders_;
  std::vector<RoomEventSink> sinks_;
};

inline void dispatch_room_event(RoomListeners& listeners, const RoomEvent& event) { listeners.dispatch(event); }
inline void clear_room_listeners(RoomListeners& listeners) { listeners.clear(); }

// The room's record from the server's room: the sid only when it is a room sid; both
// thresholds 2,097,152; Disconnected.
RoomRecord room_record_from(const rarizur::Room& room);

}  // namespace vokari::room
