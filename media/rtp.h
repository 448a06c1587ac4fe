#pragma once
// RTP senders, receivers and transceivers, and the records that carry their parameters
// and capabilities between the system and the media library.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/scoped_refptr.h"
#include "media/base.h"
#include "media/media_track.h"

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

// Conversions (exposed for the factory and the peer connection).
RtpParameters rtp_parameters_from_native(const webrtc::RtpParameters& native);
webrtc::RtpParameters rtp_parameters_to_native(const RtpParameters& parameters);
webrtc::RtpEncodingParameters rtp_encoding_to_native(const RtpEncodingParameters& encoding);
webrtc::RtpTransceiverInit rtp_transceiver_init_to_native(const RtpTransceiverInit& init);
RtpCapabilities rtp_capabilities_from_native(const webrtc::RtpCapabilities& native);
webrtc::RtpCodecCapability rtp_codec_capability_to_native(const RtpCodecCapability& capability);
cricket::MediaType media_type_to_native(MediaType type);

class PeerConnection;

// Senders, receivers and transceivers keep the peer connection they belong to: this
// library has no statistics request on a sender or receiver, only the connection's
// GetStats(sender|receiver) (see media/stats_request.h). Whoever makes them from a
// connection passes it as `owner`; a transceiver hands it on to its sender and receiver.
class RtpSender {
 public:
  explicit RtpSender(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                     std::shared_ptr<const PeerConnection> owner = nullptr);
  std::optional<MediaStreamTrack> track() const;
  RtpParameters parameters() const;
  std::expected<void, RtcError> set_parameters(const RtpParameters& parameters) const;
  // 0 removes a fixed choice; 1 to 6 fix the back end of a video sender. Audio senders
  // ignore it.
  void set_video_encoder_backend(uint8_t code) const;
  // RtpSender { cname: "..." }
  std::string debug_string() const;
  const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& handle() const;
  // The peer connection this sender belongs to; null when it was made without one.
  const std::shared_ptr<const PeerConnection>& owner() const { return owner_; }

 private:
  webrtc::RtpSenderInterface& native() const;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  std::shared_ptr<const PeerConnection> owner_;
};

class RtpReceiver {
 public:
  explicit RtpReceiver(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                       std::shared_ptr<const PeerConnection> owner = nullptr);
  std::optional<MediaStreamTrack> track() const;
  RtpParameters parameters() const;
  std::vector<MediaStream> streams() const;
  void set_jitter_buffer_minimum_delay(std::optional<double> seconds) const;
  std::string debug_string() const;
  const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& handle() const;
  // The peer connection this receiver belongs to; null when it was made without one.
  const std::shared_ptr<const PeerConnection>& owner() const { return owner_; }

 private:
  webrtc::RtpReceiverInterface& native() const;
  ::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  std::shared_ptr<const PeerConnection> owner_;
};

class RtpTransceiver {
 public:
  explicit RtpTransceiver(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                          std::shared_ptr<const PeerConnection> owner = nullptr);
  // None when the library has no mid yet, or an empty one.
  std::optional<std::string> mid() const;
  RtpTransceiverDirection direction() const;
  RtpSender sender() const;
  RtpReceiver receiver() const;
  std::expected<void, RtcError> set_codec_preferences(
      const std::vector<RtpCodecCapability>& codecs) const;
  std::string debug_string() const;
  const ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& handle() const;

 private:
  webrtc::RtpTransceiverInterface& native() const;
  ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
  std::shared_ptr<const PeerConnection> owner_;
};

}  // namespace vokari::media
