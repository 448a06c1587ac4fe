#pragma once
// Peer connections: negotiation (offers, answers, descriptions, candidates), data
// channels, state, close, and the nine handler slots of the connection's observer.

#include <api/scoped_refptr.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/core/conventions.h"
#include "media/peer/data_channel.h"
#include "media/core/media_track.h"
#include "media/peer/rtp.h"
#include "media/peer/session_description.h"

namespace webrtc {
class PeerConnectionInterface;
}

namespace vokari::media {

// --- configuration and options -------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

enum class ContinualGatheringPolicy : std::uint8_t { GatherOnce = 0, GatherContinually = 1 };
// The media library's code is the binding's code plus one (its 0 allows no candidates).
enum class IceTransportsType : std::uint8_t { Relay = 0, NoHost = 1, All = 2 };

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherContinually;
  IceTransportsType ice_transport_type = IceTransportsType::All;
  // Accelerated SCTP setup. This media library build has no such setup: the setting is
  // accepted and does nothing.
  bool enable_sctp_snap = false;
};

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};
struct AnswerOptions {};

// --- states and event values ------------------------------------------------------------

enum class SignalingState : std::uint8_t {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5
};
enum class PeerConnectionState : std::uint8_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5
};
enum class IceConnectionState : std::uint8_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
  Max = 7
};
enum class IceGatheringState : std::uint8_t { New = 0, Gathering = 1, Complete = 2 };

SignalingState signaling_state_from_code(int code);             // "unknown SignalingState"
PeerConnectionState peer_connection_state_from_code(int code);  // "unknown PeerConnectionState"
IceConnectionState ice_connection_state_from_code(int code);    // "unknown IceConnectionState"
IceGatheringState ice_gathering_state_from_code(int code);      // "unknown IceGatheringState"
std::string_view debug_string(SignalingState s);
std::string_view debug_string(PeerConnectionState s);
std::string_view debug_string(IceConnectionState s);
std::string_view debug_string(IceGatheringState s);

struct IceCandidateError {
  std::string address;
  std::int32_t port = 0;
  std::string url;
  std::int32_t error_code = 0;
  std::string error_text;
  bool operator==(const IceCandidateError&) const = default;
};
std::string debug_string(const IceCandidateError& e);

// A remote track arrived: the transceiver's receiver, the receiver's streams and track.
// The receiver and transceiver are the connection's own records (the same ones its other
// operations hand out) and keep the connection, so the receiver can ask for its
// statistics; the track is the receiver's one typed track.
struct TrackEvent {
  RtpReceiver receiver;
  std::vector<MediaStream> streams;
  MediaStreamTrack track;
  RtpTransceiver transceiver;
};

// --- results of the asynchronous operations --------------------------------------------

using SdpResult = std::expected<SessionDescription, RtcError>;
using VoidResult = std::expected<void, RtcError>;
// Called exactly once, on a media-library thread, and must return quickly. If the media
// library drops an operation without answering, the callback receives an Internal error
// "<operation> cancelled" (for example "set_remote_description cancelled").
using SdpCallback = std::move_only_function<void(SdpResult)>;
using VoidCallback = std::move_only_function<void(VoidResult)>;

namespace detail {
class PeerObserver;
struct PeerConnectionCore;
}  // namespace detail

class PeerConnection {
 public:
  PeerConnection() = default;

  // Synchronous operations.
  VoidResult set_configuration(RtcConfiguration config) const;
  std::expected<DataChannel, RtcError> create_data_channel(std::string_view label, const DataChannelInit& init) const;
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  SignalingState signaling_state() const;
  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  void close() const;

  // Asynchronous operations: each returns at once; the callback gets the result.
  void create_offer(const OfferOptions& options, SdpCallback done) const;
  void create_answer(const AnswerOptions& options, SdpCallback done) const;
  void set_local_description(SessionDescription desc, VoidCallback done) const;
  void set_remote_description(SessionDescription desc, VoidCallback done) const;
  void add_ice_candidate(IceCandidate candidate, VoidCallback done) const;

  // Handler setters, one per slot of the observer; an empty handler clears the slot.
  void set_on_connection_state_change(HandlerSlot<PeerConnectionState>::Handler h) const;
  void set_on_data_channel(HandlerSlot<DataChannel>::Handler h) const;
  void set_on_ice_candidate(HandlerSlot<IceCandidate>::Handler h) const;
  void set_on_ice_candidate_error(HandlerSlot<IceCandidateError>::Handler h) const;
  void set_on_ice_connection_state_change(HandlerSlot<IceConnectionState>::Handler h) const;
  void set_on_ice_gathering_state_change(HandlerSlot<IceGatheringState>::Handler h) const;
  void set_on_negotiation_needed(HandlerSlot<std::uint32_t>::Handler h) const;
  void set_on_signaling_state_change(HandlerSlot<SignalingState>::Handler h) const;
  void set_on_track(HandlerSlot<TrackEvent>::Handler h) const;

  // What objects made from this connection must keep alive (the factory's threads).
  std::shared_ptr<const void> keepalive() const;
  // The connection's records of its senders, receivers and transceivers.
  detail::RtpRegistry& rtp_registry() const;
  bool empty() const { return core_ == nullptr; }

 private:
  friend class PeerConnectionFactory;
  friend class detail::PeerObserver;
  friend struct NativeDoor;  // media/factory/native.h
  webrtc::PeerConnectionInterface& native() const;
  explicit PeerConnection(std::shared_ptr<detail::PeerConnectionCore> core) : core_(std::move(core)) {}
  detail::PeerConnectionCore& core() const;
  std::shared_ptr<detail::PeerConnectionCore> core_;
};

}  // namespace vokari::media
