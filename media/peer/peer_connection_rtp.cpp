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
  return std::make_shared<const PeerConnection>(pc);
}

}  // namespace

std::expected<RtpTransceiver, RtcError> peer_connection_add_transceiver(const PeerConnection& pc,
                                                                        MediaStreamTrack track,
                                                                        const RtpTransceiverInit& init) {
  ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> handle;
  if (const auto* a = track.audio()) handle = handle_of(*a);
  if (const auto* v = track.video()) handle = handle_of(*v);
  auto added = native_of(pc).AddTransceiver(std::move(handle), rtp_transceiver_init_to_native(init));
  if (!added.ok()) return std::unexpected(rtc_error_from_native(added.error()));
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

std::uint64_t send_rate_ceiling(std::span<const std::optional<std::int64_t>> encoding_max_bitrates) {
  constexpr std::uint64_t kHeadroom = 200'000;
  std::uint64_t total = 0;
  for (const auto& m : encoding_max_bitrates) {
    if (!m || *m <= 0) return kConnectionSendCeiling;
    total += std::min(static_cast<std::uint64_t>(*m), kConnectionSendCeiling);
    if (total >= kConnectionSendCeiling) return kConnectionSendCeiling;
  }
  return std::min(total + total / 4 + kHeadroom, kConnectionSendCeiling);
}

std::expected<std::uint64_t, RtcError> peer_connection_limit_send_rate(const PeerConnection& pc) {
  std::vector<std::optional<std::int64_t>> maxima;
  for (const auto& sender : native_of(pc).GetSenders()) {
    if (!sender->track()) continue;
    const auto encodings = sender->GetParameters().encodings;
    // A sender whose encodings are not known yet has no maximum either.
    if (encodings.empty()) maxima.push_back(std::nullopt);
    for (const auto& e : encodings)
      maxima.push_back(e.max_bitrate_bps ? std::optional<std::int64_t>(*e.max_bitrate_bps) : std::nullopt);
  }
  const std::uint64_t ceiling = send_rate_ceiling(maxima);
  webrtc::BitrateSettings settings;
  settings.max_bitrate_bps = static_cast<int>(ceiling);
  webrtc::RTCError e = native_of(pc).SetBitrate(settings);
  if (!e.ok()) return std::unexpected(rtc_error_from_native(e));
  return ceiling;
}

}  // namespace vokari::media
