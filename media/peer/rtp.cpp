/*
 * Converts RTP values between this layer's plain structs and the library's types, and puts
 * senders, receivers and transceivers behind wrappers. A wrapper call checks its record through
 * native(), calls the library and converts the answer or the error. The registry finds records by
 * native pointer under one mutex, so wrappers of the same native object share one record and the
 * state in it, such as a receiver's track or the frame chain. Calls into the library for tracks,
 * senders and receivers are made with that state unlocked, so the code looks again before it
 * stores a result.
 */
#include "media/peer/rtp.h"
#include "media/factory/native.h"

#include <fmt/format.h>

#include "utils/fault.h"

#include "media/transform/trailer_stage.h"
#include "media/video/video_encoder.h"

namespace vokari::media {
namespace {

// The numeric code carries over unchanged, so Priority must number its values as the library does.
// The plain cast in rtp_encoding_to_native relies on the same match.
Priority priority_from_native(webrtc::Priority p) {
  return enum_from_code<Priority>(static_cast<int>(p), 4, "unknown Priority");
}

// Directions also match by number, here and in the cast of rtp_transceiver_init_to_native.
RtpTransceiverDirection direction_from_native(webrtc::RtpTransceiverDirection d) {
  return enum_from_code<RtpTransceiverDirection>(static_cast<int>(d), 5, "unknown RtpTransceiverDirection");
}

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which lets callers read index 0 unchecked.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(by, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Optional limits the library left unset stay unset here. The bitrate priority, minimum bitrate,
// temporal layer count and adaptive packet time are not copied, so writing the result back through
// rtp_encoding_to_native gives the library that function's fixed values for them.
RtpEncodingParameters encoding_from_native(const webrtc::RtpEncodingParameters& e) {
  RtpEncodingParameters out;
  out.rid = e.rid;
  out.active = e.active;
  if (e.max_bitrate_bps) out.max_bitrate = static_cast<int64_t>(*e.max_bitrate_bps);
  if (e.max_framerate) out.max_framerate = *e.max_framerate;
  if (e.scale_resolution_down_by) out.scale_resolution_down_by = *e.scale_resolution_down_by;
  if (e.scalability_mode) out.scalability_mode = *e.scalability_mode;
  out.priority = priority_from_native(e.network_priority);
  // The flag tells an absent SSRC from one whose number is 0.
  out.has_ssrc = e.ssrc.has_value();
  out.ssrc = e.ssrc.value_or(0);
  return out;
}

}  // namespace

std::string_view to_string(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::SendRecv: return "SendRecv";
    case RtpTransceiverDirection::SendOnly: return "SendOnly";
    case RtpTransceiverDirection::RecvOnly: return "RecvOnly";
    case RtpTransceiverDirection::Inactive: return "Inactive";
    case RtpTransceiverDirection::Stopped: return "Stopped";
  }
  // Reached only by a value outside the five cases, such as one cast from an unknown number.
  return "SendRecv";
}

cricket::MediaType media_type_to_native(MediaType type) {
  return type == MediaType::Audio ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO;
}

webrtc::RtpEncodingParameters rtp_encoding_to_native(const RtpEncodingParameters& e) {
  webrtc::RtpEncodingParameters out;
  out.rid = e.rid;
  out.active = e.active;
  // The library's field is an int. Values up to 2'147'483'647 pass unchanged; a larger one keeps
  // only its low 32 bits.
  if (e.max_bitrate) out.max_bitrate_bps = static_cast<int>(static_cast<int32_t>(*e.max_bitrate));
  if (e.max_framerate) out.max_framerate = *e.max_framerate;
  if (e.scale_resolution_down_by) out.scale_resolution_down_by = *e.scale_resolution_down_by;
  if (e.scalability_mode) out.scalability_mode = *e.scalability_mode;
  out.network_priority = static_cast<webrtc::Priority>(e.priority);
  // Without the flag the field stays unset, so the 0 that stands in for an absent SSRC is not
  // passed on as a real one.
  if (e.has_ssrc) out.ssrc = e.ssrc;
  // Not kept in the record: always these values.
  out.bitrate_priority = 1.0;
  out.min_bitrate_bps = absl::nullopt;
  out.num_temporal_layers = absl::nullopt;
  out.adaptive_ptime = false;
  return out;
}

RtpParameters rtp_parameters_from_native(const webrtc::RtpParameters& n) {
  RtpParameters out;
  // Carried along because the library accepts SetParameters only with the id from its latest
  // GetParameters.
  out.transaction_id = n.transaction_id;
  out.mid = n.mid;
  for (const auto& c : n.codecs) {
    RtpCodecParameters codec;
    // The library composes this text from kind and name, for example "audio/opus".
    codec.mime_type = c.mime_type();
    codec.name = c.name;
    codec.kind = static_cast<int32_t>(c.kind);
    // RTP payload types are 7-bit numbers, so they fit.
    codec.payload_type = static_cast<uint8_t>(c.payload_type);
    if (c.clock_rate) codec.clock_rate = static_cast<int64_t>(*c.clock_rate);
    if (c.num_channels) codec.channels = static_cast<uint16_t>(*c.num_channels);
    if (c.max_ptime) codec.max_ptime = *c.max_ptime;
    if (c.ptime) codec.ptime = *c.ptime;
    for (const auto& fb : c.rtcp_feedback) {
      RtcpFeedback f;
      f.feedback_type = static_cast<int32_t>(fb.type);
      if (fb.message_type) f.message_type = static_cast<int32_t>(*fb.message_type);
      codec.rtcp_feedback.push_back(f);
    }
    // The native parameters are a map, so they arrive here sorted by key and without duplicates.
    for (const auto& [k, v] : c.parameters) codec.parameters.emplace_back(k, v);
    out.codecs.push_back(std::move(codec));
  }
  for (const auto& h : n.header_extensions) out.header_extensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : n.encodings) out.encodings.push_back(encoding_from_native(e));
  out.rtcp.cname = n.rtcp.cname;
  out.rtcp.has_ssrc = n.rtcp.ssrc.has_value();
  out.rtcp.ssrc = n.rtcp.ssrc.value_or(0);
  out.rtcp.reduced_size = n.rtcp.reduced_size;
  out.rtcp.mux = n.rtcp.mux;
  if (n.degradation_preference) out.degradation_preference = static_cast<int32_t>(*n.degradation_preference);
  return out;
}

// The reverse of rtp_parameters_from_native. Kinds, feedback types and the degradation preference
// return by plain cast, so the numbers stored there must be ones the library defined.
webrtc::RtpParameters rtp_parameters_to_native(const RtpParameters& p) {
  webrtc::RtpParameters out;
  out.transaction_id = p.transaction_id;
  out.mid = p.mid;
  for (const auto& c : p.codecs) {
    webrtc::RtpCodecParameters codec;
    // mime_type is not read: the library builds it again from name and kind, so changing mime_type
    // alone has no effect here.
    codec.name = c.name;
    codec.kind = static_cast<cricket::MediaType>(c.kind);
    codec.payload_type = c.payload_type;
    if (c.clock_rate) codec.clock_rate = static_cast<int>(static_cast<int32_t>(*c.clock_rate));
    if (c.channels) codec.num_channels = *c.channels;
    if (c.max_ptime) codec.max_ptime = *c.max_ptime;
    if (c.ptime) codec.ptime = *c.ptime;
    for (const auto& f : c.rtcp_feedback) {
      webrtc::RtcpFeedback fb;
      fb.type = static_cast<webrtc::RtcpFeedbackType>(f.feedback_type);
      if (f.message_type) fb.message_type = static_cast<webrtc::RtcpFeedbackMessageType>(*f.message_type);
      codec.rtcp_feedback.push_back(fb);
    }
    // If a key occurs twice in the list, the later value replaces the earlier one.
    for (const auto& [k, v] : c.parameters) codec.parameters[k] = v;
    out.codecs.push_back(std::move(codec));
  }
  for (const auto& h : p.header_extensions) {
    webrtc::RtpExtension ext(h.uri, h.id, h.encrypted);
    out.header_extensions.push_back(ext);
  }
  for (const auto& e : p.encodings) out.encodings.push_back(rtp_encoding_to_native(e));
  out.rtcp.cname = p.rtcp.cname;
  if (p.rtcp.has_ssrc) out.rtcp.ssrc = p.rtcp.ssrc;
  out.rtcp.reduced_size = p.rtcp.reduced_size;
  out.rtcp.mux = p.rtcp.mux;
  if (p.degradation_preference)
    out.degradation_preference = static_cast<webrtc::DegradationPreference>(*p.degradation_preference);
  return out;
}

webrtc::RtpTransceiverInit rtp_transceiver_init_to_native(const RtpTransceiverInit& init) {
  webrtc::RtpTransceiverInit out;
  out.direction = static_cast<webrtc::RtpTransceiverDirection>(init.direction);
  out.stream_ids = init.stream_ids;
  // With no encodings given the list stays empty, and the library sets up its own default
  // encoding.
  for (const auto& e : init.send_encodings) out.send_encodings.push_back(rtp_encoding_to_native(e));
  return out;
}

RtpCapabilities rtp_capabilities_from_native(const webrtc::RtpCapabilities& n) {
  RtpCapabilities out;
  for (const auto& c : n.codecs) {
    RtpCodecCapability cap;
    cap.mime_type = c.mime_type();
    if (c.clock_rate) cap.clock_rate = static_cast<int64_t>(*c.clock_rate);
    if (c.num_channels) cap.channels = static_cast<uint16_t>(*c.num_channels);
    // Joins the parameters into one format line: minptime 10 and useinbandfec 1 become
    // "minptime=10;useinbandfec=1". A value with an empty key is written alone, such as "0-15".
    // With no parameters the line stays unset, not empty.
    if (!c.parameters.empty()) {
      std::string line;
      bool first = true;
      for (const auto& [k, v] : c.parameters) {
        if (!first) line += ';';  // also after an empty first piece
        first = false;
        line += k.empty() ? v : k + "=" + v;
      }
      cap.sdp_fmtp_line = std::move(line);
    }
    out.codecs.push_back(std::move(cap));
  }
  for (const auto& h : n.header_extensions)
    out.header_extensions.push_back({h.uri, direction_from_native(h.direction)});
  return out;
}

webrtc::RtpCodecCapability rtp_codec_capability_to_native(const RtpCodecCapability& c) {
  webrtc::RtpCodecCapability out;
  // "video/VP8" splits into "video" and "VP8". The type is compared exactly, so it must be in
  // lower case; the name is passed on as written.
  const std::vector<std::string> mime = split(c.mime_type, '/');
  if (mime.size() < 2) fault_stop("mime type without a \"/\"");
  if (mime[0] == "audio") {
    out.kind = cricket::MEDIA_TYPE_AUDIO;
  } else if (mime[0] == "video") {
    out.kind = cricket::MEDIA_TYPE_VIDEO;
  } else {
    fault_enum("invalid media type");
  }
  out.name = mime[1];
  if (c.clock_rate) out.clock_rate = static_cast<int>(static_cast<int32_t>(*c.clock_rate));
  if (c.channels) out.num_channels = *c.channels;
  if (c.sdp_fmtp_line) {
    // Undoes the joining in rtp_capabilities_from_native. "minptime=10" splits in two and becomes
    // a named parameter, while "0-15" has no "=" and goes under the empty key, where a later piece
    // of that sort replaces it. Spaces are not trimmed, so they would become part of a key or
    // value.
    for (const std::string& piece : split(*c.sdp_fmtp_line, ';')) {
      const std::vector<std::string> kv = split(piece, '=');
      if (kv.size() == 2) {
        out.parameters[kv[0]] = kv[1];
      } else {
        out.parameters[""] = kv[0];
      }
    }
  }
  return out;
}

// Records.

namespace detail {

// Wraps the native track on first use and then returns that same wrapper, so callers share one
// typed track.
std::optional<MediaStreamTrack> RtpReceiverCore::track() {
  {
    std::lock_guard lock(mutex_);
    if (track_) return track_;
  }
  auto native_track = native()->track();  // a call into the library: made without the lock
  // Absence is not remembered; the next call asks the library again.
  if (!native_track) return std::nullopt;
  MediaStreamTrack wrapped = track_from_native(std::move(native_track));
  std::lock_guard lock(mutex_);
  // Another thread may have stored a wrapper while the lock was free. The first one stored stays,
  // and this call returns it and drops its own.
  if (!track_) track_ = std::move(wrapped);
  return track_;
}

namespace {
// A linear search by address. The records hold references to their native objects, so an address
// in the list cannot be reused by a new object. The caller must hold the registry's mutex.
template <class Core, class Native>
std::shared_ptr<Core> find_record(const std::vector<std::shared_ptr<Core>>& records, const Native* native) {
  for (const auto& r : records)
    if (r->native().get() == native) return r;
  return nullptr;
}
}  // namespace

// The caller holds mutex_ and has checked the pointer. Keeping the locking out of here lets
// transceiver() look up a sender and a receiver under the lock it already has.
std::shared_ptr<RtpSenderCore> RtpRegistry::sender_locked(
    const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& native) {
  if (auto found = find_record(senders_, native.get())) return found;
  return senders_.emplace_back(std::make_shared<RtpSenderCore>(native, signaling_, keepalive_));
}

std::shared_ptr<RtpReceiverCore> RtpRegistry::receiver_locked(
    const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& native) {
  if (auto found = find_record(receivers_, native.get())) return found;
  return receivers_.emplace_back(std::make_shared<RtpReceiverCore>(native, signaling_, keepalive_));
}

std::shared_ptr<RtpSenderCore> RtpRegistry::sender(const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& native) {
  if (!native) fault_null_shared("RtpSender");
  // Search and insertion happen under one hold of the lock, so two threads asking for the same
  // sender get the same record.
  std::lock_guard lock(mutex_);
  return sender_locked(native);
}

std::shared_ptr<RtpReceiverCore> RtpRegistry::receiver(
    const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& native) {
  if (!native) fault_null_shared("RtpReceiver");
  std::lock_guard lock(mutex_);
  return receiver_locked(native);
}

// Looks for the record, and if there is none, asks the library for the parts with the lock
// released, then locks again to search once more and insert.
std::shared_ptr<RtpTransceiverCore> RtpRegistry::transceiver(
    const ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& native) {
  if (!native) fault_null_shared("RtpTransceiver");
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : transceivers_)
      if (t->native == native) return t;
  }
  // A transceiver's sender and receiver never change; asked for outside the lock.
  auto sender = native->sender();
  auto receiver = native->receiver();
  // The second search is needed because another thread may have added this transceiver since the
  // first. Without it the list could hold two records for one native object.
  std::lock_guard lock(mutex_);
  for (const auto& t : transceivers_)
    if (t->native == native) return t;
  auto record = std::make_shared<RtpTransceiverCore>();
  record->native = native;
  // Reuses the record if the sender was already listed by itself, so both routes lead to the same
  // RtpSenderCore.
  record->sender = sender_locked(sender);
  record->receiver = receiver_locked(receiver);
  return transceivers_.emplace_back(std::move(record));
}

}  // namespace detail

// Sender.

RtpSender::RtpSender(std::shared_ptr<detail::RtpSenderCore> core, std::shared_ptr<const PeerConnection> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {
  // Called only for its check, so a wrapper without a record or native object is caught when it is
  // made, not at first use.
  native();
}
webrtc::RtpSenderInterface& RtpSender::native() const {
  if (!core_ || !core_->native()) fault_null_shared("RtpSender");
  return *core_->native();
}
// The reference points into the shared record, so it is valid only while something keeps that
// record.
const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& RtpSender::handle() const {
  native();
  return core_->native();
}
const std::shared_ptr<detail::RtpSenderCore>& RtpSender::core() const {
  native();
  return core_;
}
// Wraps the track anew on each call, unlike RtpReceiver::track(), because a sender's track can be
// replaced or removed.
std::optional<MediaStreamTrack> RtpSender::track() const {
  auto t = native().track();
  if (!t) return std::nullopt;
  return track_from_native(t);
}
RtpParameters RtpSender::parameters() const { return rtp_parameters_from_native(native().GetParameters()); }
// Start from a fresh parameters() result and change that: it carries the transaction id the
// library expects back.
std::expected<void, RtcError> RtpSender::set_parameters(const RtpParameters& parameters) const {
  webrtc::RTCError e = native().SetParameters(rtp_parameters_to_native(parameters));
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  return {};
}
void RtpSender::set_video_encoder_backend(uint8_t code) const {
  webrtc::RtpSenderInterface& s = native();
  // For an audio sender the call does nothing and reports nothing.
  if (s.media_type() != cricket::MEDIA_TYPE_VIDEO) return;
  auto backend = encoder_backend_name(code);
  // A code without a backend name passes a null selector, which removes one set earlier.
  s.SetEncoderSelector(backend ? create_encoder_selector(*backend) : nullptr);
}
std::string RtpSender::debug_string() const {
  return fmt::format("RtpSender {{ cname: {} }}", quoted(native().GetParameters().rtcp.cname));
}

// Receiver.

RtpReceiver::RtpReceiver(std::shared_ptr<detail::RtpReceiverCore> core, std::shared_ptr<const PeerConnection> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {
  native();
}
webrtc::RtpReceiverInterface& RtpReceiver::native() const {
  if (!core_ || !core_->native()) fault_null_shared("RtpReceiver");
  return *core_->native();
}
const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& RtpReceiver::handle() const {
  native();
  return core_->native();
}
const std::shared_ptr<detail::RtpReceiverCore>& RtpReceiver::core() const {
  native();
  return core_;
}
std::optional<MediaStreamTrack> RtpReceiver::track() const {
  native();
  // Goes through the record and not straight to the library, so wrappers of this receiver return
  // the same typed track.
  return core_->track();
}
RtpParameters RtpReceiver::parameters() const { return rtp_parameters_from_native(native().GetParameters()); }
std::vector<MediaStream> RtpReceiver::streams() const {
  std::vector<MediaStream> out;
  for (auto& s : native().streams()) out.push_back(media_stream_from_native(s));
  return out;
}
void RtpReceiver::set_jitter_buffer_minimum_delay(std::optional<double> seconds) const {
  // Without a value the library is free to choose the delay again. The conversion is written out
  // because std::optional and absl::optional may be different types.
  native().SetJitterBufferMinimumDelay(seconds ? absl::optional<double>(*seconds) : absl::nullopt);
}
std::string RtpReceiver::debug_string() const {
  auto t = track();
  return fmt::format("RtpReceiver {{ track: {}, cname: {} }}",
                     t ? "Some(" + t->debug_string() + ")" : std::string("None"),
                     quoted(native().GetParameters().rtcp.cname));
}

// Transceiver.

RtpTransceiver::RtpTransceiver(std::shared_ptr<detail::RtpTransceiverCore> core,
                               std::shared_ptr<const PeerConnection> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {
  native();
}
webrtc::RtpTransceiverInterface& RtpTransceiver::native() const {
  if (!core_ || !core_->native) fault_null_shared("RtpTransceiver");
  return *core_->native;
}
const ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& RtpTransceiver::handle() const {
  native();
  return core_->native;
}
std::optional<std::string> RtpTransceiver::mid() const {
  auto m = native().mid();
  // The library has no mid before negotiation assigns one; an empty text is reported the same way.
  if (!m || m->empty()) return std::nullopt;
  return *m;
}
MediaType RtpTransceiver::media_type() const {
  // Only audio (0) and video (1) have a counterpart here; the library's other media kinds have
  // higher codes.
  return enum_from_code<MediaType>(static_cast<int>(native().media_type()), 2, "invalid media type");
}
RtpTransceiverDirection RtpTransceiver::direction() const { return direction_from_native(native().direction()); }
RtpSender RtpTransceiver::sender() const {
  native();
  // Uses the record stored by the registry and passes the owner on, so the sender keeps the
  // connection even after this transceiver wrapper is gone.
  return RtpSender(core_->sender, owner_);
}
RtpReceiver RtpTransceiver::receiver() const {
  native();
  return RtpReceiver(core_->receiver, owner_);
}
std::expected<void, RtcError> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
  std::vector<webrtc::RtpCodecCapability> native_codecs;
  // The whole list is converted before the library is called, so a malformed mime type comes up
  // before any preference changes. The order is kept, since it expresses the preference.
  for (const auto& c : codecs) native_codecs.push_back(rtp_codec_capability_to_native(c));
  webrtc::RTCError e = native().SetCodecPreferences(native_codecs);
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  return {};
}
std::expected<void, RtcError> RtpTransceiver::stop() const {
  // StopStandard begins the stop, and a new negotiation is needed to complete it with the other
  // side.
  webrtc::RTCError e = native().StopStandard();
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  return {};
}
// Nests the texts of both parts, so printing a transceiver also calls the library for their
// parameters and may wrap the receiver's track for the first time.
std::string RtpTransceiver::debug_string() const {
  auto m = mid();
  return fmt::format("RtpTransceiver {{ mid: {}, direction: {}, sender: {}, receiver: {} }}",
                     m ? "Some(" + quoted(*m) + ")" : std::string("None"), to_string(direction()),
                     sender().debug_string(), receiver().debug_string());
}

// The frame chain belongs to the shared record, so handlers made from different wrappers of one
// sender attach to the same chain.
PacketTrailerHandler PacketTrailerHandler::for_sender(const RtpSender& sender) {
  return attach_packet_trailer(sender.core()->frame_chain());
}

PacketTrailerHandler PacketTrailerHandler::for_receiver(const RtpReceiver& receiver) {
  return attach_packet_trailer(receiver.core()->frame_chain());
}

}  // namespace vokari::media
