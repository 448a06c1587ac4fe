/*
 * Checks how a local track is published, unpublished and republished, and how the server request,
 * codec order and track permissions are built. Each fixture test pairs a real peer connection from
 * the media runtime with a fake engine and session, so senders and transceivers are the library's
 * own while the server's answers are scripted. start() spawns the publishing coroutine on the
 * engine's context and settle() polls it until it finishes or has to wait. A waiting publication
 * then moves only when a test answers through the session, drops its pending entry or advances the
 * manual clock and settles again.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <shared_mutex>
#include <thread>

#include "api/rtp_transceiver_interface.h"
#include "fake_engine.h"
#include "fake_session.h"
#include "media/factory/native.h"
#include "room/publish.h"
#include "room/video_encoding.h"
#include "tests/support/log_capture.h"

namespace vokari::room {
namespace {

using ::vokari::testkit::LogCapture;
using namespace std::chrono_literals;

// Futures need a default-constructible value.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  // The result converts into an engaged optional here, so an empty one never comes from a task
  // that finished. An awaitable is move-only, hence the move into co_await.
  co_return co_await std::move(task);
}

using Published = std::expected<LocalTrackPublication, RoomError>;

// One media runtime serves the whole suite, while the engine, session and clock are new for each
// test, because GoogleTest builds a new fixture object every time. Sids and request counts
// therefore start over in each test, which is why many of them can expect TR_1.
class PublishTest : public ::testing::Test {
 protected:
  // The shared_ptr lives on the heap behind a raw pointer, so the runtime reference is dropped in
  // TearDownTestSuite and not during static destruction after main. Tests written with plain TEST
  // do not use it.
  static void SetUpTestSuite() { runtime_ = new std::shared_ptr<MediaRuntime>(media_runtime_instance()); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  // The engine must know the session before anything is published, since publishing is given only
  // the participant and reaches the session through the engine.
  void SetUp() override {
    auto pc = (*runtime_)->factory().create_peer_connection({});
    ASSERT_TRUE(pc);
    session = std::make_shared<testkit::FakeSession>(*pc);
    engine->session = session;
  }
  // Closes the session made in SetUp. Tests that put another session into the engine close that
  // one's peer connection themselves, because this member still points to the first.
  void TearDown() override { session->publisher_pc.close(); }

  LocalParticipant participant(EncryptionType encryption = EncryptionType::None) {
    rarizur::ParticipantInfo info;
    info.set_sid("PA_yo");
    info.set_identity("yo");
    return *new_local_participant(engine, info, encryption);
  }
  LocalAudioTrack audio(std::string name = "voz") {
    return create_local_audio_track(std::move(name), NativeAudioSource({}, 48000, 1, 0));
  }
  LocalVideoTrack video(std::uint32_t w, std::uint32_t h, std::string name = "pantalla") {
    return create_local_video_track(std::move(name), NativeVideoSource({w, h}, true));
  }

  // Runs what is ready on the fake engine's context; a publication waiting for the server
  // stays waiting.
  void settle() {
    // An io_context that runs out of work is stopped, and poll() on a stopped context returns
    // without running anything. Without the restart, only the first settle() of a test could be
    // relied on to do work.
    engine->io.restart();
    engine->io.poll();
  }

  // Starts publishing on the fake engine's context and runs it as far as it goes.
  std::future<std::optional<Published>> start(const LocalParticipant& p, LocalTrack track,
                                              TrackPublishOptions options = {}) {
    // The manual clock goes into the coroutine, so a publish timeout depends on advance() and not
    // on how long the test really takes. use_future carries the result out, and tests look at it
    // with wait_for(0s) to tell a finished publication from a waiting one.
    auto f = boost::asio::co_spawn(
        engine->io, optional_of(publish_track(p, std::move(track), std::move(options), std::nullopt, clock)),
        boost::asio::use_future);
    settle();
    return f;
  }
  // The answer is installed before the start, because start() already polls and sends the request.
  // With it in place the whole publication completes within that one poll. The answer stays
  // installed on the session afterwards, so a later test step that needs a silent server has to
  // clear on_send.
  Published publish(const LocalParticipant& p, LocalTrack track, TrackPublishOptions options = {}) {
    session->answer_add_tracks();
    auto f = start(p, std::move(track), std::move(options));
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    return *f.get();
  }
  // Turns a result into text for comparison, so an unexpected success shows up as a readable
  // mismatch with the expected error message.
  static std::string error_text(const Published& r) { return r ? std::string("success") : to_string(r.error()); }
  // The outer optional comes from optional_of(); an empty one gets its own text so that it cannot
  // pass for a success or a publish error.
  static std::string error_text(const std::optional<Published>& r) { return r ? error_text(*r) : "no result"; }

  static std::shared_ptr<MediaRuntime>* runtime_;
  std::shared_ptr<testkit::FakeEngine> engine = std::make_shared<testkit::FakeEngine>();
  std::shared_ptr<testkit::FakeSession> session;
  // Time stands still until a test calls advance(), and a timer that has come due still needs a
  // settle() before its handler runs.
  rt::ManualClock clock;
};
std::shared_ptr<MediaRuntime>* PublishTest::runtime_ = nullptr;

// --- the server request ------------------------------------------------------------------------

TEST_F(PublishTest, RequestFieldsFollowTheOptionsAndTheRoomsEncryption) {
  // Holds one row of inputs and expectations: source, encryption and the first four flags go into
  // the options, while disable_red, disable_dtx, stereo and the two feature lists are what the
  // request must contain.
  struct Case {
    const char* what;
    TrackSource source;
    EncryptionType encryption;
    bool red, dtx, preconnect, trailers;
    bool disable_red, disable_dtx, stereo;
    std::vector<int> audio_features;
    std::vector<int> trailer_features;
  };
  // Red is asked for as a positive option but sent as a negative flag, so red=true without
  // encryption gives disable_red=false. With Gcm or Custom the same red=true gives
  // disable_red=true. Only the row with ScreenShareAudio expects stereo.
  const Case cases[] = {
      {"defaults",
       TrackSource::Microphone,
       EncryptionType::None,
       true,
       true,
       false,
       false,
       false,
       false,
       false,
       {},
       {}},
      {"no red, no dtx",
       TrackSource::Microphone,
       EncryptionType::None,
       false,
       false,
       false,
       false,
       true,
       true,
       false,
       {},
       {}},
      {"encryption forces red off",
       TrackSource::Microphone,
       EncryptionType::Gcm,
       true,
       true,
       false,
       false,
       true,
       false,
       false,
       {},
       {}},
      {"shared sound: preconnect then stereo",
       TrackSource::ScreenShareAudio,
       EncryptionType::Custom,
       true,
       true,
       true,
       false,
       true,
       false,
       true,
       {6, 0},
       {}},
      {"every trailer feature in order",
       TrackSource::Unknown,
       EncryptionType::None,
       true,
       true,
       false,
       true,
       false,
       false,
       false,
       {},
       {0, 1, 2}},
  };
  // One track serves all the rows: building a request only describes it and publishes nothing, so
  // no row affects the next.
  auto track = audio();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackPublishOptions o;
    o.source = c.source;
    o.red = c.red;
    o.dtx = c.dtx;
    o.preconnect_buffer = c.preconnect;
    o.trailer_user_data = o.trailer_frame_id = o.trailer_user_timestamp = c.trailers;
    o.stream = "principal";
    const auto r = add_track_request(track, o, c.encryption, 640, 480, {});
    EXPECT_EQ(r.cid(), track.native_id());
    EXPECT_EQ(r.name(), "voz");
    EXPECT_EQ(r.type(), rarizur::AUDIO);
    EXPECT_EQ(r.width(), 0u);  // audio has no size, whatever is passed
    EXPECT_EQ(r.source(), static_cast<int>(c.source));
    EXPECT_EQ(r.disable_red(), c.disable_red);
    EXPECT_EQ(r.disable_dtx(), c.disable_dtx);
    EXPECT_EQ(r.stereo(), c.stereo);
    EXPECT_EQ(r.encryption(), static_cast<int>(c.encryption));
    EXPECT_EQ(r.stream(), "principal");
    // The repeated fields are copied into vectors so that order counts as well as content: {6, 0}
    // would not match {0, 6}.
    EXPECT_EQ(std::vector<int>(r.audio_features().begin(), r.audio_features().end()), c.audio_features);
    EXPECT_EQ(std::vector<int>(r.packet_trailer_features().begin(), r.packet_trailer_features().end()),
              c.trailer_features);
    EXPECT_TRUE(r.layers().empty());
    EXPECT_TRUE(r.simulcast_codecs().empty());
  }
}

TEST_F(PublishTest, SimulcastCodecOnlyForRealLayers) {
  auto track = video(1280, 720);
  TrackPublishOptions o;
  o.video_codec = VideoCodec::H264;
  o.simulcast = true;
  // The same three encodings are used with simulcast on and then off, so the option alone decides
  // whether the codec entry appears.
  const auto three = compute_video_encodings(1280, 720, o);
  ASSERT_EQ(three.size(), 3u);
  auto r = add_track_request(track, o, EncryptionType::None, 1280, 720, three);
  EXPECT_EQ(r.type(), rarizur::VIDEO);
  EXPECT_EQ(r.width(), 1280u);
  ASSERT_EQ(r.simulcast_codecs_size(), 1);
  EXPECT_EQ(r.simulcast_codecs(0).codec(), "h264");
  // The codec entry repeats the request's own cid, which ties the simulcast layers to the track
  // being announced.
  EXPECT_EQ(r.simulcast_codecs(0).cid(), r.cid());
  EXPECT_EQ(r.simulcast_codecs(0).layers_size(), 3);

  // Simulcast switched off, several encodings: no codec entry.
  o.simulcast = false;
  EXPECT_TRUE(add_track_request(track, o, EncryptionType::None, 1280, 720, three).simulcast_codecs().empty());

  // One SVC encoding: an entry with at least two spatial layers, none with one.
  std::vector<RtpEncodingParameters> svc(1);
  // In a scalability mode the digit after L is the number of spatial layers and the one after T
  // the number of temporal layers. L3T3 therefore yields three layers from a single encoding,
  // while L1T3 has one spatial layer and gets no codec entry. Simulcast is still off here, so the
  // entry comes from the spatial layers alone.
  svc[0].max_bitrate = 3'000'000;
  svc[0].scalability_mode = "L3T3";
  r = add_track_request(track, o, EncryptionType::None, 1280, 720, svc);
  ASSERT_EQ(r.simulcast_codecs_size(), 1);
  EXPECT_EQ(r.layers_size(), 3);
  svc[0].scalability_mode = "L1T3";
  EXPECT_TRUE(add_track_request(track, o, EncryptionType::None, 1280, 720, svc).simulcast_codecs().empty());
}

// Needs no media runtime, because the preference function works on a plain list of capabilities.
TEST(CodecPreferences, BaselineH264FirstAndOnlyTheChosenCodec) {
  auto cap = [](std::string mime, std::optional<std::string> fmtp) {
    media::RtpCodecCapability c;
    c.mime_type = std::move(mime);
    c.sdp_fmtp_line = std::move(fmtp);
    return c;
  };
  // The 640c1f entry stands before 42e01f on purpose: a function that merely filtered would return
  // them in this order and fail. The mime types also differ in case, so matching has to ignore
  // case while the returned entries keep their own spelling.
  const std::vector<media::RtpCodecCapability> caps{
      cap("video/VP8", std::nullopt),
      cap("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"),
      cap("video/rtx", "apt=96"),
      cap("video/h264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      cap("video/H264", std::nullopt),
      cap("video/red", std::nullopt),
      cap("video/VP9", "profile-id=0"),
  };
  // Shortens each entry to its mime type and the last six characters of the format line, which for
  // the H.264 entries is the profile-level-id value. A format line must have at least six
  // characters, or substr would throw.
  auto mimes = [](const std::vector<media::RtpCodecCapability>& list) {
    std::vector<std::string> out;
    for (const auto& c : list)
      out.push_back(c.mime_type + (c.sdp_fmtp_line ? " " + c.sdp_fmtp_line->substr(c.sdp_fmtp_line->size() - 6) : ""));
    return out;
  };
  // Baseline moves to the front and the other two keep their relative order. The rtx and red
  // entries are dropped along with the other codecs.
  EXPECT_EQ(mimes(video_codec_preferences(caps, VideoCodec::H264)),
            (std::vector<std::string>{"video/h264 42e01f", "video/H264 640c1f", "video/H264"}));
  EXPECT_EQ(mimes(video_codec_preferences(caps, VideoCodec::Vp8)), (std::vector<std::string>{"video/VP8"}));
  // A codec that is not among the capabilities gives an empty list and not a fallback to another
  // codec.
  EXPECT_TRUE(video_codec_preferences(caps, VideoCodec::Av1).empty());
}

TEST(DegradationPreferences, ChosenBySourceUnlessGiven) {
  TrackPublishOptions o;
  const std::pair<TrackSource, DegradationPreference> by_source[] = {
      {TrackSource::Camera, DegradationPreference::MaintainFramerate},
      {TrackSource::ScreenShare, DegradationPreference::MaintainResolution},
      {TrackSource::Microphone, DegradationPreference::Balanced},
      {TrackSource::Unknown, DegradationPreference::Balanced},
  };
  for (auto [source, expected] : by_source) {
    o.source = source;
    EXPECT_EQ(degradation_preference_for(o), expected);
  }
  // After the loop the source is still Unknown, which alone would give Balanced, so this result
  // can only come from the explicit option.
  o.degradation_preference = DegradationPreference::MaintainFramerateAndResolution;
  EXPECT_EQ(degradation_preference_for(o), DegradationPreference::MaintainFramerateAndResolution);
}

// --- publishing ----------------------------------------------------------------------------------

TEST_F(PublishTest, AudioIsAnnouncedSentAndListed) {
  auto me = participant(EncryptionType::Gcm);
  std::vector<std::string> published;
  // The handler is set before publishing, because publish() runs the whole publication before it
  // returns.
  me.local()->local_track_published.set(
      [&](LocalParticipant, LocalTrackPublication p) { published.push_back(p.sid()); });
  auto track = audio();
  // The track is not muted but its media-library side is switched off by hand, so finding it
  // enabled at the end proves that publishing applied the mute state.
  track.set_native_enabled(false);
  TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  auto result = publish(me, track, o);
  ASSERT_TRUE(result) << error_text(result);

  const auto sent = session->requests();
  ASSERT_EQ(sent.size(), 1u);
  // Red is left at its default; the participant's Gcm encryption is what disables it in the
  // request.
  EXPECT_TRUE(sent[0].add_track().disable_red());
  EXPECT_EQ(result->sid(), "TR_1");
  EXPECT_EQ(track.sid(), "TR_1");
  EXPECT_TRUE(result->track());
  EXPECT_EQ(result->publish_options().source, TrackSource::Microphone);
  EXPECT_TRUE(local_get_publication(me, "TR_1"));
  EXPECT_EQ(published, (std::vector<std::string>{"TR_1"}));
  EXPECT_TRUE(track.native_enabled());

  // The track holds a send-only transceiver of the publisher, sending at 48 kbit/s.
  auto transceiver = track.transceiver();
  ASSERT_TRUE(transceiver);
  EXPECT_EQ(transceiver->direction(), media::RtpTransceiverDirection::SendOnly);
  ASSERT_EQ(transceiver->sender().parameters().encodings.size(), 1u);
  EXPECT_EQ(transceiver->sender().parameters().encodings[0].max_bitrate, 48'000);
  EXPECT_EQ(media::peer_connection_senders(session->publisher_pc).size(), 1u);
  EXPECT_FALSE(session->target_bps);  // audio leaves the start bitrate alone
  EXPECT_EQ(engine->negotiations.load(), 1);
  // The count is 1 while a publication waits for the server, as the timeout test shows, so zero
  // here means the hold was released after success too.
  EXPECT_EQ(engine->holding_session(), 0);
}

TEST_F(PublishTest, ScreenShareWithoutSimulcastSendsOneLowLayer) {
  auto me = participant();
  auto track = video(1280, 720);
  TrackPublishOptions o;
  o.source = TrackSource::ScreenShare;
  o.simulcast = false;
  o.video_codec = VideoCodec::H264;
  auto result = publish(me, track, o);
  ASSERT_TRUE(result) << error_text(result);

  const auto request = session->requests().at(0).add_track();
  EXPECT_EQ(request.width(), 1280u);
  EXPECT_EQ(request.height(), 720u);
  ASSERT_EQ(request.layers_size(), 1);
  // With a single encoding the layer keeps the full 1280x720 size but is labelled with the lowest
  // quality.
  EXPECT_EQ(request.layers(0).quality(), rarizur::LOW);
  EXPECT_EQ(request.layers(0).width(), 1280u);
  EXPECT_TRUE(request.simulcast_codecs().empty());
  EXPECT_TRUE(session->screen_share);
  ASSERT_TRUE(session->target_bps);

  auto transceiver = track.transceiver();
  ASSERT_TRUE(transceiver);
  const auto parameters = transceiver->sender().parameters();
  ASSERT_EQ(parameters.encodings.size(), 1u);
  // The session's start bitrate is taken from the one encoding's maximum, so what the request path
  // computed and what the sender was given have to agree.
  EXPECT_EQ(*session->target_bps, static_cast<std::uint64_t>(*parameters.encodings[0].max_bitrate));
  EXPECT_EQ(parameters.degradation_preference, static_cast<int>(DegradationPreference::MaintainResolution));

  // Only H.264 is offered for the track, the baseline profile first when the factory has it.
  const auto preferences = media::NativeDoor::handle(*transceiver)->codec_preferences();
  ASSERT_FALSE(preferences.empty());
  for (const auto& c : preferences) EXPECT_EQ(c.name, "H264");
  bool has_baseline = false;
  for (const auto& c : media::rtp_capabilities((*runtime_)->factory(), media::MediaType::Video).codecs)
    has_baseline |= c.sdp_fmtp_line && c.sdp_fmtp_line->find("profile-level-id=42e01f") != std::string::npos;
  // The order can only be judged when the factory lists the baseline profile. Without it, the loop
  // above still shows that no other codec is offered.
  if (has_baseline) {
    auto it = preferences[0].parameters.find("profile-level-id");
    ASSERT_NE(it, preferences[0].parameters.end());
    EXPECT_EQ(it->second, "42e01f");
  }
}

TEST_F(PublishTest, TrailerFlagsPutAHandlerOnTheSender) {
  auto me = participant();
  auto track = video(640, 360);
  TrackPublishOptions o;
  o.trailer_frame_id = true;
  // The capture has to exist before publishing, since the message is written during it. The exact
  // count also catches a transformer being installed twice.
  LogCapture capture("room.participant");
  auto result = publish(me, track, o);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_TRUE(video_track_packet_trailer_handler(track));
  EXPECT_EQ(capture.count("sender frame transformer enabled for local video track TR_1 (packet_trailer=true, "
                          "publish_timing=false)"),
            1);

  // Without trailer flags or a timing channel nothing is installed.
  auto plain = video(640, 360, "otra");
  ASSERT_TRUE(publish(me, plain, {}));
  EXPECT_FALSE(video_track_packet_trailer_handler(plain));
}

TEST_F(PublishTest, ServerSilenceTimesOutAndFreesTheCid) {
  auto me = participant();
  auto track = audio();
  // No answer has been installed on the session, so the request goes out and the coroutine stays
  // suspended.
  auto first = start(me, track);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(engine->holding_session(), 1);  // no reconnection starts while the server is awaited

  // The two steps pin the limit to the millisecond: at 9999 ms the publication still waits, and at
  // 9999 + 1 = 10000 ms it fails.
  clock.advance(9999ms);
  settle();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  settle();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(error_text(first.get()),
            "engine: internal error: track publication timed out, no response received from the server");
  EXPECT_EQ(engine->holding_session(), 0);
  EXPECT_TRUE(me.core()->publications.empty());
  // The sender is added only after the server has answered, so a timeout leaves nothing to take
  // off the peer connection.
  EXPECT_TRUE(media::peer_connection_senders(session->publisher_pc).empty());

  // The same track may be published again.
  auto again = publish(me, track);
  EXPECT_TRUE(again) << error_text(again);
}

TEST_F(PublishTest, ASecondPublishOfAWaitingTrackFailsAndCancelledWaitsFail) {
  auto me = participant();
  auto track = audio();
  auto first = start(me, track);
  // The first publication is still waiting, and its pending entry for the same cid is what makes
  // the second one fail at once.
  auto second = start(me, track);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(error_text(second.get()), "engine: internal error: track already published");
  EXPECT_EQ(session->requests().size(), 1u);  // nothing sent for the second

  // The entry dropped without a record (the track was removed, the session closed).
  session->remove_pending_publication(track.native_id());
  settle();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(error_text(first.get()), "engine: internal error: track publication cancelled");
  EXPECT_TRUE(media::peer_connection_senders(session->publisher_pc).empty());
}

TEST_F(PublishTest, AClosedEngineRefusesAtOnce) {
  engine->closed = true;
  // The engine is checked before anything is sent, so an answering server makes no difference and
  // the request list stays empty.
  auto result = publish(participant(), audio());
  EXPECT_EQ(error_text(result), "engine: connection error: engine is closed");
  EXPECT_TRUE(session->requests().empty());
}

TEST_F(PublishTest, AnEngineClosedWhileTheServerAnsweredAddsNoSender) {
  auto me = participant();
  session->answer_add_tracks();
  // The scripted answer is taken out and wrapped, so that the engine closes first and the record
  // still arrives. The publication thus gets past its wait and has to notice the closed engine by
  // looking again before it adds a sender.
  auto answer = std::move(session->on_send);
  session->on_send = [&](const rarizur::SignalRequest& r) {
    engine->closed = true;  // closes between the record and the sender
    answer(r);
  };
  auto f = start(me, audio());
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(error_text(f.get()), "engine: connection error: engine is closed");
  EXPECT_TRUE(media::peer_connection_senders(session->publisher_pc).empty());
  EXPECT_TRUE(local_track_publications(me).empty());
}

TEST_F(PublishTest, ARefusedCodecOrderLeavesNoSenderBehind) {
  auto track = video(640, 360);
  TrackPublishOptions o;
  const auto encodings = compute_video_encodings(640, 360, o);
  // A codec the factory does not have: the media library refuses the order.
  media::RtpCodecCapability bogus;
  bogus.mime_type = "video/VP8";
  bogus.clock_rate = 12345;
  const std::vector<media::RtpCodecCapability> caps{bogus};
  // Calls the sender step directly with its own capability list, which is the only way to hand it
  // a codec the real factory would not list.
  auto added = add_publisher_sender(*session, track, encodings, o, caps);
  ASSERT_FALSE(added);
  EXPECT_TRUE(to_string(added.error()).starts_with("engine: ")) << to_string(added.error());
  // Removing a track from a peer connection leaves its transceiver and sender in place, so the
  // lists need not be empty. What counts is that no sender still carries a track and that no
  // transceiver is left set to send.
  for (const auto& sender : media::peer_connection_senders(session->publisher_pc)) EXPECT_FALSE(sender.track());
  for (const auto& t : media::peer_connection_transceivers(session->publisher_pc))
    EXPECT_NE(t.direction(), media::RtpTransceiverDirection::SendOnly);
  // The track must not keep a transceiver from the failed attempt, or it would look published.
  EXPECT_FALSE(track.transceiver());
}

// --- unpublishing --------------------------------------------------------------------------------

TEST_F(PublishTest, UnpublishTakesTheSenderOffAndRenegotiates) {
  auto me = participant();
  std::vector<std::string> log;
  // Records whether the publication still has its track when the listener runs. It does at that
  // moment, although it is detached by the time the test looks afterwards, so listeners can still
  // tell which track is leaving.
  me.local()->local_track_unpublished.set([&](LocalParticipant, LocalTrackPublication p) {
    log.push_back("unpublished " + p.sid() + (p.track() ? " with track" : " without track"));
  });
  auto track = video(640, 360);
  auto publication = publish(me, track);
  ASSERT_TRUE(publication);
  // The transceiver and sender are fetched beforehand, because the track gives up its transceiver
  // when it is unpublished and could no longer lead to them.
  const auto transceiver = *track.transceiver();
  const auto sender = transceiver.sender();
  const int negotiations = engine->negotiations.load();

  auto removed = unpublish_track(me, "TR_1");
  ASSERT_TRUE(removed);
  settle();
  EXPECT_TRUE(removed->same_as(*publication));
  EXPECT_EQ(log, (std::vector<std::string>{"unpublished TR_1 with track"}));
  EXPECT_FALSE(publication->track());
  EXPECT_FALSE(track.transceiver());
  EXPECT_FALSE(sender.track());  // nothing left to send
  // Stopped, so that the library frees its send stream once that is negotiated (an idle one
  // kept its encoder for the connection's life).
  EXPECT_EQ(transceiver.direction(), media::RtpTransceiverDirection::Stopped);
  EXPECT_FALSE(local_get_publication(me, "TR_1"));
  EXPECT_EQ(engine->negotiations.load(), negotiations + 1);

  // The first call took the publication off the participant's list, so the second finds no such
  // sid and reports an error without touching the peer connection.
  auto twice = unpublish_track(me, "TR_1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(to_string(twice.error()), "room failure: track not found");
}

TEST_F(PublishTest, AFailedRemovalStillUnpublishesButDoesNotRenegotiate) {
  auto me = participant();
  int unpublished = 0;
  me.local()->local_track_unpublished.set([&](LocalParticipant, LocalTrackPublication) { ++unpublished; });
  auto track = audio();
  auto publication = publish(me, track);
  ASSERT_TRUE(publication);
  const int negotiations = engine->negotiations.load();
  // Makes the removal of the sender fail. It is set only after publishing, so the publication
  // itself is an ordinary one.
  session->fail_remove = media::RtcError{media::RtcErrorType::InvalidState, "cerrada"};
  auto removed = unpublish_track(me, publication->sid());
  settle();
  ASSERT_FALSE(removed);
  // The caller gets the engine error, yet the local side is taken down completely: the listener is
  // called once, the publication loses its track and the track its transceiver.
  EXPECT_TRUE(to_string(removed.error()).starts_with("engine: ")) << to_string(removed.error());
  EXPECT_EQ(unpublished, 1);
  EXPECT_FALSE(publication->track());
  EXPECT_FALSE(track.transceiver());
  EXPECT_FALSE(local_get_publication(me, publication->sid()));
  // The sender was not removed, so there is no change to the connection that would need a new
  // negotiation.
  EXPECT_EQ(engine->negotiations.load(), negotiations);
}

// --- republishing after a full restart -----------------------------------------------------------

TEST_F(PublishTest, RepublishingGivesEachTrackANewSidAndNamesTheOldOne) {
  auto me = participant();
  std::vector<std::string> log;
  me.local()->local_track_published.set(
      [&](LocalParticipant, LocalTrackPublication p) { log.push_back("published " + p.sid()); });
  me.local()->local_track_unpublished.set(
      [&](LocalParticipant, LocalTrackPublication p) { log.push_back("unpublished " + p.sid()); });
  TrackPublishOptions microphone;
  microphone.source = TrackSource::Microphone;
  // Only this publication turns DTX off, which lets the final count show that options go with
  // their own track and are not shared or reset.
  microphone.dtx = false;
  std::vector<LocalTrackPublication> before;
  before.push_back(*publish(me, audio("voz"), microphone));
  before.push_back(*publish(me, audio("sistema")));
  before.push_back(*publish(me, video(1280, 720)));
  // Drops the events of the first publishing, so that only what the republish reports is compared
  // below.
  log.clear();

  // The restart: a new session with a new publisher.
  session->publisher_pc.close();
  auto pc = (*runtime_)->factory().create_peer_connection({});
  ASSERT_TRUE(pc);
  auto fresh = std::make_shared<testkit::FakeSession>(*pc);
  // Makes the new session number its tracks from TR_11, so a new sid cannot be mistaken for one of
  // the old TR_1 to TR_3.
  fresh->published_count = 10;
  fresh->answer_add_tracks();
  engine->session = fresh;
  std::vector<RoomEvent> events;
  for (const auto& p : before)
    engine->start_task("republish", [&, p]() {
      return republish_track_task(
          me, p, [&](const RoomEvent& e) { events.push_back(e); }, clock);
    });
  // Lets all three republish tasks run. They share one context and may interleave at their waits,
  // so the checks below look tracks up by sid and assume no order among them.
  settle();

  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, std::string> new_sid_of;
  for (const auto& e : events) {
    const auto& r = std::get<event::LocalTrackRepublished>(e);
    // The event carries both sids, and this map from old to new is the link a listener needs to
    // follow a track across the restart.
    new_sid_of[r.previous_sid] = r.publication.sid();
    EXPECT_TRUE(r.participant.same_as(me));
    EXPECT_EQ(handle_of(r.track).sid(), r.publication.sid());
  }
  EXPECT_EQ(new_sid_of.size(), 3u);
  for (const auto& p : before) {
    ASSERT_TRUE(new_sid_of.contains(p.sid()));
    const auto& now = new_sid_of[p.sid()];
    EXPECT_TRUE(now.starts_with("TR_1")) << now;  // TR_11 .. TR_13
    // Per track: the old one leaves before the new one is announced.
    const auto unpublished = std::ranges::find(log, "unpublished " + p.sid());
    const auto published = std::ranges::find(log, "published " + now);
    // Two iterators into the log are compared, so a smaller one means an earlier event. A missing
    // "unpublished" entry gives end() and fails this check; a missing "published" entry would pass
    // it, which is why the next line tests for that.
    EXPECT_LT(unpublished, published);
    EXPECT_NE(published, log.end());
  }
  // The options travel along: the microphone still asks for DTX off.
  int with_dtx_off = 0;
  for (const auto& r : fresh->requests()) with_dtx_off += r.add_track().disable_dtx();
  EXPECT_EQ(with_dtx_off, 1);
  // Three and not six: the old publications are replaced, not kept beside the new ones.
  EXPECT_EQ(local_track_publications(me).size(), 3u);
  fresh->publisher_pc.close();
}

// A user's unmute that lands while a republish after a full restart applies the mute state
// it read before: the unmute stands. The unmute runs on a thread of its own and is held
// between its write to the media-library track and its store of the state (a reader holds
// the track's lock; readers go first on this platform's lock, the republish's read among
// them), and the republish applies the state right then.
TEST_F(PublishTest, AnUnmuteWhileARepublishAppliesTheMuteStateStands) {
  auto me = participant();
  auto track = audio("voz");
  auto before = publish(me, track);
  ASSERT_TRUE(before) << error_text(before);
  track_set_muted(Track(track), true);
  ASSERT_FALSE(track.native_enabled());

  session->publisher_pc.close();
  auto pc = (*runtime_)->factory().create_peer_connection({});
  ASSERT_TRUE(pc);
  auto fresh = std::make_shared<testkit::FakeSession>(*pc);
  fresh->answer_add_tracks();
  engine->session = fresh;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reading;
  std::future<void> read_held = reading.get_future();
  // Declared outside the handler because both threads outlive its call, and after the promises and
  // futures they use, so that on an early exit the jthreads are joined before those are destroyed.
  std::jthread reader, unmute;
  me.local()->local_track_published.set([&](LocalParticipant, LocalTrackPublication) {
    reader = std::jthread([&] {
      std::shared_lock l(track.core()->lock);
      reading.set_value();
      released.wait_for(10s);  // bounded, should the lock let the waiting store go first
    });
    // The unmute may start only once the reader really holds the lock; otherwise it could store
    // its state straight away and the overlap would not happen.
    read_held.wait();
    unmute = std::jthread([&] { track_set_muted(Track(track), false); });
    // Waits until the unmute has written to the media-library track, which is its last step before
    // it blocks on the lock. The handler then returns and the republish goes on with the stored
    // state still saying muted. The loop gives up after about 10 s, so a broken unmute fails the
    // test and does not hang it.
    for (int i = 0; i < 10'000 && !track.native_enabled(); ++i) std::this_thread::sleep_for(1ms);
  });
  std::vector<RoomEvent> events;
  engine->start_task("republish", [&]() {
    return republish_track_task(
        me, *before, [&](const RoomEvent& e) { events.push_back(e); }, clock);
  });
  settle();
  // Released only after settle(), so the republish has run while the unmute was held. Both threads
  // are joined before the checks, since the unmute stores its state only now.
  release.set_value();
  reader.join();
  unmute.join();

  EXPECT_EQ(events.size(), 1u);
  // The stored state and the media-library track have to agree: a republish that applied its stale
  // reading last would leave the track unmuted by state but silent.
  EXPECT_FALSE(track.muted());
  EXPECT_TRUE(track.native_enabled()) << "the republish undid the unmute";
  fresh->publisher_pc.close();
}

// A mute change between the server request (which announces the mute state) and the
// publication's attaching reaches the server and the participant's listeners once the
// publication is listed; no change, or a change undone meanwhile, sends nothing.
TEST_F(PublishTest, AMuteChangeWhileTheServerAnswersIsReportedOnceThePublicationIsListed) {
  struct Case {
    const char* what;
    bool announced;
    std::vector<bool> changes;  // made while the server has not answered yet
    std::vector<bool> reported;
  };
  const Case cases[] = {
      {"muted meanwhile", false, {true}, {true}},
      {"unmuted meanwhile", true, {false}, {false}},
      {"muted and unmuted again", false, {true, false}, {}},
      {"no change", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto me = participant();
    std::vector<bool> heard;
    participant_handlers(me).track_muted.set([&](Participant, TrackPublication) { heard.push_back(true); });
    participant_handlers(me).track_unmuted.set([&](Participant, TrackPublication) { heard.push_back(false); });
    auto track = audio("voz");
    // Set before the start, because the request announces whatever mute state the track has when
    // it is built.
    track_set_muted(Track(track), c.announced);
    // Keeps the session from answering, which leaves the publication waiting while the mute
    // changes are made.
    session->on_send = nullptr;
    {
      // The sent messages are guarded by the engine's mutex. They are cleared for each row, so
      // mutes reported in an earlier row are not counted again.
      std::lock_guard l(engine->mutex);
      engine->sent.clear();
    }
    auto f = start(me, track);
    ASSERT_NE(f.wait_for(0s), std::future_status::ready);
    // The session's requests add up over the rows, so the current one is the last.
    const auto requests = session->requests();
    ASSERT_TRUE(requests.back().has_add_track());
    EXPECT_EQ(requests.back().add_track().muted(), c.announced);
    for (bool muted : c.changes) track_set_muted(Track(track), muted);

    rarizur::TrackInfo info;
    // Counting up published_count gives each row its own sid, which also shows that a mute message
    // names the publication of this row.
    info.set_sid("TR_voz" + std::to_string(session->published_count++));
    info.set_name("voz");
    info.set_type(rarizur::AUDIO);
    // The test answers in the server's place: the record is matched to the waiting publication by
    // cid, which is the track's native id.
    ASSERT_TRUE(session->publish(handle_of(LocalTrack(track)).native_id(), info));
    settle();
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    auto published = *f.get();
    ASSERT_TRUE(published) << error_text(published);

    std::vector<bool> sent;
    {
      std::lock_guard l(engine->mutex);
      for (const auto& r : engine->sent) {
        if (!r.has_mute()) continue;
        EXPECT_EQ(r.mute().sid(), info.sid());
        sent.push_back(r.mute().muted());
      }
    }
    // What is reported is the difference between the announced state and the state at listing, not
    // each change. Announced unmuted, then muted and unmuted again, ends where it began and sends
    // nothing, while a single mute sends one message with true.
    EXPECT_EQ(sent, c.reported) << "what the server was told after the announcement";
    EXPECT_EQ(heard, c.reported) << "what the participant's listeners heard";
    EXPECT_EQ(track.native_enabled(), !track.muted());
    // All rows share one session and peer connection, so the track is taken off before the next
    // row adds another.
    auto removed = unpublish_track(me, published->sid());
    settle();
    EXPECT_TRUE(removed) << (removed ? "" : to_string(removed.error()));
  }
}

TEST_F(PublishTest, AFailedRepublishIsLoggedWithTheTrackName) {
  auto me = participant();
  auto publication = publish(me, audio("voz"));
  ASSERT_TRUE(publication);
  session->on_send = nullptr;  // the server stays silent now
  std::vector<RoomEvent> events;
  LogCapture capture("room");
  engine->start_task("republish", [&]() {
    return republish_track_task(
        me, *publication, [&](const RoomEvent& e) { events.push_back(e); }, clock);
  });
  settle();
  // Advances by the publish limit itself, so the wait for the silent server ends however long that
  // limit is.
  clock.advance(kPublishTimeout);
  settle();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(capture.count("failed to republish track voz after rtc_engine restarted: engine: internal error: track "
                          "publication timed out, no response received from the server"),
            1);
  // A republish takes the old publication off before it announces the new one, so a failure in
  // between leaves the participant with no publication of the track.
  EXPECT_TRUE(local_track_publications(me).empty());
}

// --- permissions ---------------------------------------------------------------------------------

TEST_F(PublishTest, PermissionsGoOutAsTheParticipantHoldsThem) {
  auto me = participant();
  {
    // Each setting has its own lock, held only for its own block. Both are released before
    // settle() runs the sending on this same thread, where a lock still held would stand in its
    // way.
    std::lock_guard l(me.local()->all_participants_lock);
    me.local()->all_participants_allowed = false;
  }
  {
    std::lock_guard l(me.local()->permissions_lock);
    // An entry either allows all tracks or names them: ana gets everything with an empty list,
    // luis only the two sids given.
    me.local()->track_permissions = {{"ana", true, {}}, {"luis", false, {"TR_a", "TR_b"}}};
  }
  auto f = boost::asio::co_spawn(engine->io, optional_of(send_track_permissions(me)), boost::asio::use_future);
  settle();
  auto sent = f.get();
  // The outer check is for the optional from optional_of(), the inner one for the outcome of the
  // sending itself.
  ASSERT_TRUE(sent && *sent);
  ASSERT_EQ(engine->forwarded.size(), 1u);
  const auto& p = engine->forwarded[0].subscription_permission();
  EXPECT_FALSE(p.all_participants());
  ASSERT_EQ(p.track_permissions_size(), 2);
  EXPECT_EQ(p.track_permissions(0).participant_identity(), "ana");
  EXPECT_TRUE(p.track_permissions(0).all_tracks());
  EXPECT_EQ(p.track_permissions(1).participant_identity(), "luis");
  EXPECT_FALSE(p.track_permissions(1).all_tracks());
  EXPECT_EQ(
      std::vector<std::string>(p.track_permissions(1).track_sids().begin(), p.track_permissions(1).track_sids().end()),
      (std::vector<std::string>{"TR_a", "TR_b"}));
  // The permission was given by identity alone, so no participant sid is filled in.
  EXPECT_TRUE(p.track_permissions(1).participant_sid().empty());
}

}  // namespace
}  // namespace vokari::room
