// Statistics requests of RTP senders and receivers.
//
// Senders and receivers of this media library have no statistics request of their own:
// the request goes through the peer connection that owns them, GetStats(sender|receiver).
// The library answers on one of its threads with a report; the binding writes the
// report's JSON itself (media/peer/stats_json.h), reads it with the statistics model and hands
// the records to the callback.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "media/core/conventions.h"
#include "media/stats/stats.h"

namespace vokari::media {

class PeerConnection;
class RtpSender;
class RtpReceiver;

using StatsResult = std::expected<std::vector<stats::RtcStats>, RtcError>;
// Called exactly once, on a media-library thread; must return quickly. When the library
// drops the request without answering, it gets an Internal error "get_stats cancelled".
using StatsCallback = std::move_only_function<void(StatsResult)>;

// The statistics of a sender or receiver, requested through the peer connection it keeps.
// Returns at once; `done` gets the records in report order. A sender or receiver made
// without its peer connection gets an InvalidState error.
void rtp_sender_get_stats(const RtpSender& sender, StatsCallback done);
void rtp_receiver_get_stats(const RtpReceiver& receiver, StatsCallback done);

// What a completion makes of the report's JSON: an empty text gives an empty list without
// reading; a report the reader refuses gives an Internal error naming the reading error.
StatsResult stats_result_from_json(std::string_view json);

}  // namespace vokari::media
