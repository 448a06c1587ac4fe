/*
 * Passes track and RTP requests to the native connection and wraps what it returns. Native senders
 * and transceivers go through the connection's registry, which finds or makes their records, so
 * repeated calls for one native object share a record. The wrappers also get a shared copy of the
 * connection. A refusal by the library comes back as a converted RtcError in the unexpected value.
 */
#include "media/peer/peer_connection_rtp.h"
#include "media/factory/native.h"

#include <algorithm>

#include "api/peer_connection_interface.h"
#include "api/transport/bitrate_settings.h"

namespace vokari::media {
namespace {

// What the senders, receivers and transceivers made here keep: their connection, through
// which their statistics are requested.
std::shared_ptr<const PeerConnection> owner_of(const PeerConnection& pc) {
  // The copy shares the connection's core, so a wrapper that outlives the caller's PeerConnection
  // keeps the core's destructor from closing the native connection.
  return std::make_shared<const PeerConnection>(pc);
}

}  // namespace

std::expected<RtpTransceiver, RtcError> peer_connection_add_transceiver(const PeerConnection& pc,
                                                                        MediaStreamTrack track,
                                                                        const RtpTransceiverInit& init) {
  ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> handle;
  if (const auto* a = track.audio()) handle = handle_of(*a);
  if (const auto* v = track.video()) handle = handle_of(*v);
  // No media kind is passed, since the library takes it from the track.
  auto added = native_of(pc).AddTransceiver(std::move(handle), rtp_transceiver_init_to_native(init));
  if (!added.ok()) return std::unexpected(rtc_error_from_native(added.error()));
  // MoveValue needs the ok() test above: on an error there is no value to move.
  return RtpTransceiver(pc.rtp_registry().transceiver(added.MoveValue()), owner_of(pc));
}

std::expected<RtpTransceiver, RtcError> peer_connection_add_transceiver_for_media(const PeerConnection& pc,
                                                                                  MediaType type,
                                                                                  const RtpTransceiverInit& init) {
  auto added = native_of(pc).AddTransceiver(media_type_to_native(type), rtp_transceiver_init_to_native(init));
  if (!added.ok()) return std::unexpected(rtc_error_from_native(added.error()));
  return RtpTransceiver(pc.rtp_registry().transceiver(added.MoveValue()), owner_of(pc));
}

std::expected<void, RtcError> peer_connection_remove_track(const PeerConnection& pc, const RtpSender& sender) {
  webrtc::RTCError e = native_of(pc).RemoveTrackOrError(handle_of(sender));
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  return {};
}

std::vector<RtpSender> peer_connection_senders(const PeerConnection& pc) {
  std::vector<RtpSender> out;
  auto owner = owner_of(pc);
  for (auto& s : native_of(pc).GetSenders()) out.emplace_back(pc.rtp_registry().sender(s), owner);
  return out;
}

std::vector<RtpTransceiver> peer_connection_transceivers(const PeerConnection& pc) {
  std::vector<RtpTransceiver> out;
  auto owner = owner_of(pc);
  for (auto& t : native_of(pc).GetTransceivers()) out.emplace_back(pc.rtp_registry().transceiver(t), owner);
  return out;
}

std::expected<std::uint64_t, RtcError> peer_connection_limit_send_rate(const PeerConnection& pc,
                                                                       std::uint64_t max_bps) {
  webrtc::BitrateSettings settings;
  // The minimum is taken in 64 bits, before narrowing: 3'000'000'000 does not fit an int, but it
  // becomes 50'000'000 first.
  settings.max_bitrate_bps = static_cast<int>(std::min<std::uint64_t>(max_bps, kConnectionSendCeiling));
  // The library ends the process when a closed connection is given a limit, and another
  // thread may close it at any time: the state is read and the limit set in one step on
  // the signalling thread, where closing happens too.
  webrtc::PeerConnectionInterface& native = native_of(pc);
  webrtc::RTCError e = webrtc::RTCError::OK();
  bool closed = false;
  // BlockingCall returns after the lambda has run, so the locals captured by reference outlive it
  // and can be read below without a lock.
  native.signaling_thread()->BlockingCall([&] {
    closed = native.signaling_state() == webrtc::PeerConnectionInterface::kClosed;
    if (!closed) e = native.SetBitrate(settings);
  });
  // Tested first, because e still holds OK when the limit was skipped.
  if (closed) return std::unexpected(RtcError{RtcErrorType::InvalidState, "the connection is closed"});
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  // This is the value after the clamp, so a request for 80'000'000 reports 50'000'000.
  return static_cast<std::uint64_t>(*settings.max_bitrate_bps);
}

}  // namespace vokari::media
