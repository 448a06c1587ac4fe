// The completion of a statistics request, without a connection.
#include <gtest/gtest.h>

#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>

#include <future>

#include "media/factory/native.h"
#include "media/peer/stats_request.h"
#include "tests/media/gone_runtime.h"

namespace vokari::media {
namespace {

TEST(StatsRequest, EmptyTextGivesAnEmptyList) {
  auto r = stats_result_from_json("");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(StatsRequest, UnreadableReportIsAnError) {
  auto r = stats_result_from_json(R"([{"type":"data-channel","label":"a"b"}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_type, RtcErrorType::Internal);
  EXPECT_NE(r.error().message.find("statistics report not readable"), std::string::npos);
}

TEST(StatsRequest, ReportIsReadInOrder) {
  std::optional<StatsResult> got;
  auto completion = detail::make_stats_completion([&](StatsResult r) { got = std::move(r); });
  auto report = webrtc::RTCStatsReport::Create(5);
  report->AddStats(std::make_unique<webrtc::RTCTransportStats>("T1", 5));
  report->AddStats(std::make_unique<webrtc::RTCCodecStats>("C1", 5));
  completion->OnStatsDelivered(report);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<stats::CodecStats>((**got)[0]));  // listed by id
  EXPECT_TRUE(std::holds_alternative<stats::TransportStats>((**got)[1]));
  completion = nullptr;  // answered once: releasing it says nothing more
  EXPECT_EQ((*got)->size(), 2u);
}

TEST(StatsRequest, ReleasedUnansweredIsCancelled) {
  int calls = 0;
  std::optional<StatsResult> got;
  auto completion = detail::make_stats_completion([&](StatsResult r) {
    ++calls;
    got = std::move(r);
  });
  completion = nullptr;
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), (RtcError{RtcErrorType::Internal, "get_stats cancelled"}));
}

// A task awaits a request's completion; its runtime goes before the library answers. The
// answer is dropped: nothing is written into the gone task or posted into the gone context.
TEST(StatsRequest, AnswerAfterTheWaiterWentIsDropped) {
  rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> completion;
  bool written = false;
  EXPECT_TRUE(testkit::task_goes_with_its_runtime<StatsResult>(
      [&](StatsCallback done) { completion = detail::make_stats_completion(std::move(done)); }, written));
  ASSERT_TRUE(completion) << "the request started";
  completion->OnStatsDelivered(webrtc::RTCStatsReport::Create(1));
  completion = nullptr;
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace vokari::media
