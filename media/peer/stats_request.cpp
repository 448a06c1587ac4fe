/*
 * Requests the statistics of one sender or receiver through its peer connection and turns the
 * answer into records. The public functions check the handle and the owner, then the callback is
 * wrapped in a StatsCompletion and given to GetStats. A delivered report is written as JSON, read
 * back by the statistics reader and passed to the callback.
 */
#include "media/peer/stats_request.h"
#include "media/factory/native.h"

#include <utility>

#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>

#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "media/peer/stats_json.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

// The completion handed to the library. It answers once: with the report, or, when the
// library lets go of it without answering, with "get_stats cancelled".
class StatsCompletion : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCompletion(StatsCallback done) : done_(std::move(done)) {}
  ~StatsCompletion() override {
    // The callback is still set here only if no delivery took it out, so an answered request stays
    // silent.
    if (done_) {
      done_(std::unexpected(RtcError{RtcErrorType::Internal, "get_stats cancelled"}));
    }
  }

  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // Emptying the field before the call keeps the answer single: a second delivery returns at the
    // next line, and the destructor finds nothing to call.
    StatsCallback done = std::exchange(done_, nullptr);
    if (!done) return;
    // A null report counts as success with an empty list, not as an error.
    done(report ? stats_result_from_json(stats_report_to_json(*report)) : StatsResult{});
  }

 private:
  StatsCallback done_;
};

}  // namespace

::rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> detail::make_stats_completion(StatsCallback done) {
  // The object is reference counted, so the cancelled answer comes when the last reference is
  // released.
  return ::rtc::make_ref_counted<StatsCompletion>(std::move(done));
}

StatsResult stats_result_from_json(std::string_view json) {
  if (json.empty()) return std::vector<stats::RtcStats>{};
  auto records = stats::read_stats_report(json);
  if (!records) {
    // Should not happen with the binding's own JSON; the poll goes on with the next one.
    vokari::log::logger("media").warn("statistics report not readable: {}", records.error().to_string());
    return std::unexpected(
        RtcError{RtcErrorType::Internal, "statistics report not readable: " + records.error().to_string()});
  }
  return std::move(*records);
}

void request_sender_stats(const PeerConnection& owner, ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                          StatsCallback done) {
  // A null sender goes to fault_null_shared and is not reported through the callback.
  if (!sender) fault_null_shared("RtpSender");
  native_of(owner).GetStats(std::move(sender), detail::make_stats_completion(std::move(done)));
}

void request_receiver_stats(const PeerConnection& owner, ::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                            StatsCallback done) {
  if (!receiver) fault_null_shared("RtpReceiver");
  native_of(owner).GetStats(std::move(receiver), detail::make_stats_completion(std::move(done)));
}

void rtp_sender_get_stats(const RtpSender& sender, StatsCallback done) {
  const auto& handle = handle_of(sender);  // the empty-handle check
  if (!sender.owner()) {
    // This answer runs on the calling thread, before the function returns.
    done(std::unexpected(RtcError{RtcErrorType::InvalidState, "the RtpSender was made without its peer connection"}));
    return;
  }
  request_sender_stats(*sender.owner(), handle, std::move(done));
}

void rtp_receiver_get_stats(const RtpReceiver& receiver, StatsCallback done) {
  // Taken before the owner test, so an empty receiver is caught first even when it has no owner
  // either.
  const auto& handle = handle_of(receiver);
  if (!receiver.owner()) {
    done(std::unexpected(RtcError{RtcErrorType::InvalidState, "the RtpReceiver was made without its peer connection"}));
    return;
  }
  request_receiver_stats(*receiver.owner(), handle, std::move(done));
}

}  // namespace vokari::media
