#pragma once
// The events of the media-room stack and the engine's error.
//
//  - RtcEvent: from the media library's callbacks to the session task;
//  - SessionEvent: from the session to the engine's event task;
//  - EngineEvent: from the engine to the room task.
// Each travels over an unbounded queue with one reader; a send whose reader is gone
// drops the event. Variants that the session and the engine share are the same types, so
// forwarding a session event moves it unchanged.
//
// Debug texts (watchdog and error log lines) are the variant name and its fields in
// order, `Name { field: value, ... }`, or `Name(value)` for one unnamed value. They never
// print access tokens, TURN credentials or SDP bodies, and print data payloads by size
// only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/peer/data_channel.h"
#include "media/core/media_track.h"
#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "media/peer/session_description.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/signal/signal_options.h"
#include "utils/async/queue.h"

namespace vokari::rtc_engine {

namespace pb = ::vokari::rarizur;

using Bytes = std::vector<std::uint8_t>;

// A text with a type of its own: participant identities and sids, track sids.
template <class Tag>
struct NamedText {
  std::string value;
  auto operator<=>(const NamedText&) const = default;
};
struct ParticipantIdentityTag {};
struct ParticipantSidTag {};
struct TrackSidTag {};
using ParticipantIdentity = NamedText<ParticipantIdentityTag>;
using ParticipantSid = NamedText<ParticipantSidTag>;
using TrackSid = NamedText<TrackSidTag>;

enum class TransportTarget : std::uint8_t { Publisher = 0, Subscriber = 1 };
enum class DataPacketKind : std::uint8_t { Lossy = 0, Reliable = 1 };
enum class EncryptionType : std::uint8_t { None = 0, Gcm = 1, Custom = 2 };

enum class DisconnectReason : std::uint8_t {
  UnknownReason,
  ClientInitiated,
  DuplicateIdentity,
  ServerShutdown,
  ParticipantRemoved,
  RoomDeleted,
  StateMismatch,
  JoinFailure,
  Migration,
  SignalClose,
  RoomClosed,
  UserUnavailable,
  UserRejected,
  SipTrunkFailure,
  ConnectionTimeout,
  MediaFailure,
  AgentError,
};
enum class ReconnectReason : std::uint8_t {
  RrUnknown,
  RrSignalDisconnected,
  RrPublisherFailed,
  RrSubscriberFailed,
  RrSwitchCandidate,
};
enum class LeaveAction : std::uint8_t { Disconnect = 0, Resume = 1, Reconnect = 2 };

// Codes from the server: a reason outside the known ones reads as UnknownReason, an
// action outside the known ones as Disconnect.
DisconnectReason disconnect_reason_from_code(int code);
LeaveAction leave_action_from_code(int code);
pb::DisconnectReason to_proto(DisconnectReason reason);
pb::ReconnectReason to_proto(ReconnectReason reason);

std::string_view debug_string(TransportTarget v);
std::string_view debug_string(DataPacketKind v);
std::string_view debug_string(EncryptionType v);
std::string_view debug_string(DisconnectReason v);
std::string_view debug_string(ReconnectReason v);
std::string_view debug_string(LeaveAction v);

// A chat message as the room hands it to its listeners.
struct ChatMessage {
  std::string id;
  std::string message;
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> edit_timestamp;
  std::optional<bool> deleted;
  std::optional<bool> generated;
  bool operator==(const ChatMessage&) const = default;
};

struct TranscriptionSegment {
  std::string id;
  std::string text;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool final = false;
  std::string language;
  bool operator==(const TranscriptionSegment&) const = default;
};

// The engine waits on the receiving half until the room has handled the event.
using AckSender = rt::OneshotSender<std::monostate>;
using AckReceiver = rt::OneshotReceiver<std::monostate>;

// --- RtcEvent --------------------------------------------------------------------------

namespace rtc_event {
struct IceCandidate {
  media::IceCandidate ice_candidate;
  TransportTarget target;
};
struct ConnectionChange {
  media::PeerConnectionState state;
  TransportTarget target;
};
struct DataChannel {
  media::DataChannel data_channel;
  TransportTarget target;
};
struct Offer {
  media::SessionDescription offer;
  TransportTarget target;
};
struct Track {
  std::vector<media::MediaStream> streams;
  media::MediaStreamTrack track;
  media::RtpTransceiver transceiver;
  TransportTarget target;
};
struct Data {
  Bytes data;
  bool binary = false;
  DataPacketKind kind;
};
struct DataChannelBufferedAmountChange {
  std::uint64_t sent = 0;
  DataPacketKind kind;
};
}  // namespace rtc_event

using RtcEvent =
    std::variant<rtc_event::IceCandidate, rtc_event::ConnectionChange, rtc_event::DataChannel, rtc_event::Offer,
                 rtc_event::Track, rtc_event::Data, rtc_event::DataChannelBufferedAmountChange>;

// --- Session and engine events ---------------------------------------------------------

namespace event {
struct ParticipantUpdate {
  std::vector<pb::ParticipantInfo> updates;
};
struct Data {
  std::optional<ParticipantSid> participant_sid;
  std::optional<ParticipantIdentity> participant_identity;
  Bytes payload;
  std::optional<std::string> topic;
  DataPacketKind kind;
  EncryptionType encryption_type;
};
struct ChatMessage {
  ParticipantIdentity participant_identity;
  rtc_engine::ChatMessage message;
};
struct Transcription {
  ParticipantIdentity participant_identity;
  std::string track_sid;
  std::vector<TranscriptionSegment> segments;
};
struct SipDTMF {
  std::optional<ParticipantIdentity> participant_identity;
  std::uint32_t code = 0;
  std::optional<std::string> digit;
};
struct RpcRequest {
  std::optional<ParticipantIdentity> caller_identity;
  std::string request_id;
  std::string method;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
  std::uint32_t version = 0;
};
struct RpcResponse {
  std::string request_id;
  std::optional<std::string> payload;
  std::optional<pb::RpcError> error;
};
struct RpcAck {
  std::string request_id;
};
struct MediaTrack {
  media::MediaStreamTrack track;
  media::MediaStream stream;
  media::RtpTransceiver transceiver;
};
struct SpeakersChanged {
  std::vector<pb::SpeakerInfo> speakers;
};
struct ConnectionQuality {
  std::vector<pb::ConnectionQualityInfo> updates;
};
struct RoomUpdate {
  pb::Room room;
};
struct RoomMoved {
  pb::RoomMovedResponse moved;
};
struct LocalTrackSubscribed {
  std::string track_sid;
};
struct Close {
  std::string source;
  DisconnectReason reason;
  ReconnectReason reconnect_reason;
  LeaveAction action;
  bool retry_now = false;
};
struct DataStreamHeader {
  pb::DataStream::Header header;
  std::string participant_identity;
  EncryptionType encryption_type;
};
struct DataStreamChunk {
  pb::DataStream::Chunk chunk;
  std::string participant_identity;
  EncryptionType encryption_type;
};
struct DataStreamTrailer {
  pb::DataStream::Trailer trailer;
  std::string participant_identity;
  EncryptionType encryption_type;
};
// An encrypted packet from `participant_identity` that could not be read (a key this
// client does not have, a failed authentication, a payload that does not decode): it may
// have been part of one of the sender's streams, which are then incomplete.
struct UnreadableData {
  std::string participant_identity;
  std::string reason;
};
struct DataChannelBufferedAmountLowThresholdChanged {
  DataPacketKind kind;
  std::uint64_t threshold = 0;
};
struct RefreshToken {
  std::string url;
  std::string token;
};
struct TrackMuted {
  std::string sid;
  bool muted = false;
};
struct SubscribedQualityUpdate {
  pb::SubscribedQualityUpdate update;
};
struct RefreshPublishingLayers {};

// Produced by the engine only.
struct ParticipantReconcile {
  std::set<ParticipantIdentity> seen_identities;
};
struct Resuming {
  AckSender tx;
};
struct Resumed {
  AckSender tx;
};
struct SignalResumed {
  pb::ReconnectResponse reconnect_response;
  AckSender tx;
};
struct Restarting {
  AckSender tx;
};
struct Restarted {
  AckSender tx;
};
struct SignalRestarted {
  pb::JoinResponse join_response;
  AckSender tx;
};
struct Disconnected {
  DisconnectReason reason;
};
}  // namespace event

using SessionEvent =
    std::variant<event::ParticipantUpdate, event::Data, event::ChatMessage, event::Transcription, event::SipDTMF,
                 event::RpcRequest, event::RpcResponse, event::RpcAck, event::MediaTrack, event::SpeakersChanged,
                 event::ConnectionQuality, event::RoomUpdate, event::RoomMoved, event::LocalTrackSubscribed,
                 event::Close, event::DataStreamHeader, event::DataStreamChunk, event::DataStreamTrailer,
                 event::UnreadableData, event::DataChannelBufferedAmountLowThresholdChanged, event::RefreshToken,
                 event::TrackMuted, event::SubscribedQualityUpdate, event::RefreshPublishingLayers>;

using EngineEvent =
    std::variant<event::ParticipantUpdate, event::ParticipantReconcile, event::MediaTrack, event::Data,
                 event::ChatMessage, event::Transcription, event::SipDTMF, event::RpcRequest, event::RpcResponse,
                 event::RpcAck, event::SpeakersChanged, event::ConnectionQuality, event::RoomUpdate, event::RoomMoved,
                 event::Resuming, event::Resumed, event::SignalResumed, event::Restarting, event::Restarted,
                 event::SignalRestarted, event::Disconnected, event::LocalTrackSubscribed, event::DataStreamHeader,
                 event::DataStreamChunk, event::DataStreamTrailer, event::UnreadableData,
                 event::DataChannelBufferedAmountLowThresholdChanged, event::RefreshToken, event::TrackMuted,
                 event::SubscribedQualityUpdate, event::RefreshPublishingLayers>;

// The engine event of the same name and fields; empty for Close, which the engine acts on
// itself.
std::optional<EngineEvent> forward_to_engine(SessionEvent event);

std::string debug_string(const RtcEvent& event);
// The event's kind and target only, read without a call into the media library: the
// fuller text asks the library's threads for a track's or a channel's state, and waits on
// them.
std::string brief_string(const RtcEvent& event);
std::string debug_string(const SessionEvent& event);
std::string debug_string(const EngineEvent& event);

// --- Close causes ----------------------------------------------------------------------

// The server sent a leave request.
event::Close close_for_leave(const pb::LeaveRequest& leave);
// The peer connection of `target` reached Failed.
event::Close close_for_failed_pc(TransportTarget target);
// The signalling client closed; `reason` is its own text.
event::Close close_for_signal_closed(std::string_view reason);

// The session's one way of asking the engine to close or reconnect: a Disconnect first sets
// `disconnect_requested` (closing the session then sends no leave request), then the event
// goes on the queue; a queue whose reader is gone drops it.
void emit_session_close(std::atomic<bool>& disconnect_requested, const rt::QueueSender<SessionEvent>& events,
                        event::Close close);

}  // namespace vokari::rtc_engine
