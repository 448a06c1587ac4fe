/*
 * Checks how tracks and publications keep their state in step, from a server record down to a real
 * media sender. A record becomes a publication, attaching a track points the track's mute handlers
 * at that publication, and a local change then passes through the participant's slot and, as work
 * of the fake engine, to the server. A test that cares about the sid after an attach therefore
 * gives the track its record first, and the engine's tasks run before the sent requests are read.
 * The fixture shares one media runtime among its tests but builds a new engine for each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_engine.h"
#include "media/peer/peer_connection_rtp.h"
#include "room/events.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "room/track/track.h"
#include "room/video_encoding.h"
#include "tests/support/log_capture.h"
#include "utils/log.h"

namespace vokari::room {
namespace {

using ::vokari::testkit::LogCapture;

// The sid's prefix matters to the callers: "TR_" records are accepted below, while "PA_", "XX_"
// and a bare "TR" are refused.
rarizur::TrackInfo track_record(std::string sid, rarizur::TrackType type = rarizur::AUDIO) {
  rarizur::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(type);
  t.set_name("voz");
  return t;
}

TEST(PublicationRecords, ConversionsFromTrackInfo) {
  auto t = track_record("TR_a", rarizur::VIDEO);
  // The flag is off and the record has a single layer of its own, so the two layers of the codec
  // are what make simulcasted() true.
  t.set_simulcast(false);
  t.add_layers();
  auto* codec = t.add_codecs();
  codec->add_layers();
  codec->add_layers();
  // The numbers 7 and 5 come out as Unknown and None instead of failing the conversion.
  t.set_source(static_cast<rarizur::TrackSource>(7));
  t.set_encryption(static_cast<rarizur::Encryption::Type>(5));
  // Feature numbers that are not taken over are dropped one by one and the rest keep their order:
  // 1, 9, 6 becomes 1, 6, and 2, 3 becomes 2.
  for (int f : {1, 9, 6}) t.add_audio_features(static_cast<rarizur::AudioTrackFeature>(f));
  for (int f : {2, 3}) t.add_packet_trailer_features(static_cast<rarizur::PacketTrailerFeature>(f));
  t.set_width(640);
  t.set_height(360);
  t.set_mime_type("video/VP8");
  auto p = new_remote_publication(t, true);
  // A conversion can end in an error, so the test stops here before the result is dereferenced.
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->simulcasted());
  EXPECT_EQ(p->kind(), TrackKind::Video);
  EXPECT_EQ(p->source(), TrackSource::Unknown);
  EXPECT_EQ(p->encryption_type(), EncryptionType::None);
  EXPECT_EQ(p->audio_features(), (std::vector<std::uint32_t>{1, 6}));
  EXPECT_EQ(p->packet_trailer_features(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(p->dimension(), (Dimension{640, 360}));
  EXPECT_EQ(p->mime_type(), "video/VP8");
  EXPECT_FALSE(p->track());

  // One layer and one codec with one layer: not simulcast.
  t.mutable_codecs(0)->mutable_layers()->RemoveLast();
  EXPECT_FALSE(track_info_simulcasted(t));
  t.set_type(static_cast<rarizur::TrackType>(5));  // unknown types are audio
  EXPECT_EQ(new_remote_publication(t, true)->kind(), TrackKind::Audio);

  // A data track is refused with its own message, whereas the two records after it have the
  // default audio type and fail on their sid alone.
  auto data = track_record("TR_d", rarizur::DATA);
  EXPECT_EQ(new_remote_publication(data, true).error(), "data tracks are not implemented yet");
  EXPECT_FALSE(new_remote_publication(track_record("PA_x"), true));
  EXPECT_FALSE(new_remote_publication(track_record("TR"), true));
}

TEST(PublicationRecords, RefreshFiresOneMuteSlotOnlyOnAFlip) {
  auto p = new_remote_publication(track_record("TR_a"), true);
  ASSERT_TRUE(p);
  std::vector<std::string> log;
  set_publication_muted_handler(*p, [&](TrackPublication) { log.push_back("muted"); });
  set_publication_unmuted_handler(*p, [&](TrackPublication) { log.push_back("unmuted"); });
  // A new name on an unmuted record is taken over without a call to either handler, because the
  // mute state is the same on both sides.
  auto t = track_record("TR_a");
  t.set_name("nuevo");
  ASSERT_TRUE(remote_publication_update_info(*p, t));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(p->name(), "nuevo");
  t.set_muted(true);
  ASSERT_TRUE(remote_publication_update_info(*p, t));
  // The same muted record a second time finds no difference, so three updates leave two entries in
  // the log.
  ASSERT_TRUE(remote_publication_update_info(*p, t));
  t.set_muted(false);
  ASSERT_TRUE(remote_publication_update_info(*p, t));
  EXPECT_EQ(log, (std::vector<std::string>{"muted", "unmuted"}));
  // A record of another kind changes nothing.
  EXPECT_FALSE(remote_publication_update_info(*p, track_record("XX_a")));
  // The refused record left the old sid in place, so an error here does not mean a half-applied
  // update.
  EXPECT_EQ(p->sid(), "TR_a");
}

// Tests that need the media library's factory share one runtime.
class TrackTest : public ::testing::Test {
 protected:
  // The suite holds the runtime through a heap-allocated shared_ptr, so the reference is given up
  // at a chosen point, in TearDownTestSuite, and not during static destruction.
  static void SetUpTestSuite() { runtime_ = new std::shared_ptr<MediaRuntime>(media_runtime_instance()); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  // Each call builds a new source and a new track, so two calls give tracks with separate mute
  // states.
  LocalAudioTrack audio() { return create_local_audio_track("voz", NativeAudioSource({}, 48000, 1, 0)); }
  LocalVideoTrack video() { return create_local_video_track("pantalla", NativeVideoSource({1280, 720}, true)); }
  // Wraps the media-library track of a fresh local voice, so no peer connection is needed. Such a
  // track has no receiver behind it.
  RemoteAudioTrack remote_audio(std::string sid) {
    return new_remote_audio_track(std::move(sid), "voz", audio().rtc_track());
  }

  static std::shared_ptr<MediaRuntime>* runtime_;
  // The test framework constructs the fixture anew for each test, so requests sent or held in one
  // test are not seen by the next.
  std::shared_ptr<testkit::FakeEngine> engine = std::make_shared<testkit::FakeEngine>();
};
std::shared_ptr<MediaRuntime>* TrackTest::runtime_ = nullptr;

TEST_F(TrackTest, MutingChangesOnlyOnADifference) {
  auto track = audio();
  EXPECT_EQ(track.sid(), kUnknownTrackSid);
  EXPECT_EQ(track.name(), "voz");
  EXPECT_EQ(track.kind(), TrackKind::Audio);
  EXPECT_EQ(track.source(), TrackSource::Unknown);
  EXPECT_FALSE(track.transceiver());
  std::vector<std::string> log;
  set_track_muted_handler(track, [&](Track t) { log.push_back("muted " + t.handle().name()); });
  set_track_unmuted_handler(track, [&](Track) { log.push_back("unmuted"); });

  // Not muted already: neither the media-library track nor a handler is touched.
  track.set_native_enabled(false);
  // The native track is off while the mute state is still false. Asking for false again is no
  // change, so the native track is not switched back on.
  track_set_muted(track, false);
  EXPECT_FALSE(track.native_enabled());
  EXPECT_TRUE(log.empty());

  // This call takes the track and mutes it, as the two checks below show: the mute state is set
  // and the native track is disabled.
  set_publication_muted(track);
  EXPECT_TRUE(track.muted());
  EXPECT_FALSE(track.native_enabled());
  // The track is already muted, so this call adds nothing to the log; the unmute after it is a
  // real change and enables the native track again.
  track_set_muted(track, true);
  track_set_muted(track, false);
  EXPECT_TRUE(track.native_enabled());
  EXPECT_EQ(log, (std::vector<std::string>{"muted voz", "unmuted"}));

  auto v = video();
  EXPECT_EQ(v.kind(), TrackKind::Video);
  // The video functions take the same path to the native track as the general one does for audio.
  video_track_mute(v);
  EXPECT_FALSE(v.native_enabled());
  video_track_unmute(v);
  EXPECT_TRUE(v.native_enabled());

  // A received voice takes the mute state and tells it, but its media-library track stays
  // enabled: switching it would make the library install the receiver's frame transformer
  // a second time, which stops the program.
  auto heard = remote_audio("TR_heard");
  set_track_muted_handler(heard, [&](Track) { log.push_back("heard muted"); });
  track_set_muted(Track(heard), true);
  EXPECT_TRUE(heard.muted());
  EXPECT_TRUE(heard.native_enabled());
  track_set_muted(Track(heard), false);
  EXPECT_TRUE(heard.native_enabled());
  // Only the muted handler was set on this track, so the unmute leaves "heard muted" as the last
  // entry.
  EXPECT_EQ(log.back(), "heard muted");
}

TEST_F(TrackTest, ServerRecordAppliesToTheTrack) {
  auto track = audio();
  auto t = track_record("TR_srv");
  t.set_source(rarizur::MICROPHONE);
  t.set_name("micro");
  // As with publications, a feature number that is not taken over is skipped: 0, 7, 6 becomes 0,
  // 6.
  for (int f : {0, 7, 6}) t.add_audio_features(static_cast<rarizur::AudioTrackFeature>(f));
  t.set_muted(true);
  ASSERT_TRUE(track_update_info(track, t));
  EXPECT_EQ(track.sid(), "TR_srv");
  EXPECT_EQ(track.source(), TrackSource::Microphone);
  EXPECT_EQ(track.name(), "micro");
  EXPECT_EQ(track.audio_features(), (std::vector<std::uint32_t>{0, 6}));
  EXPECT_FALSE(track.muted());  // the mute state is not the record's to set
  // Both refusals, the data type and the wrong sid prefix, must come before anything is written:
  // the sid checked at the end is still the one from the accepted record.
  EXPECT_EQ(track_update_info(track, track_record("TR_x", rarizur::DATA)).error(),
            "data tracks are not implemented yet");
  EXPECT_FALSE(track_update_info(track, track_record("XX_x")));
  EXPECT_EQ(track.sid(), "TR_srv");
}

TEST_F(TrackTest, AttachTakesTheTrackSidAndDetachSilencesTheOldTrack) {
  auto track = audio();
  auto publication = new_local_publication(track_record("TR_srv"), track, {});
  ASSERT_TRUE(publication);
  int reports = 0;
  // Only mutes are counted, so the unmutes between the steps just reset the track for the next
  // real change.
  set_publication_muted_handler(*publication, [&](TrackPublication) { ++reports; });
  // Built with a track, the publication has not yet pointed the track at itself.
  track_set_muted(track, true);
  EXPECT_EQ(reports, 0);
  track_set_muted(track, false);

  publication_attach_track(*publication, Track(track));
  // The track was never given a server record, so its unknown sid replaces the "TR_srv" the
  // publication was built with. Apply the record to the track before attaching when the sid must
  // survive.
  EXPECT_EQ(publication->sid(), kUnknownTrackSid);
  track_set_muted(track, true);
  EXPECT_EQ(reports, 1);
  track_set_muted(track, false);

  // Attaching nothing detaches. The old track must lose its handlers too: its next mute leaves the
  // count at 1 instead of reaching a publication that no longer holds it.
  publication_attach_track(*publication, std::nullopt);
  EXPECT_FALSE(local_publication_track(*publication));
  track_set_muted(track, true);
  EXPECT_EQ(reports, 1);
}

TEST_F(TrackTest, SyncStateListsOnlyPublicationsHoldingATrack) {
  rarizur::ParticipantInfo info;
  info.set_sid("PA_yo");
  info.set_identity("yo");
  auto me = new_local_participant(engine, info, EncryptionType::None);
  ASSERT_TRUE(me);
  auto voice = audio();
  auto held = new_local_publication(track_record("TR_a"), voice, {});
  auto gone = new_local_publication(track_record("TR_b"), audio(), {});
  ASSERT_TRUE(held && gone);
  // This publication keeps its place in the participant but has no track, so there is no native id
  // to pair its record with.
  publication_attach_track(*gone, std::nullopt);
  participant_add_publication(*me, *held);
  participant_add_publication(*me, *gone);
  auto list = local_tracks_for_sync_state(*me);
  // The size is asserted first because the next lines index the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, voice.native_id());
  EXPECT_EQ(list[0].second.sid(), "TR_a");
  // The participant still lists both publications; the one without a track is left out of the sync
  // state alone.
  EXPECT_EQ(local_track_publications(*me).size(), 2u);
}

TEST_F(TrackTest, TrackOfTheWrongSideStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the media library's threads are running
  auto local = new_local_publication(track_record("TR_a"), audio(), {});
  ASSERT_TRUE(local);
  // The statement runs in a child process, which must end with this text on its error output. The
  // publication in the parent process is not changed.
  EXPECT_DEATH(publication_attach_track(*local, Track(remote_audio("TR_r"))), "remote track in a local publication");
}

TEST_F(TrackTest, LocalMuteChainReachesTheRoomAndTheServer) {
  rarizur::ParticipantInfo info;
  info.set_sid("PA_yo");
  info.set_identity("yo");
  auto me = new_local_participant(engine, info, EncryptionType::Gcm);
  ASSERT_TRUE(me);
  RoomListeners listeners;
  auto events = listeners.add_listener();
  // This slot is the link between the participant and the room's listeners. It also decides
  // whether the server is told: with the slot cleared, at the end of the test, a mute sends
  // nothing.
  participant_handlers(*me).track_muted.set([&](Participant p, TrackPublication pub) {
    listeners.dispatch(event::TrackMuted{std::move(p), std::move(pub)});
  });

  auto track = audio();
  auto t = track_record("TR_srv");
  auto publication = new_local_publication(t, track, {});
  ASSERT_TRUE(publication);
  // The attach copies the track's sid into the publication, so the track has to know "TR_srv"
  // before that; the request checked below carries it.
  ASSERT_TRUE(track_update_info(track, t));
  publication_attach_track(*publication, Track(track));
  participant_add_publication(*me, *publication);

  set_publication_muted(track);
  // The request is made by a task of the engine, so it can be looked for only after the tasks have
  // run.
  engine->run_tasks();
  ASSERT_EQ(engine->sent.size(), 1u);
  EXPECT_EQ(engine->sent[0].mute().sid(), "TR_srv");
  EXPECT_TRUE(engine->sent[0].mute().muted());
  auto got = events.try_take();
  // Two checks before the double dereference: the first that something was taken from the queue,
  // the second that it holds an event.
  ASSERT_TRUE(got && *got);
  const auto* muted = std::get_if<event::TrackMuted>(&**got);
  ASSERT_NE(muted, nullptr);
  EXPECT_TRUE(muted->publication.handle().same_as(*publication));
  EXPECT_TRUE(muted->participant.handle().same_as(*me));

  // The server asks to mute: the track's change reports once, the publication again.
  track_set_muted(track, false);
  // The request and the event of the first mute are cleared away, so the counts of 2 below belong
  // to the next call alone.
  engine->sent.clear();
  while (events.size()) events.try_take();
  local_publication_mute(*publication);
  engine->run_tasks();
  EXPECT_EQ(engine->sent.size(), 2u);
  EXPECT_EQ(events.size(), 2u);

  // A failed request is logged; the handlers have already run.
  participant_handlers(*me).track_unmuted.set([](Participant, TrackPublication) {});
  LogCapture capture("room.participant");
  engine->fail_with = EngineError::connection("engine is closed");
  local_publication_unmute(*publication);
  engine->run_tasks();
  // The publication's unmute can report more than once, as the mute above did, so the line is
  // counted as at least one and not exactly one.
  EXPECT_TRUE(std::ranges::count(capture.lines(), "could not unmute track: connection error: engine is closed") >= 1);

  // Nobody listening on the participant's slot: nothing is sent.
  participant_handlers(*me).track_muted.clear();
  engine->sent.clear();
  // The track was unmuted just before, so this is a real change, and the empty list is due to the
  // cleared slot and not to a repeated state.
  track_set_muted(track, true);
  engine->run_tasks();
  EXPECT_TRUE(engine->sent.empty());
}

// The server is told a publication's mute changes in their order, however long each request
// waits for the session: quick toggles (mute, unmute, mute, unmute) end with the server
// showing the state the track is in, even when the session hands held requests on newest
// first.
TEST_F(TrackTest, QuickMuteTogglesLeaveTheServerWithTheTracksState) {
  rarizur::ParticipantInfo info;
  info.set_sid("PA_yo");
  info.set_identity("yo");
  auto me = new_local_participant(engine, info, EncryptionType::None);
  ASSERT_TRUE(me);
  // The handlers do nothing but must be there, since a mute change with an empty slot sends no
  // request.
  participant_handlers(*me).track_muted.set([](Participant, TrackPublication) {});
  participant_handlers(*me).track_unmuted.set([](Participant, TrackPublication) {});
  auto track = audio();
  const auto record = track_record("TR_srv");
  auto publication = new_local_publication(record, track, {});
  ASSERT_TRUE(publication);
  ASSERT_TRUE(track_update_info(track, record));
  publication_attach_track(*publication, Track(track));
  participant_add_publication(*me, *publication);

  // From here on requests wait in the engine's gated list until the test lets them go.
  engine->gate_requests = true;
  // Four real changes, starting from unmuted and ending unmuted, so the last request the server
  // gets must say false.
  for (bool muted : {true, false, true, false}) {
    track_set_muted(track, muted);
    engine->run_ready();
  }
  for (int round = 0; !engine->gated.empty(); ++round) {
    ASSERT_LT(round, 10) << "the reports never end";
    // The last index is the newest held request. Running the engine afterwards can bring a further
    // report to the gate, which is why the loop goes on until the list is empty, with a limit of
    // 10 rounds.
    engine->let_go(engine->gated.size() - 1);
    engine->run_ready();
  }
  ASSERT_FALSE(engine->sent.empty());
  // Only the final request is checked. How many of the states in between are sent is left open.
  EXPECT_FALSE(engine->sent.back().mute().muted()) << "the server was left showing the track muted";
  EXPECT_EQ(engine->sent.back().mute().sid(), "TR_srv");
}

// Publication before track is the only lock order: the mute chain, which runs under the
// track's handler lock, must not wait for the publication while an attach holds it and
// waits for the track.
TEST_F(TrackTest, MutingWhileAttachingDoesNotDeadlock) {
  rarizur::ParticipantInfo info;
  info.set_sid("PA_yo");
  info.set_identity("yo");
  auto me = new_local_participant(engine, info, EncryptionType::None);
  ASSERT_TRUE(me);
  // The counter is atomic because the handlers can run on the muting thread while the test's own
  // thread goes on.
  std::atomic<int> reports = 0;
  participant_handlers(*me).track_muted.set([&](Participant, TrackPublication) { ++reports; });
  participant_handlers(*me).track_unmuted.set([&](Participant, TrackPublication) { ++reports; });
  auto track = audio();
  auto publication = new_local_publication(track_record("TR_srv"), track, {});
  ASSERT_TRUE(publication);
  publication_attach_track(*publication, Track(track));
  participant_add_publication(*me, *publication);

  std::atomic<bool> stop = false;
  std::atomic<int> changes = 0;
  std::thread muter([&] {
    // The value flips on each pass, so every call is a real change that goes through the whole
    // mute chain; a repeated value would stop early and test nothing.
    for (bool m = true; !stop; m = !m, ++changes) track_set_muted(track, m);
  });
  // Both sides overlap for a good while, however the threads are scheduled.
  for (int i = 0; i < 3000 || changes < 3000; ++i) publication_attach_track(*publication, Track(track));
  stop = true;
  // Joining comes first, so no new changes arrive while the tasks run and the thread is done with
  // the locals it captured by reference.
  muter.join();
  engine->run_tasks();
  // A deadlock would show as a test that hangs. This check makes sure that the mutes did reach the
  // participant during the overlap.
  EXPECT_GT(reports.load(), 0);
}

TEST_F(TrackTest, RemoteSubscriptionWishAndTrack) {
  auto publication = new_remote_publication(track_record("TR_a"), true);
  ASSERT_TRUE(publication);
  std::vector<std::string> log;
  publication->remote()->on_subscribed.set(
      [&](RemoteTrackPublication, RemoteTrack t) { log.push_back("subscribed " + handle_of(t).sid()); });
  publication->remote()->on_unsubscribed.set(
      [&](RemoteTrackPublication, RemoteTrack t) { log.push_back("unsubscribed " + handle_of(t).sid()); });
  publication->remote()->on_subscription_update_needed.set(
      [&](RemoteTrackPublication, bool s) { log.push_back(s ? "wish on" : "wish off"); });

  remote_publication_set_track(*publication, RemoteTrack(remote_audio("TR_a")));
  ASSERT_TRUE(remote_publication_track(*publication));
  // Withdrawing the wish also drops the track, and the log shows the order: "unsubscribed" comes
  // before "wish off".
  remote_publication_set_subscribed(*publication, false);
  EXPECT_FALSE(remote_publication_track(*publication));
  // The wish is reported even when it repeats the last one, but no track is held any more, so
  // there is no second "unsubscribed".
  remote_publication_set_subscribed(*publication, false);
  // Wishing again brings no track back by itself; "subscribed" comes when a track is set.
  remote_publication_set_subscribed(*publication, true);
  EXPECT_EQ(log, (std::vector<std::string>{"subscribed TR_a", "unsubscribed TR_a", "wish off", "wish off", "wish on"}));
}

TEST_F(TrackTest, UnpublishingARemoteTrackReportsItUnsubscribedFirst) {
  rarizur::ParticipantInfo info;
  info.set_sid("PA_otro");
  info.set_identity("otro");
  *info.add_tracks() = track_record("TR_a");
  auto other = new_remote_participant(engine, info, true);
  ASSERT_TRUE(other);
  std::vector<std::string> log;
  // The slots are filled before any track is set, so the log sees the whole life of the
  // subscription.
  auto& ev = remote_participant_events(*other);
  ev.track_subscribed.set([&](RemoteParticipant, RemoteTrackPublication, RemoteTrack) { log.push_back("subscribed"); });
  ev.track_unsubscribed.set(
      [&](RemoteParticipant, RemoteTrackPublication, RemoteTrack) { log.push_back("unsubscribed"); });
  ev.track_unpublished.set([&](RemoteParticipant, RemoteTrackPublication) { log.push_back("unpublished"); });
  ASSERT_TRUE(remote_participant_update_info(*other, info));
  auto publication = get_track_publication(*other, "TR_a");
  auto track = remote_audio("TR_a");
  // Set on the publication, the track is reported through the participant's slot, which gives the
  // first log entry.
  remote_publication_set_track(*publication, RemoteTrack(track));
  // A participant record that no longer lists the track is what unpublishes it. The subscription
  // has to end first, so that listeners hear of the lost track before the publication goes.
  info.clear_tracks();
  ASSERT_TRUE(remote_participant_update_info(*other, info));
  EXPECT_EQ(log, (std::vector<std::string>{"subscribed", "unsubscribed", "unpublished"}));
  // A received audio track keeps its enabled state: switching it with a frame transformer on
  // its receiver reinstalls the transformer, which the media library refuses.
  EXPECT_TRUE(track.native_enabled());
}

TEST_F(TrackTest, DynacastTurnsLayersOfARealSender) {
  auto pc = (*runtime_)->factory().create_peer_connection({});
  ASSERT_TRUE(pc);
  auto track = video();
  TrackPublishOptions options;
  options.video_encoding = VideoEncoding{2'000'000, 30};
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::SendOnly;
  init.send_encodings = compute_video_encodings(1280, 720, options);
  ASSERT_EQ(init.send_encodings.size(), 3u);
  auto transceiver = media::peer_connection_add_transceiver(*pc, media::MediaStreamTrack(track.rtc_track()), init);
  ASSERT_TRUE(transceiver) << transceiver.error().message;

  // Low appears twice and its first entry, off, is the one that counts. Medium is absent, so layer
  // h keeps the state it had, which is on.
  const detail::LayerList qualities{{VideoQuality::Low, false}, {VideoQuality::Low, true}, {VideoQuality::High, true}};
  // Without a transceiver the call returns an error that can be read.
  auto missing = set_publishing_layers(track, qualities);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "room failure: cannot set publishing layers: no transceiver");

  video_track_set_transceiver(track, *transceiver);
  LogCapture capture("room.track");
  ASSERT_TRUE(set_publishing_layers(track, qualities));
  // Reads the encodings back from the sender at each call, so the text shows what the sender
  // really holds, such as "f+h+q-".
  auto active = [&] {
    std::string s;
    for (const auto& e : transceiver->sender().parameters().encodings) s += e.rid + (e.active ? "+" : "-");
    return s;
  };
  EXPECT_EQ(active(), "f+h+q-");
  ASSERT_TRUE(set_publishing_layers(track, qualities));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"dynacast: layers changed -> [f(High)=ON, h(Medium)=ON, q(Low)=off]",
                                      "dynacast: layers unchanged [f(High)=ON, h(Medium)=ON, q(Low)=off]"}));

  // The stored list is applied again on refresh, and forgotten with the transceiver.
  video_track_store_layers(track, {{VideoQuality::Medium, false}});
  // Storing alone changes nothing on the sender; the refresh applies the list. It names Medium
  // only, so h goes off while f and q stay as they were.
  ASSERT_TRUE(refresh_publishing_layers(track));
  EXPECT_EQ(active(), "f+h-q-");
  video_track_store_layers(track, {{VideoQuality::Medium, true}});
  // Removing the transceiver clears the stored list. Had it survived, the refresh below would turn
  // h back on.
  video_track_set_transceiver(track, std::nullopt);
  video_track_set_transceiver(track, *transceiver);
  ASSERT_TRUE(refresh_publishing_layers(track));  // nothing stored any more: nothing done
  EXPECT_EQ(active(), "f+h-q-");
  pc->close();
}

// The name is printed as it is, so an empty one leaves just "(Low)" in front of the state. The
// layers keep the order of the list.
TEST(DynacastText, EmptyRidCountsAsLow) {
  std::vector<RtpEncodingParameters> e(3);
  e[0].rid = "";
  e[1].rid = "h";
  e[2].rid = "f";
  e[2].active = false;
  EXPECT_EQ(describe_layers(e), "(Low)=ON, h(Medium)=ON, f(High)=off");
}

TEST_F(TrackTest, StatisticsNeedATransceiver) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, local_track_get_stats(LocalTrack(audio())), boost::asio::use_future);
  // With no transceiver the coroutine ends at once, so run() returns and the future is ready
  // before get() is called.
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "room failure: no transceiver found for track");
  set_jitter_buffer_minimum_delay(remote_audio("TR_a"), 0.2);  // no receiver: nothing happens
}

TEST_F(TrackTest, RemoteTrailerHandlerReportsIntoTheTracksChannel) {
  auto track = new_remote_video_track("TR_v", "pantalla", video().rtc_track());
  auto [tx, rx] = rt::make_queue<FrameTimingRecord>();
  // The channel is set before the handler here, so the handler finds it when it is put on the
  // track.
  video_track_set_frame_metadata(track, tx);
  auto handler = PacketTrailerHandler::detached(media::FrameDirection::Receive);
  set_packet_trailer_handler(track, handler);
  ASSERT_TRUE(track.rtc_track().packet_trailer_handler());
  // The handler must also reach the media-library track, not just the wrapper around it.
  EXPECT_TRUE(*track.rtc_track().packet_trailer_handler() == handler);
  handler.report(1, 77, 5);
  auto got = rx.try_take();
  ASSERT_TRUE(got && *got);
  // The second argument of report is the one that comes out as the user timestamp.
  EXPECT_EQ((*got)->user_timestamp, 77u);
}

TEST_F(TrackTest, LocalTrailerHandlerGetsTheChannelHeldWhenAttached) {
  auto track = video();
  auto sender = PacketTrailerHandler::detached(media::FrameDirection::Send);
  video_track_set_packet_trailer_handler(track, sender);  // no channel: no callback
  EXPECT_TRUE(*video_track_packet_trailer_handler(track) == sender);

  auto [tx, rx] = rt::make_queue<FrameTimingRecord>();
  // Setting a channel does not reach a handler attached earlier: the first one stays silent below,
  // and only the second, attached after this line, reports into the queue.
  video_track_set_frame_metadata(track, tx);
  auto second = PacketTrailerHandler::detached(media::FrameDirection::Send);
  video_track_set_packet_trailer_handler(track, second);
  EXPECT_TRUE(*video_track_packet_trailer_handler(track) == second);
  media::FrameMetadataRecord record;
  record.has_metadata = true;
  record.user_timestamp = 9;
  sender.keep_for_capture(1, record);
  EXPECT_EQ(rx.size(), 0u);
  second.keep_for_capture(1, record);
  auto got = rx.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->stage, 0);
  EXPECT_EQ((*got)->user_timestamp, 9u);
}

}  // namespace
}  // namespace vokari::room
