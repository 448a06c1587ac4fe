#pragma once
// RTP senders, receivers and transceivers, and the records that carry their parameters
// and capabilities between the system and the media library.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/scoped_refptr.h"
#include "media/core/conventions.h"
#include "media/transform/frame_transformer.h"
#include "media/core/media_track.h"

namespace rtc {
class Thread;
}

namespace vokari::media {

enum class RtpTransceiverDirection : uint8_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3, Stopped = 4 };
enum class Priority : uint8_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };
enum class MediaType : uint8_t { Audio = 0, Video = 1 };
std::string_view to_string(RtpTransceiverDirection direction);

struct RtpEncodingParameters {
  std::string rid;
  bool active = true;
  std::optional<int64_t> max_bitrate;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  Priority priority = Priority::Low;
  uint32_t ssrc = 0;
  bool has_ssrc = false;
  bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtcpFeedback {
  int32_t feedback_type = 0;
  std::optional<int32_t> message_type;
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecParameters {
  std::string mime_type;
  std::string name;
  int32_t kind = 0;
  uint8_t payload_type = 0;
  std::optional<int64_t> clock_rate;
  std::optional<uint16_t> channels;
  std::optional<int32_t> max_ptime;
  std::optional<int32_t> ptime;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  int32_t id = 0;
  bool encrypted = false;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

struct RtcpParameters {
  std::string cname;
  uint32_t ssrc = 0;
  bool has_ssrc = false;
  bool reduced_size = false;
  bool mux = true;
  bool operator==(const RtcpParameters&) const = default;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  std::optional<int32_t> degradation_preference;
  bool operator==(const RtpParameters&) const = default;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::optional<int64_t> clock_rate;
  std::optional<uint16_t> channels;
  std::optional<std::string> sdp_fmtp_line;
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
};

class PeerConnection;

namespace detail {

// The binding's record of one media-library sender or receiver. Its frame transformer
// chain is made and installed on the library's object once, on first use, and belongs to
// the record; the packet-trailer handler and the frame cryptor of that sender or receiver
// both put their stages on it. A peer connection keeps one record per sender and
// receiver (RtpRegistry below), so every wrapper of one sender shares one chain.
template <class Native>
class RtpEndpointCore {
 public:
  // `signaling` is the thread on which the object's calls run without blocking a thread
  // of the media library (null: none); `keepalive` keeps that thread's factory.
  RtpEndpointCore(::rtc::scoped_refptr<Native> native, ::rtc::Thread* signaling, std::shared_ptr<const void> keepalive)
      : native_(std::move(native)), signaling_(signaling), keepalive_(std::move(keepalive)) {}
  RtpEndpointCore(const RtpEndpointCore&) = delete;
  RtpEndpointCore& operator=(const RtpEndpointCore&) = delete;

  const ::rtc::scoped_refptr<Native>& native() const { return native_; }
  ::rtc::Thread* signaling_thread() const { return signaling_; }

  // The chain of this sender or receiver, installed by the first call.
  std::shared_ptr<FrameTransformerChain> frame_chain() {
    std::lock_guard lock(mutex_);
    if (!chain_) chain_ = FrameTransformerChain::install_on(native_);
    return chain_;
  }

 protected:
  std::mutex mutex_;

 private:
  const ::rtc::scoped_refptr<Native> native_;
  ::rtc::Thread* const signaling_;
  const std::shared_ptr<const void> keepalive_;
  std::shared_ptr<FrameTransformerChain> chain_;
};

using RtpSenderCore = RtpEndpointCore<webrtc::RtpSenderInterface>;

// A receiver's track never changes: the record wraps it once, so every copy of the
// track handed out (track events, `RtpReceiver::track`) shares one packet-trailer cell.
class RtpReceiverCore : public RtpEndpointCore<webrtc::RtpReceiverInterface> {
 public:
  using RtpEndpointCore::RtpEndpointCore;
  std::optional<MediaStreamTrack> track();

 private:
  std::optional<MediaStreamTrack> track_;
};

struct RtpTransceiverCore {
  ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> native;
  std::shared_ptr<RtpSenderCore> sender;
  std::shared_ptr<RtpReceiverCore> receiver;
};

// The RTP objects of one peer connection, each recorded once, as the connection adds
// them or the media library reports them. Records hold their library objects, so an
// object's address names it for as long as it is recorded (no address is ever reused
// under a record). Kept until the connection goes.
class RtpRegistry {
 public:
  RtpRegistry(::rtc::Thread* signaling, std::shared_ptr<const void> keepalive)
      : signaling_(signaling), keepalive_(std::move(keepalive)) {}

  // The record of each object, made at its first appearance. Call without holding any
  // lock that a handler of the connection may take: the transceiver form asks the
  // library for its sender and receiver.
  std::shared_ptr<RtpTransceiverCore> transceiver(const ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& native);
  std::shared_ptr<RtpSenderCore> sender(const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& native);
  std::shared_ptr<RtpReceiverCore> receiver(const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& native);

 private:
  std::shared_ptr<RtpSenderCore> sender_locked(const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& native);
  std::shared_ptr<RtpReceiverCore> receiver_locked(const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& native);

  ::rtc::Thread* const signaling_;
  const std::shared_ptr<const void> keepalive_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<RtpTransceiverCore>> transceivers_;
  std::vector<std::shared_ptr<RtpSenderCore>> senders_;
  std::vector<std::shared_ptr<RtpReceiverCore>> receivers_;
};

}  // namespace detail

// Senders, receivers and transceivers keep the peer connection they belong to: this
// library has no statistics request on a sender or receiver, only the connection's
// GetStats(sender|receiver) (see media/peer/stats_request.h). The connection's records
// (detail::RtpRegistry) are the only source of these wrappers.
class RtpSender {
 public:
  RtpSender(std::shared_ptr<detail::RtpSenderCore> core, std::shared_ptr<const PeerConnection> owner);
  std::optional<MediaStreamTrack> track() const;
  RtpParameters parameters() const;
  std::expected<void, RtcError> set_parameters(const RtpParameters& parameters) const;
  // 0 removes a fixed choice; 1 to 6 fix the back end of a video sender. Audio senders
  // ignore it.
  void set_video_encoder_backend(uint8_t code) const;
  // RtpSender { cname: "..." }
  std::string debug_string() const;
  // The peer connection this sender belongs to; null when it was made without one.
  const std::shared_ptr<const PeerConnection>& owner() const { return owner_; }
  const std::shared_ptr<detail::RtpSenderCore>& core() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& handle() const;
  webrtc::RtpSenderInterface& native() const;
  std::shared_ptr<detail::RtpSenderCore> core_;
  std::shared_ptr<const PeerConnection> owner_;
};

class RtpReceiver {
 public:
  RtpReceiver(std::shared_ptr<detail::RtpReceiverCore> core, std::shared_ptr<const PeerConnection> owner);
  std::optional<MediaStreamTrack> track() const;
  RtpParameters parameters() const;
  std::vector<MediaStream> streams() const;
  void set_jitter_buffer_minimum_delay(std::optional<double> seconds) const;
  std::string debug_string() const;
  // The peer connection this receiver belongs to; null when it was made without one.
  const std::shared_ptr<const PeerConnection>& owner() const { return owner_; }
  const std::shared_ptr<detail::RtpReceiverCore>& core() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& handle() const;
  webrtc::RtpReceiverInterface& native() const;
  std::shared_ptr<detail::RtpReceiverCore> core_;
  std::shared_ptr<const PeerConnection> owner_;
};

class RtpTransceiver {
 public:
  RtpTransceiver(std::shared_ptr<detail::RtpTransceiverCore> core, std::shared_ptr<const PeerConnection> owner);
  // None when the library has no mid yet, or an empty one.
  std::optional<std::string> mid() const;
  // Audio or video; any other kind from the library stops the program ("invalid media type").
  MediaType media_type() const;
  RtpTransceiverDirection direction() const;
  RtpSender sender() const;
  RtpReceiver receiver() const;
  std::expected<void, RtcError> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) const;
  // Stops it for good: the next offer rejects its section, and once that is negotiated the
  // library frees its streams (a later transceiver may take the section over). A second
  // stop does nothing.
  std::expected<void, RtcError> stop() const;
  std::string debug_string() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  const ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& handle() const;
  webrtc::RtpTransceiverInterface& native() const;
  std::shared_ptr<detail::RtpTransceiverCore> core_;
  std::shared_ptr<const PeerConnection> owner_;
};

}  // namespace vokari::media
