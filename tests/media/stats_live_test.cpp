// Statistics of live loopback senders and receivers, requested through the binding.
//
// Setting VOKARI_STATS_CAPTURE_DIR makes the tests also write the reports they see (the
// binding's JSON, and the library's own ToJson for comparison) into that folder; the
// recorded reports under tests/stats/data were made that way.
#include <gtest/gtest.h>

#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/video/i420_buffer.h>
#include <media/base/adapted_video_track_source.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <thread>

#include "media/factory/native.h"
#include "media/peer/peer_connection_rtp.h"
#include "media/peer/rtp.h"
#include "media/stats/stats.h"
#include "media/peer/stats_json.h"
#include "media/peer/stats_request.h"
#include "tests/support/loopback.h"
#include "tests/support/all_of.h"

namespace vokari::media {
namespace {

using namespace vokari::stats;
using testkit::await_result;
using testkit::LoopbackPair;
using vokari::stats::testkit::all_of;

// --- local media pushed into the sender ------------------------------------------------

// Local audio pushed straight into the sinks of the track (the default audio device
// records nothing).
class ToneSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.insert(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(sink);
  }
  // 10 ms of a 440 Hz tone, 48 kHz mono.
  void push_10ms() {
    int16_t samples[480];
    for (int i = 0; i < 480; ++i) {
      samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (n_ + i) / 48000.0));
    }
    n_ += 480;
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) sink->OnData(samples, 16, 48000, 1, 480);
  }

 private:
  std::mutex mutex_;
  std::set<webrtc::AudioTrackSinkInterface*> sinks_;
  int64_t n_ = 0;
};

class PatternSource : public rtc::AdaptedVideoTrackSource {
 public:
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void push(int64_t timestamp_us, int k) {
    auto buffer = webrtc::I420Buffer::Create(320, 240);
    webrtc::I420Buffer::SetBlack(buffer.get());
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = (x + y + k) & 0xFF;
    }
    OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(timestamp_us).build());
  }
};

// The native statistics report of a whole connection, of a sender or of a receiver.
class ReportCatcher : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit ReportCatcher(std::move_only_function<void(std::string, std::string)> done) : done_(std::move(done)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    done_(stats_report_to_json(*report), report->ToJson());
  }

 private:
  std::move_only_function<void(std::string, std::string)> done_;
};

struct Texts {
  std::string ours;
  std::string library;
};

void capture(const std::string& name, const Texts& texts) {
  const char* dir = std::getenv("VOKARI_STATS_CAPTURE_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / (name + ".json"), std::ios::binary) << texts.ours << "\n";
  std::ofstream(std::filesystem::path(dir) / ("library_tojson_" + name + ".json"), std::ios::binary)
      << texts.library << "\n";
}

// --- the call -------------------------------------------------------------------------

class LiveCall {
 public:
  // `video_codec`: "VP8" or "H264"; `label`: a data channel opened before negotiation.
  LiveCall(std::string video_codec, std::string label) : video_codec_(std::move(video_codec)) {
    auto& factory = native_of(pair.factory);
    audio_track_ = factory.CreateAudioTrack("tone", tone_.get());
    video_track_ = factory.CreateVideoTrack("pattern", pattern_.get());
    auto audio = native_of(pair.a).AddTrack(audio_track_, {"call"});
    auto video = native_of(pair.a).AddTrack(video_track_, {"call"});
    if (!audio.ok() || !video.ok()) {
      ADD_FAILURE() << "tracks not added";
      return;
    }
    audio_sender = audio.value();
    video_sender = video.value();
    for (auto& t : native_of(pair.a).GetTransceivers()) {
      if (t->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
      std::vector<webrtc::RtpCodecCapability> wanted;
      for (const auto& c : factory.GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
        if (c.name == video_codec_) wanted.push_back(c);
      }
      EXPECT_FALSE(wanted.empty()) << video_codec_;
      EXPECT_TRUE(t->SetCodecPreferences(wanted).ok());
    }
    if (!label.empty()) {
      auto channel = pair.a.create_data_channel(label, DataChannelInit{});
      EXPECT_TRUE(channel.has_value());
      if (channel) channel_ = std::move(*channel);
    }
    pump_ = std::jthread([this](std::stop_token stop) {
      // Pacing only: 10 ms of audio each round, a video frame every third round.
      for (int k = 0; !stop.stop_requested(); ++k) {
        tone_->push_10ms();
        if (k % 3 == 0) pattern_->push(rtc::TimeMicros(), k);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    if (!pair.negotiate() || !pair.wait_connected()) {
      ADD_FAILURE() << "not connected";
      return;
    }
    // The binding's senders and receivers, as the connection lists them: each keeps its
    // peer connection.
    for (const auto& t : peer_connection_transceivers(pair.a)) {
      const bool audio = t.media_type() == MediaType::Audio;
      (audio ? audio_tx : video_tx).emplace(t.sender());
    }
    for (const auto& t : peer_connection_transceivers(pair.b)) {
      const bool audio = t.media_type() == MediaType::Audio;
      (audio ? audio_rx : video_rx).emplace(t.receiver());
      (audio ? audio_receiver : video_receiver) = handle_of(t.receiver());
    }
    connected = audio_receiver && video_receiver && audio_tx && video_tx && audio_rx && video_rx;
  }

  ~LiveCall() {
    pump_.request_stop();
    if (pump_.joinable()) pump_.join();
    pair.a.close();
    pair.b.close();
  }

  // Requests through the binding's sender and receiver.
  StatsResult sender_stats(const RtpSender& s) {
    auto r = await_result<StatsResult>([&](auto done) { rtp_sender_get_stats(s, std::move(done)); });
    if (!r) return std::unexpected(RtcError{RtcErrorType::Internal, "timed out"});
    return std::move(*r);
  }
  StatsResult receiver_stats(const RtpReceiver& r) {
    auto res = await_result<StatsResult>([&](auto done) { rtp_receiver_get_stats(r, std::move(done)); });
    if (!res) return std::unexpected(RtcError{RtcErrorType::Internal, "timed out"});
    return std::move(*res);
  }

  template <class Start>
  Texts native_texts(Start&& start) {
    auto r = await_result<Texts>([&](auto done) {
      start(
          rtc::make_ref_counted<ReportCatcher>([done = std::move(done)](std::string ours, std::string library) mutable {
            done(Texts{std::move(ours), std::move(library)});
          }));
    });
    EXPECT_TRUE(r.has_value());
    return r.value_or(Texts{});
  }
  Texts sender_texts(rtc::scoped_refptr<webrtc::RtpSenderInterface> s) {
    return native_texts([&](auto cb) { native_of(pair.a).GetStats(s, cb); });
  }
  Texts receiver_texts(rtc::scoped_refptr<webrtc::RtpReceiverInterface> r) {
    return native_texts([&](auto cb) { native_of(pair.b).GetStats(r, cb); });
  }
  Texts connection_texts(const PeerConnection& pc) {
    return native_texts([&](auto cb) { native_of(pc).GetStats(cb.get()); });
  }

  LoopbackPair pair;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio_sender, video_sender;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> audio_receiver, video_receiver;
  std::optional<RtpSender> audio_tx, video_tx;
  std::optional<RtpReceiver> audio_rx, video_rx;
  bool connected = false;

 private:
  std::string video_codec_;
  rtc::scoped_refptr<ToneSource> tone_ = rtc::make_ref_counted<ToneSource>();
  rtc::scoped_refptr<PatternSource> pattern_ = rtc::make_ref_counted<PatternSource>();
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audio_track_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video_track_;
  DataChannel channel_;
  std::jthread pump_;
};

// Polls (a wait, not an assertion) until `ready` holds for the stats, or 60 s passed.
template <class Get, class Ready>
std::vector<RtcStats> wait_for_stats(Get&& get, Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<RtcStats> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = get();
    EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
    if (!r) return {};
    last = std::move(*r);
    if (ready(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "statistics did not show media flowing";
  return last;
}

// Member names of the objects of one "type" in a report's JSON.
std::set<std::string> members_of(const std::string& json, std::string_view type) {
  std::set<std::string> names;
  for (const auto& object : nlohmann::json::parse(json)) {
    if (object.at("type") != type) continue;
    for (const auto& [key, value] : object.items()) names.insert(key);
  }
  return names;
}

void expect_members(const std::string& json, std::string_view type, std::initializer_list<std::string_view> keys) {
  const auto names = members_of(json, type);
  for (auto key : keys) EXPECT_TRUE(names.contains(std::string(key))) << type << " lacks " << key;
}

// What the call engine's poll reads, checked on live statistics.
void check_poll_fields(LiveCall& call, const std::string& codec_mime, const std::string& name) {
  // Sender side: "bytesSent" and "framesEncoded" of outbound-rtp.
  auto video_out = wait_for_stats([&] { return call.sender_stats(*call.video_tx); },
                                  [](const auto& list) {
                                    auto out = all_of<OutboundRtpStats>(list);
                                    // Wait for the receiver's first report too.
                                    return !out.empty() && out[0].outbound.frames_encoded > 5 &&
                                           !all_of<RemoteInboundRtpStats>(list).empty();
                                  });
  auto out = all_of<OutboundRtpStats>(video_out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rtp_stream.kind, "video");
  EXPECT_GT(out[0].sent.bytes_sent, 0u);
  EXPECT_GT(out[0].outbound.frames_encoded, 0u);

  auto audio_out = wait_for_stats([&] { return call.sender_stats(*call.audio_tx); },
                                  [](const auto& list) {
                                    auto o = all_of<OutboundRtpStats>(list);
                                    return !o.empty() && o[0].sent.bytes_sent > 0;
                                  });
  ASSERT_EQ(all_of<OutboundRtpStats>(audio_out).size(), 1u);
  EXPECT_EQ(all_of<OutboundRtpStats>(audio_out)[0].rtp_stream.kind, "audio");

  // Receiver side: video.
  auto video_in = wait_for_stats([&] { return call.receiver_stats(*call.video_rx); },
                                 [](const auto& list) {
                                   auto in = all_of<InboundRtpStats>(list);
                                   return !in.empty() && in[0].inbound.frames_decoded > 5 &&
                                          in[0].inbound.jitter_buffer_emitted_count > 0;
                                 });
  auto in = all_of<InboundRtpStats>(video_in);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_GT(in[0].inbound.bytes_received, 0u);
  EXPECT_EQ(in[0].inbound.frame_width, 320u);
  EXPECT_EQ(in[0].inbound.frame_height, 240u);
  EXPECT_GT(in[0].inbound.frames_decoded, 0u);
  EXPECT_GE(in[0].inbound.jitter_buffer_delay, 0.0);
  bool codec_seen = false;
  for (const auto& c : all_of<CodecStats>(video_in)) {
    if (c.base.id == in[0].rtp_stream.codec_id) {
      EXPECT_EQ(c.codec.mime_type, codec_mime);
      codec_seen = true;
    }
  }
  EXPECT_TRUE(codec_seen) << "no codec record for the inbound video stream";
  auto pairs = all_of<CandidatePairStats>(video_in);
  auto nominated = std::ranges::find_if(pairs, [](const auto& p) { return p.pair.nominated; });
  ASSERT_NE(nominated, pairs.end()) << "no nominated candidate pair";

  // Receiver side: audio.
  auto audio_in = wait_for_stats([&] { return call.receiver_stats(*call.audio_rx); },
                                 [](const auto& list) {
                                   auto i = all_of<InboundRtpStats>(list);
                                   // Wait for the sender's first report too.
                                   return !i.empty() && i[0].inbound.total_samples_received > 4800 &&
                                          !all_of<RemoteOutboundRtpStats>(list).empty();
                                 });
  auto ain = all_of<InboundRtpStats>(audio_in);
  ASSERT_EQ(ain.size(), 1u);
  EXPECT_EQ(ain[0].rtp_stream.kind, "audio");
  EXPECT_GT(ain[0].inbound.bytes_received, 0u);

  // Every member the poll reads is in the report itself, not only defaulted by the model.
  const Texts vs = call.sender_texts(call.video_sender);
  expect_members(vs.ours, "outbound-rtp", {"bytesSent", "framesEncoded"});
  const Texts vr = call.receiver_texts(call.video_receiver);
  expect_members(vr.ours, "inbound-rtp",
                 {"bytesReceived", "packetsLost", "frameWidth", "frameHeight", "framesDecoded", "jitterBufferDelay",
                  "jitterBufferEmittedCount"});
  expect_members(vr.ours, "codec", {"mimeType"});
  expect_members(vr.ours, "candidate-pair", {"nominated", "currentRoundTripTime"});
  const Texts as = call.sender_texts(call.audio_sender);
  const Texts ar = call.receiver_texts(call.audio_receiver);
  expect_members(ar.ours, "inbound-rtp",
                 {"bytesReceived", "packetsLost", "jitterBufferDelay", "jitterBufferEmittedCount",
                  "totalSamplesReceived", "concealedSamples"});
  for (const Texts* t : {&vs, &vr, &as, &ar}) {
    auto r = read_stats_report(t->ours);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  }
  capture(name + "_video_sender", vs);
  capture(name + "_video_receiver", vr);
  capture(name + "_audio_sender", as);
  capture(name + "_audio_receiver", ar);
}

TEST(StatsLive, OpusAndVp8SenderAndReceiver) {
  LiveCall call("VP8", "");
  ASSERT_TRUE(call.connected);
  check_poll_fields(call, "video/VP8", "opus_vp8");
}

TEST(StatsLive, H264SenderAndReceiver) {
  LiveCall call("H264", "");
  ASSERT_TRUE(call.connected);
  check_poll_fields(call, "video/H264", "opus_h264");
}

// Once limited, the connection's bandwidth estimate comes under the maximum bitrate set
// on the connection and stays there (over loopback the library's first probes alone take
// it well above). The program sets kConnectionSendCeiling, which loopback does not reach
// within a test; a lower one shows that the setting holds the estimate.
TEST(StatsLive, TheBandwidthEstimateStaysUnderTheConnectionsMaximum) {
  LiveCall call("VP8", "");
  ASSERT_TRUE(call.connected);
  for (auto& [sender, max] : {std::pair{call.audio_sender, 48'000}, std::pair{call.video_sender, 500'000}}) {
    auto p = sender->GetParameters();
    ASSERT_EQ(p.encodings.size(), 1u);
    p.encodings[0].max_bitrate_bps = max;
    ASSERT_TRUE(sender->SetParameters(p).ok());
  }
  const std::uint64_t ceiling = (500'000u + 48'000u) * 5 / 4 + 200'000u;
  auto limited = peer_connection_limit_send_rate(call.pair.a, ceiling);
  ASSERT_TRUE(limited.has_value()) << to_string(limited.error());
  ASSERT_EQ(*limited, ceiling);

  // The connection's current estimate (0 while it has none).
  const auto estimate = [&] {
    auto r = call.sender_stats(*call.video_tx);
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    double e = 0;
    if (r)
      for (const auto& p : all_of<CandidatePairStats>(*r))
        if (p.pair.nominated) e = std::max(e, p.pair.available_outgoing_bitrate);
    return e;
  };
  double first = 0;
  wait_for_stats(
      [&]() -> StatsResult {
        first = estimate();
        return std::vector<RtcStats>{};
      },
      [&](const auto&) { return first > 0 && first <= static_cast<double>(ceiling); });
  ASSERT_GT(first, 0.0);
  ASSERT_LE(first, static_cast<double>(ceiling));
  // Every estimate over 5 s more of sending.
  double highest = 0;
  int samples = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    highest = std::max(highest, estimate());
    ++samples;
    // The sampling pace, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << "[ figures  ] " << samples << " estimates, highest " << highest << " bit/s, ceiling " << ceiling
            << std::endl;
  EXPECT_LE(highest, static_cast<double>(ceiling));
}

TEST(StatsLive, SenderWithoutItsConnectionIsRefused) {
  LiveCall call("VP8", "");
  ASSERT_TRUE(call.connected);
  RtpSender orphan(call.video_tx->core(), nullptr);
  auto r = call.sender_stats(orphan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_type, RtcErrorType::InvalidState);
  // A sender of another connection gets an empty report from this library.
  RtpSender foreign(call.video_tx->core(), std::make_shared<const PeerConnection>(call.pair.b));
  auto empty = call.sender_stats(foreign);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A data-channel label with a quotation mark, a backslash and a control character reaches
// the connection's report; the report still reads, and the label comes back whole.
TEST(StatsLive, CraftedDataChannelLabelDoesNotBreakTheReport) {
  const std::string label = "chat \"quoted\" back\\slash \x01 end";
  LiveCall call("VP8", label);
  ASSERT_TRUE(call.connected);
  // Wait (not an assertion) until the channel is open, so the report shows it so.
  Texts texts;
  std::expected<std::vector<RtcStats>, StatsReadError> records;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    texts = call.connection_texts(call.pair.a);
    records = read_stats_report(texts.ours);
    ASSERT_TRUE(records.has_value()) << records.error().to_string();
    auto open = all_of<DataChannelStats>(*records);
    if (!open.empty() && open[0].data_channel.state == stats::DataChannelState::Open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  auto channels = all_of<DataChannelStats>(*records);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].data_channel.state, stats::DataChannelState::Open);
  EXPECT_EQ(channels[0].data_channel.label, label);
  EXPECT_EQ(all_of<PeerConnectionStats>(*records).size(), 1u);
  EXPECT_FALSE(all_of<TransportStats>(*records).empty());
  EXPECT_FALSE(all_of<CertificateStats>(*records).empty());
  EXPECT_FALSE(all_of<MediaSourceStats>(*records).empty());

  // The library's own text of the same report is broken by the label.
  auto theirs = read_stats_report(texts.library);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().kind, StatsReadErrorKind::Syntax);
  capture("peer_connection_crafted_label", texts);
}

}  // namespace
}  // namespace vokari::media
