#pragma once
// The observer record of one peer connection: the nine handler slots and the answers to
// the media library's observer interface. Exposed for the binding's own use and tests.

#include <api/peer_connection_interface.h>

#include <mutex>

#include "media/peer/peer_connection.h"

namespace vokari::media::detail {

class PeerObserver final : public webrtc::PeerConnectionObserver {
 public:
  // `keepalive` is handed to the data channels the other side opens. `rtp` holds the
  // connection's records, `connection` names the connection (held weakly: it holds this
  // observer) for the receivers and transceivers of track events.
  explicit PeerObserver(std::shared_ptr<const void> keepalive = nullptr, std::shared_ptr<RtpRegistry> rtp = nullptr,
                        std::weak_ptr<PeerConnectionCore> connection = {})
      : keepalive_(std::move(keepalive)), rtp_(std::move(rtp)), connection_(std::move(connection)) {}
  ~PeerObserver() override;

  // Slots, in slot order.
  HandlerSlot<PeerConnectionState> connection_state;   // 0
  HandlerSlot<DataChannel> data_channel;               // 1
  HandlerSlot<IceCandidate> ice_candidate;             // 2
  HandlerSlot<IceCandidateError> ice_candidate_error;  // 3
  HandlerSlot<IceConnectionState> ice_connection;      // 4
  HandlerSlot<IceGatheringState> ice_gathering;        // 5
  HandlerSlot<std::uint32_t> negotiation_needed;       // 6
  HandlerSlot<SignalingState> signaling;               // 7
  HandlerSlot<TrackEvent> track;                       // 8

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnRemoveStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override;
  void OnRenegotiationNeeded() override;
  void OnNegotiationNeededEvent(uint32_t event_id) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState new_state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                           const std::string& error_text) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceConnectionReceivingChange(bool receiving) override;
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override;
  void OnAddTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<::rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override;
  void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnInterestingUsage(int usage_pattern) override;

 private:
  std::shared_ptr<const void> keepalive_;
  std::shared_ptr<RtpRegistry> rtp_;
  std::weak_ptr<PeerConnectionCore> connection_;
};

struct PeerConnectionCore {
  PeerConnectionCore() = default;
  PeerConnectionCore(const PeerConnectionCore&) = delete;
  PeerConnectionCore& operator=(const PeerConnectionCore&) = delete;
  // Closes the native connection first: after Close() the library no longer calls the
  // observer, which it holds by raw pointer. When the last copy goes on the library's
  // signalling thread (a handler of the connection dropped it), closing and releasing
  // are posted to that thread: the library may be inside one of the connection's
  // notifications, whose handler slot is held.
  ~PeerConnectionCore();

  std::shared_ptr<const void> keepalive;  // the factory, with its threads
  std::shared_ptr<PeerObserver> observer;
  std::shared_ptr<RtpRegistry> rtp;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> native;
};

// Holds a completion callback; answers the Internal error "<operation> cancelled" if the
// media library drops the operation without calling it. Answers at most once.
template <class Result>
class OnceCallback {
 public:
  OnceCallback(std::move_only_function<void(Result)> done, std::string_view operation)
      : done_(std::move(done)), operation_(operation) {}
  OnceCallback(const OnceCallback&) = delete;
  ~OnceCallback() {
    if (done_) answer(std::unexpected(RtcError{RtcErrorType::Internal, std::string(operation_) + " cancelled"}));
  }
  void answer(Result result) {
    std::lock_guard lock(mutex_);
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::move_only_function<void(Result)> done_;
  std::string_view operation_;
};

// The offer/answer options as the media library takes them.
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions offer_options(const OfferOptions& options);
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions answer_options(const AnswerOptions& options);

// The configuration as the media library takes it (also used by set_configuration).
void apply_configuration(const RtcConfiguration& config, webrtc::PeerConnectionInterface::RTCConfiguration& out);

}  // namespace vokari::media::detail
