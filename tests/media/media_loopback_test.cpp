// Two peer connections in one process: local video and audio pushed into sources on
// one side arrive in native streams on the other, with frame metadata end to end, and
// the RTP objects are tuned on the way.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/audio/audio_stream.h"
#include "media/factory/local_tracks.h"
#include "media/factory/native.h"
#include "media/peer/peer_connection_rtp.h"
#include "media/transform/packet_trailer.h"
#include "media/peer/rtp.h"
#include "media/peer/stats_request.h"
#include "media/video/video_encoder.h"
#include "media/video/video_source.h"
#include "media/video/video_stream.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "tests/support/loopback.h"
#include "tests/media/pre_encode.h"

namespace vokari::media {
namespace {

using testkit::EncodedUnit;
using testkit::EventLog;
using testkit::kHeight;
using testkit::kWidth;
using testkit::LoopbackPair;
using testkit::pre_encode;
using testkit::Pusher;

// The whole record follows from `n`, so a receiver can rebuild the expected value from the frame
// id alone. The byte keeps the low eight bits: n = 300 gives 1300, 300 and the bytes 0x2c 0xee.
FrameMetadata metadata_of(uint32_t n) {
  return FrameMetadata{1000 + n, n, std::vector<uint8_t>{static_cast<uint8_t>(n), 0xee}};
}

// One video call from a to b with the chosen codec.
struct VideoCall {
  // Sets up side a completely before any negotiation: track, send-only transceiver, codec list,
  // trailer handler. connect() then negotiates with all of it in place.
  explicit VideoCall(const std::string& codec) {
    local.emplace(create_video_track(pair.factory, create_random_id(), source));
    auto added = peer_connection_add_transceiver(pair.a, *local, {RtpTransceiverDirection::SendOnly, {}, {}});
    EXPECT_TRUE(added.has_value());
    transceiver.emplace(*added);
    RtpCapabilities caps = rtp_capabilities(pair.factory, MediaType::Video);
    std::vector<RtpCodecCapability> wanted;
    // Keeps each entry of the chosen codec, so several H264 profiles all stay in the list, while
    // other codecs and repair formats are left out. The match is exact, letter case included.
    for (const auto& c : caps.codecs)
      if (c.mime_type == "video/" + codec) wanted.push_back(c);
    EXPECT_FALSE(wanted.empty());
    auto set = transceiver->set_codec_preferences(wanted);
    EXPECT_TRUE(set.has_value()) << (set ? "" : to_string(set.error()));
    send_trailer.emplace(PacketTrailerHandler::for_sender(transceiver->sender()));
    // The source and the sender's frame transformer share this one handler, which is how metadata
    // pushed with a frame meets the same frame once it is encoded.
    source.set_packet_trailer_handler(*send_trailer);
    // Installed before connect() negotiates, so the track event cannot come before its listener.
    // The callback holds `this`, so a VideoCall must stay where it was built.
    pair.b.set_on_track([this](TrackEvent e) { tracks.push(std::move(e)); });
  }

  // After negotiation: the remote track with its receiving trailer handler.
  bool connect() {
    // Each step that fails returns false and leaves `remote` empty, so a test has to assert the
    // result before it dereferences `remote`.
    if (!pair.negotiate() || !pair.wait_connected()) return false;
    if (!tracks.wait_for_count(1)) return false;
    TrackEvent e = tracks.items().front();
    receiver.emplace(e.receiver);
    if (e.track.video() == nullptr) return false;
    // The receiving handler is attached to the track before a test opens a stream on it, so that
    // the frames a stream delivers can carry their metadata.
    remote.emplace(*e.track.video());
    remote->set_packet_trailer_handler(PacketTrailerHandler::for_receiver(*receiver));
    return true;
  }

  // Declared first, hence destroyed last: the source, tracks, transceiver and handlers below are
  // released while the factory and both connections still exist.
  LoopbackPair pair;
  NativeVideoSource source{{kWidth, kHeight}, false};
  // The optionals are filled late because their values need the pair: `local`, `transceiver` and
  // `send_trailer` in the constructor body, `receiver` and `remote` in connect().
  std::optional<RtcVideoTrack> local;
  std::optional<RtpTransceiver> transceiver;
  std::optional<PacketTrailerHandler> send_trailer;
  EventLog<TrackEvent> tracks;
  std::optional<RtpReceiver> receiver;
  std::optional<RtcVideoTrack> remote;
};

// Waits for a frame that carries metadata; checks that it is the metadata that was
// pushed with that frame.
void expect_frame_with_metadata(NativeVideoStream& stream) {
  // The deadline bounds the whole search, while each wait below lasts up to a second, so the loop
  // can run about a second past it.
  const auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  int frames = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = stream.wait_next(std::chrono::seconds(1));
    if (!frame) continue;
    ++frames;
    EXPECT_GT(frame->buffer->width(), 0u);
    // A frame without metadata, or with metadata but no id, is passed over rather than failed: the
    // check needs one complete frame, not an unbroken run of them.
    if (!frame->frame_metadata || !frame->frame_metadata->frame_id) continue;
    const uint32_t n = *frame->frame_metadata->frame_id;
    // Compares the whole record, not just the id: frame 7 must bring 1007 and the bytes 0x07 0xee,
    // so parts taken from two different frames would not match.
    EXPECT_EQ(*frame->frame_metadata, metadata_of(n));
    return;
  }
  // The count tells two failures apart: zero means no video arrived at all, more means video came
  // through but its metadata did not.
  ADD_FAILURE() << "no frame with metadata arrived (" << frames << " frames without)";
}

// `codec` is the part of the mime type after "video/", and is also handed to pre_encode.
// `preencoded` decides whether the pusher gets ready-made encoded units or an empty list.
struct CodecCase {
  const char* codec;
  bool preencoded;
};

class VideoLoopback : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoLoopback, FramesArriveInALatestFrameStreamWithTheirMetadata) {
  const CodecCase c = GetParam();
  VideoCall call(c.codec);
  ASSERT_TRUE(call.connect());
  NativeVideoStream stream(*call.remote, 1);
  std::vector<EncodedUnit> units;
  if (c.preencoded) {
    units = pre_encode(c.codec, 60);
    ASSERT_FALSE(units.empty());
    // The stream has to open with a key frame, since a decoder cannot start from a frame that
    // refers to earlier ones.
    ASSERT_TRUE(units.front().key);
  }
  // Declared after the stream and the call, so it is destroyed before them.
  Pusher pusher(call.source, units, std::string(c.codec) == "H264" ? EncodedVideoCodec::H264 : EncodedVideoCodec::VP8,
                metadata_of);
  expect_frame_with_metadata(stream);
  // Read from the sending side's local track, so this checks the size the source reports, not the
  // size of the decoded pictures.
  const auto size = call.local->source_resolution();
  EXPECT_EQ(size.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(size.height, static_cast<uint32_t>(kHeight));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLoopback,
                         ::testing::Values(CodecCase{"VP8", false}, CodecCase{"H264", false}, CodecCase{"VP8", true},
                                           CodecCase{"H264", true}),
                         [](const auto& info) {
                           // Gives names such as VP8_raw and H264_preencoded. GoogleTest requires
                           // parameter names to be unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param.codec) + (info.param.preencoded ? "_preencoded" : "_raw");
                         });

TEST(VideoLoopbackPolicies, LatestBoundedAndUnboundedStreamsOnOneTrack) {
  VideoCall call("VP8");
  ASSERT_TRUE(call.connect());
  // All three streams are opened before the pusher starts, so they count from the same first
  // frame. The comparison of drop counts below depends on that.
  NativeVideoStream latest(*call.remote, 1);
  NativeVideoStream bounded(*call.remote, 3);
  NativeVideoStream unbounded(*call.remote, std::nullopt);
  {
    // The inner scope ends the pusher before the streams are drained, so that new frames do not
    // refill them during the count.
    Pusher pusher(call.source, {}, EncodedVideoCodec::VP8, metadata_of);
    // Nobody polls the latest-frame and bounded streams while ten frames arrive.
    for (int got = 0; got < 10;) {
      // Each successful wait takes one frame from the unbounded stream, so ten of them prove that
      // at least ten frames reached the track.
      ASSERT_TRUE(unbounded.wait_next(testkit::kWait).has_value());
      ++got;
    }
  }
  // Draining with a zero wait takes what is already queued and stops at the first empty answer.
  uint64_t latest_kept = 0, bounded_kept = 0;
  while (latest.wait_next(std::chrono::milliseconds(0))) ++latest_kept;
  while (bounded.wait_next(std::chrono::milliseconds(0))) ++bounded_kept;
  EXPECT_EQ(latest_kept, 1u);
  EXPECT_EQ(bounded_kept, 3u);
  // Of at least ten frames one stream keeps 1 and the other 3, so at least 9 and 7 were dropped.
  // More may have come, hence lower bounds.
  EXPECT_GE(latest.dropped(), 9u);
  EXPECT_GE(bounded.dropped(), 7u);
  // Kept plus dropped is the number of frames seen. With 12 frames this reads 11 + 1 = 9 + 3.
  EXPECT_EQ(latest.dropped() + 1, bounded.dropped() + 3) << "both saw every frame";
  EXPECT_EQ(unbounded.dropped(), 0u);
}

TEST(RtpLoopback, SenderParametersReadModifyWriteAndStaleTransaction) {
  VideoCall call("VP8");
  ASSERT_TRUE(call.connect());
  RtpSender sender = call.transceiver->sender();
  // The parameters carry the transaction id of this read, and the library accepts a write only
  // with the id of the current one. Hence the order: read, change, write back the same object.
  RtpParameters p = sender.parameters();
  ASSERT_FALSE(p.encodings.empty());
  p.encodings[0].max_bitrate = 300000;
  p.encodings[0].max_framerate = 15.0;
  p.degradation_preference = 2;
  auto set = sender.set_parameters(p);
  ASSERT_TRUE(set.has_value()) << to_string(set.error());
  RtpParameters again = sender.parameters();
  EXPECT_EQ(again.encodings[0].max_bitrate, 300000);
  EXPECT_EQ(again.encodings[0].max_framerate, 15.0);
  EXPECT_EQ(again.degradation_preference, 2);
  // A fresh read opens a new transaction, so the id must differ, while the fields the test left
  // alone (cname, codecs, mid) must come back unchanged.
  EXPECT_NE(again.transaction_id, p.transaction_id);
  EXPECT_EQ(again.rtcp.cname, p.rtcp.cname);
  EXPECT_EQ(again.codecs, p.codecs);
  EXPECT_EQ(again.mid, p.mid);
  EXPECT_TRUE(call.transceiver->mid().has_value());

  // The same parameters a second time: their transaction is over.
  auto stale = sender.set_parameters(p);
  ASSERT_FALSE(stale.has_value());
  // The refusal arrives as an error value with a type and a text, not as an exception.
  EXPECT_EQ(stale.error().error_type, RtcErrorType::Internal);
  EXPECT_FALSE(stale.error().message.empty());

  EXPECT_EQ(call.transceiver->direction(), RtpTransceiverDirection::SendOnly);
  EXPECT_NE(sender.debug_string().find("cname"), std::string::npos);
}

TEST(RtpLoopback, CodecPreferencesRefuseCodecsNotInTheCapabilities) {
  LoopbackPair pair;
  NativeVideoSource source({kWidth, kHeight}, false);
  RtcVideoTrack track = create_video_track(pair.factory, create_random_id(), source);
  auto added = peer_connection_add_transceiver(pair.a, track, {});
  ASSERT_TRUE(added.has_value());
  RtpTransceiver transceiver = *added;
  EXPECT_FALSE(transceiver.mid().has_value()) << "no mid before negotiation";
  auto refused = transceiver.set_codec_preferences({{"video/NOPE", 90000, std::nullopt, std::nullopt}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
  // The list is taken from the native factory, converted to the binding's type and converted back
  // by the setter. The library accepts only codecs it recognises, so the conversion must not lose
  // what identifies them.
  RtpCapabilities caps =
      rtp_capabilities_from_native(native_of(pair.factory).GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO));
  EXPECT_TRUE(transceiver.set_codec_preferences(caps.codecs).has_value());
}

TEST(RtpLoopback, TransceiversSendersAndRemovingATrack) {
  LoopbackPair pair;
  NativeVideoSource source({kWidth, kHeight}, false);
  RtcVideoTrack track = create_video_track(pair.factory, create_random_id(), source);
  RtpEncodingParameters layer;
  layer.max_bitrate = 800000;
  // The encoding given here must already show in the sender's parameters below, before any
  // negotiation.
  auto video = peer_connection_add_transceiver(pair.a, track, {RtpTransceiverDirection::SendOnly, {"flujo"}, {layer}});
  ASSERT_TRUE(video.has_value());
  // A transceiver made for a media type alone has no track but still owns a sender, which is why
  // two senders are expected further down.
  auto audio =
      peer_connection_add_transceiver_for_media(pair.a, MediaType::Audio, {RtpTransceiverDirection::RecvOnly, {}, {}});
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->direction(), RtpTransceiverDirection::RecvOnly);
  EXPECT_EQ(audio->media_type(), MediaType::Audio);
  EXPECT_EQ(video->media_type(), MediaType::Video);
  EXPECT_EQ(video->sender().parameters().encodings.at(0).max_bitrate, 800000);
  EXPECT_EQ(peer_connection_transceivers(pair.a).size(), 2u);
  std::vector<RtpSender> senders = peer_connection_senders(pair.a);
  ASSERT_EQ(senders.size(), 2u);
  ASSERT_TRUE(senders[0].track().has_value());
  EXPECT_EQ(senders[0].track()->id(), track.id());
  // The sender handle stays usable after the removal and shows the current state: the same object
  // that named the track now reports none.
  EXPECT_TRUE(peer_connection_remove_track(pair.a, senders[0]).has_value());
  EXPECT_FALSE(senders[0].track().has_value());
}

TEST(RtpLoopback, EncoderBackendReachesTheEncoderChoice) {
  EventLog<std::string> backends;
  set_encoder_creation_observer([&](const webrtc::SdpVideoFormat& f) {
    // Each encoder creation logs one entry, and a format without the parameter logs an empty
    // string, so the first wait below works for an encoder with no backend named.
    auto it = f.parameters.find(kEncoderBackendParameter);
    backends.push(it == f.parameters.end() ? std::string() : it->second);
  });
  {
    VideoCall call("VP8");
    ASSERT_TRUE(call.connect());
    Pusher pusher(call.source, {}, EncodedVideoCodec::VP8, metadata_of);
    // Waiting for the first encoder makes the backend change land on a running call, so the later
    // entry must come from another encoder created because of it.
    ASSERT_TRUE(backends.wait_for_count(1)) << "an encoder is made once frames flow";
    call.transceiver->sender().set_video_encoder_backend(6);
    EXPECT_TRUE(backends.wait_for_value("preencoded"));
  }
  // Removed after the call's scope has closed. The observer refers to the local `backends`, so one
  // left in place would outlive what it writes to.
  set_encoder_creation_observer(nullptr);
}

// Energy of `samples` (one channel of interleaved stereo) at `hz`, Goertzel.
double energy_at(const std::vector<int16_t>& interleaved, int channel, double hz) {
  // The phase step per sample at a fixed 48 kHz; 1000 Hz gives 2π/48, about 0.131. Input at
  // another rate would be measured at the wrong frequency.
  const double w = 2 * M_PI * hz / 48000;
  double s1 = 0, s2 = 0;
  // Starts at the channel's own offset and steps over the other channel: channel 1 reads elements
  // 1, 3, 5 and so on.
  for (std::size_t i = channel; i < interleaved.size(); i += 2) {
    const double s = interleaved[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude is not divided by the sample count, so results compare only between
  // calls over the same number of samples.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

// One object serves one request: a promise takes a single value, and a second delivery would
// throw.
struct StatsCallback : webrtc::RTCStatsCollectorCallback {
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override { report.set_value(r); }
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> report;
};

TEST(AudioLoopback, RemoteToneArrivesAtFortyEightKilohertzStereo) {
  LoopbackPair pair;
  NativeAudioSource source({}, 48000, 2, 0);
  RtcAudioTrack track = create_audio_track(pair.factory, create_random_id(), source);
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  ASSERT_TRUE(native_of(pair.a).AddTransceiver(handle_of(track), init).ok());
  // A device track of the same factory (its device records nothing here) goes along.
  RtcAudioTrack device = create_device_audio_track(pair.factory, create_random_id());
  EXPECT_EQ(device.state(), TrackState::Live);
  EventLog<TrackEvent> tracks;
  // Set before negotiate(), so the event for the remote track is not missed.
  pair.b.set_on_track([&](TrackEvent e) { tracks.push(std::move(e)); });
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(tracks.wait_for_count(1));
  TrackEvent e = tracks.items().front();
  MediaStreamTrack remote = e.track;
  ASSERT_NE(remote.audio(), nullptr);
  RtpReceiver receiver = e.receiver;
  // Set before any tone is pushed, so the floor applies from the start of the audio; the
  // statistics at the end look for its effect.
  receiver.set_jitter_buffer_minimum_delay(0.4);
  NativeAudioStream stream(*remote.audio(), 48000, 2, 50);

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    // `n` counts blocks of 480 samples per channel, 10 ms each. The phase uses n * 480 + i, so
    // block 2 goes on at sample 960 and the tone has no jumps at block edges.
    for (int n = 0; !stop; ++n) {
      std::vector<int16_t> frame(960);
      for (int i = 0; i < 480; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
        frame[2 * i] = frame[2 * i + 1] = v;
      }
      EXPECT_TRUE(source.capture_frame({frame, 48000, 2, 480}).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing only
    }
  });

  // Skip silence until the tone arrives, then keep one second of it.
  std::vector<int16_t> heard;
  const auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  // 96000 interleaved values are 48000 per channel, one second at 48 kHz.
  while (heard.size() < 96000 && std::chrono::steady_clock::now() < deadline) {
    auto f = stream.wait_next(std::chrono::seconds(1));
    if (!f) continue;
    EXPECT_EQ(f->sample_rate, 48000u);
    EXPECT_EQ(f->num_channels, 2u);
    EXPECT_EQ(f->data.size(), f->samples_per_channel * 2);
    // The tone peaks at 8000, so a threshold of 1000 tells it from silence and still allows for a
    // quieter start.
    const bool loud = std::any_of(f->data.begin(), f->data.end(), [](int16_t s) { return std::abs(s) > 1000; });
    // Quiet frames are skipped only until the first loud one. A later gap is kept and weakens the
    // measured tone instead of being hidden.
    if (heard.empty() && !loud) continue;
    heard.insert(heard.end(), f->data.begin(), f->data.end());
  }
  // Exact equality also relies on the frame size: blocks of 960 values reach 96000 after 100
  // frames, while a size that does not divide it would overshoot.
  ASSERT_EQ(heard.size(), 96000u) << "one second of the tone";
  for (int channel : {0, 1}) {
    // 440, 1000 and 220 Hz all fit whole cycles into the second, so a clean tone leaves almost
    // nothing at the other two. Audio played at half speed would turn up at 220.
    const double tone = energy_at(heard, channel, 440);
    EXPECT_GT(tone, 100 * energy_at(heard, channel, 1000)) << "channel " << channel;
    EXPECT_GT(tone, 100 * energy_at(heard, channel, 220)) << "channel " << channel;
  }

  // The jitter-buffer floor shows in the receiver's statistics.
  auto callback = rtc::make_ref_counted<StatsCallback>();
  auto future = callback->report.get_future();
  native_of(pair.b).GetStats(handle_of(e.receiver), callback);
  ASSERT_EQ(future.wait_for(testkit::kWait), std::future_status::ready);
  auto report = future.get();
  auto inbound = report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>();
  // Exactly one is expected because only `track` was added to a connection; the device track never
  // was.
  ASSERT_EQ(inbound.size(), 1u);
  // This build shows the floor in the target delay (measured: 0.39 s on average with a
  // 0.4 s floor, while the buffer itself held 0.03 s); its minimum-delay figure leaves
  // the floor out.
  ASSERT_TRUE(inbound[0]->jitter_buffer_target_delay.is_defined());
  ASSERT_TRUE(inbound[0]->jitter_buffer_emitted_count.is_defined());
  // Guards the division below.
  ASSERT_GT(*inbound[0]->jitter_buffer_emitted_count, 0u);
  // The target delay is a running sum over all emitted samples, so dividing by their count gives
  // the mean: 18720 s over 48000 samples is 0.39 s.
  const double mean_target =
      *inbound[0]->jitter_buffer_target_delay / static_cast<double>(*inbound[0]->jitter_buffer_emitted_count);
  EXPECT_GE(mean_target, 0.2) << "seconds";

  // The track event's receiver is the connection's own: it asks for its statistics itself.
  auto own =
      testkit::await_result<StatsResult>([&](auto done) { rtp_receiver_get_stats(e.receiver, std::move(done)); });
  // There are two layers to check: the outer one says whether an answer came back from the wait,
  // the inner one whether that answer is a report or an error.
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->has_value()) << to_string(own->error());
  EXPECT_TRUE(std::any_of((*own)->begin(), (*own)->end(),
                          [](const stats::RtcStats& r) { return std::holds_alternative<stats::InboundRtpStats>(r); }));

  // The tone keeps flowing until the statistics are read. The thread uses `source` and `stop` by
  // reference, so it must be joined before they go out of scope.
  stop = true;
  pusher.join();
}

}  // namespace
}  // namespace vokari::media
