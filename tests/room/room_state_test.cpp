// The room's handling of media and state on a fake engine: remote track subscription,
// room records, speakers, quality, data, server mutes, dynacast and the close of a room
// with local tracks.

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "media/factory/native.h"
#include "media/peer/peer_connection_rtp.h"
#include "pc/media_stream.h"
#include "room/room_handlers.h"
#include "room_kit.h"

namespace vokari::room {
namespace {

using namespace testkit;
using Names = std::vector<std::string>;
using Log = ::vokari::testkit::LogCapture;

// Adds to the media room the two things these tests start from: a track as the engine would report
// it, and one participant the room already knows. Events are read in the order they arrive, so a
// test has to consume those of its setup before it can check those of the step under test.
class RoomMediaTest : public MediaRoomFixture {
 protected:
  // An incoming track as the engine reports it.
  ev::MediaTrack incoming(std::string stream_id, media::MediaStreamTrack track) {
    // Made on the first call and reused by later ones, so the 200 passes of the race test add
    // their transceivers to a single connection.
    if (!pc_) {
      auto pc = (*runtime_)->factory().create_peer_connection({});
      EXPECT_TRUE(pc);
      pc_.emplace(std::move(*pc));
    }
    // The transceiver is audio for every incoming track, and nothing here negotiates it, so it has
    // no mid. The kind that the room compares with the publication comes from the track passed in.
    media::RtpTransceiverInit init;
    init.direction = media::RtpTransceiverDirection::RecvOnly;
    auto transceiver = media::peer_connection_add_transceiver_for_media(*pc_, media::MediaType::Audio, init);
    EXPECT_TRUE(transceiver);
    // The stream id is how a track says whose it is: in "PA_a|TR_1" the part before the bar is the
    // participant's sid and the part after it the track's sid.
    return ev::MediaTrack{std::move(track), media::media_stream_from_native(webrtc::MediaStream::Create(stream_id)),
                          std::move(*transceiver)};
  }

  // A known remote participant "ana", its events read.
  void with_ana(std::vector<rarizur::TrackInfo> tracks = {}) {
    // A new participant accounts for two events and each of its tracks for one more, so ana with
    // one track means reading three. The count is taken before the vector is moved from on the
    // next line.
    const std::size_t n = 2 + tracks.size();
    send(ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE, std::move(tracks))}});
    names(n);
  }

  // Empty until a test first calls incoming(). Being a member, it stays open for the whole test
  // body while the room holds transceivers made from it.
  std::optional<media::PeerConnection> pc_;
};

// --- remote track subscription ------------------------------------------------------------

TEST_F(RoomMediaTest, ATrackAheadOfItsPublicationWaitsForIt) {
  connect();
  with_ana();
  auto native = audio().rtc_track();
  auto arriving = incoming("PA_a|TR_1", media::MediaStreamTrack(native));
  // Despite the variable's name this is the native handle, not a mid. It must be read before the
  // event is moved into send(), and serves below to prove that the room kept this very
  // transceiver.
  const auto transceiver_mid = media::NativeDoor::handle(arriving.transceiver);
  send(std::move(arriving));
  wait_for_timer();  // polling for the publication
  send(ev::ParticipantUpdate{
      {participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE, {track_info("TR_1", rarizur::AUDIO, true)})}});
  // These two events belong to the publication alone. The track is still waiting at this point, so
  // TrackSubscribed is not among them.
  EXPECT_EQ(names(2), (Names{"TrackPublished", "ParticipantsUpdated"}));
  // Fires the timer that wait_for_timer() saw armed. The attachment looks again and now finds
  // TR_1. Advancing before the timer was armed would have left nothing to wake.
  clock->advance(std::chrono::milliseconds(50));
  auto e = next();
  ASSERT_TRUE(e);
  auto* subscribed = std::get_if<event::TrackSubscribed>(&*e);
  ASSERT_TRUE(subscribed) << event_name(*e);
  const auto& track = handle_of(subscribed->track);
  // The arriving track carried only its sid, in the stream id. The name, the source and the muted
  // flag come from the publication's record, which was sent with muted set to true.
  EXPECT_EQ(track.sid(), "TR_1");
  EXPECT_EQ(track.name(), "voz");
  EXPECT_EQ(track.source(), TrackSource::Microphone);
  EXPECT_TRUE(track.muted());
  // Its media-library track stays enabled: switching a received voice reinstalls its
  // receiver's frame transformer, which the library refuses (a muted sender sends nothing).
  EXPECT_TRUE(track.native_enabled());
  ASSERT_TRUE(track.transceiver());
  EXPECT_EQ(media::NativeDoor::handle(*track.transceiver()), transceiver_mid);
  EXPECT_EQ(subscribed->participant.identity(), "ana");
  expect_nothing_more();  // no muted event for the new track

  // Leaving: unsubscribed, unpublished, gone.
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::DISCONNECTED)}});
  // The update lists no tracks, yet all that ana had is taken down from the inside out: first the
  // subscription, then the publication, then the participant. A listener can therefore still look
  // up the owner while it handles the track events.
  EXPECT_EQ(names(3), (Names{"TrackUnsubscribed", "TrackUnpublished", "ParticipantDisconnected"}));
}

// A received track whose attachment runs at the same time as its participant's removal,
// on two threads started together: however the two interleave, the removed participant
// keeps no publication, and its publication holds no track (nor, with it, a receive
// cryptor that nothing would ever take away).
TEST_F(RoomMediaTest, ATrackAttachedWhileItsParticipantIsRemovedIsNotPutBack) {
  connect();
  int attached = 0;
  // One pass shows only one interleaving, so the race is run many times. Each pass has its own
  // participant and track sid, so nothing left by an earlier pass can be found by mistake.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const std::string sid = "TR_r" + std::to_string(i);
    const auto info = participant_info("PA_r" + std::to_string(i), "r" + std::to_string(i),
                                       rarizur::ParticipantInfo::ACTIVE, {track_info(sid)});
    // The participant is built with the room's inner functions instead of an engine event, so that
    // attachment and removal can be called directly, each from its own thread.
    auto participant = detail::create_remote_participant(*room, info);
    ASSERT_TRUE(participant);
    ASSERT_TRUE(remote_participant_update_info(*participant, info));
    // Held by the test itself, because the removal takes the publication out of the participant
    // and it could not be looked up afterwards.
    auto publication = get_track_publication(*participant, sid);
    ASSERT_TRUE(publication);
    auto arriving = incoming("PA_r|" + sid, media::MediaStreamTrack(audio().rtc_track()));

    std::atomic<int> ready{0};
    // A spinning barrier: each thread adds one and loops until the count is 2. Without it the
    // thread created first would usually be done before the other began, and the two would hardly
    // ever overlap.
    const auto together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::atomic<bool> done{false};
    std::thread attacher([&] {
      // A context of its own keeps the attachment on this thread. run() returns once the coroutine
      // has no work left, so done is set only after the attachment has ended, whichever way it
      // went.
      asio::io_context io;
      auto attaching = rt::spawn(io.get_executor(),
                                 detail::add_subscribed_media_track(*participant, sid, std::move(arriving.track),
                                                                    std::move(arriving.transceiver), clock),
                                 "attach");
      together();
      io.run();
      done = true;
    });
    // Both threads use locals of this pass by reference, so both must be joined before the pass
    // ends.
    std::thread remover([&] {
      together();
      detail::remove_remote_participant(*room, *participant);
    });
    remover.join();
    // Removed before the attachment looked: it waits for the publication until its limit.
    while (!done) {
      // Stepped again and again, because the attachment may arm its timer at any moment and may
      // arm it more than once. A single large step could come too early and leave the loop waiting
      // for good. The short real sleep gives the other thread time to run.
      clock->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    attacher.join();
    EXPECT_TRUE(remote_track_publications(*participant).empty());
    EXPECT_FALSE(remote_publication_track(*publication));
    // Adds one for each pass whose publication still holds a track, so the final check tells how
    // often it happened, while the trace names the passes.
    attached += remote_publication_track(*publication).has_value();
  }
  EXPECT_EQ(attached, 0);
}

// The counterpart of the waiting test above: the wait has a limit, and reaching it gives one
// failure event and one log line, not one for each look.
TEST_F(RoomMediaTest, APublicationThatNeverComesFailsTheSubscriptionOnce) {
  Log log("room");
  connect();
  with_ana();
  send(incoming("PA_a|TR_9", media::MediaStreamTrack(audio().rtc_track())));
  wait_for_timer();
  // A single step of five seconds takes the waiting attachment past its limit. As above, the timer
  // has to be armed first.
  clock->advance(std::chrono::seconds(5));
  auto e = next();
  ASSERT_TRUE(e);
  auto* failed = std::get_if<event::TrackSubscriptionFailed>(&*e);
  ASSERT_TRUE(failed) << event_name(*e);
  EXPECT_EQ(failed->track_sid, "TR_9");
  EXPECT_EQ(failed->participant.identity(), "ana");
  expect_nothing_more();
  EXPECT_EQ(log.count("could not find published track with sid: TR_9"), 1);
}

// The publication says video and the arriving track is audio. The track is dropped with a log line
// only: there is no failure event, and the publication stays, without a track.
TEST_F(RoomMediaTest, ATrackOfTheWrongKindIsDropped) {
  Log log("room");
  connect();
  with_ana({track_info("TR_v", rarizur::VIDEO)});
  send(incoming("PA_a|TR_v", media::MediaStreamTrack(audio().rtc_track())));
  expect_nothing_more();
  EXPECT_EQ(log.count("dropping remote track TR_v: its kind is not the publication's (Video)"), 1);
  EXPECT_FALSE(get_track_publication(*room->remote_participant("ana"), "TR_v")->track());
}

// Covers the ways a stream id can fail to lead to a track: no bar, one bar too many, a participant
// sid nobody has, and a second part that is not a track sid. Each gives exactly one log line and
// no event.
TEST_F(RoomMediaTest, UnmatchedTracksAreDroppedWithTheirLine) {
  struct Case {
    std::string stream_id;
    std::string line;
  };
  const std::vector<Case> cases{
      {"sin_barra", "received track with an invalid track_id: sin_barra"},
      {"PA_a|TR_1|x", "received track with an invalid track_id: PA_a|TR_1|x"},
      {"PA_zz|TR_1", "received track from an unknown participant: PA_zz"},
      {"PA_a|XX",
       "dropping remote track due to invalid TrackSid: track_id={id}, stream_id=PA_a|XX, err=not a track sid"},
  };
  connect();
  // TR_1 really is published, so "PA_a|TR_1|x" would find a track if the extra part were merely
  // ignored. It has to be refused for its shape.
  with_ana({track_info("TR_1")});
  for (const auto& c : cases) {
    // A new capture for each case, so that a count of 1 refers to this case alone.
    Log log("room");
    media::MediaStreamTrack native(audio().rtc_track());
    std::string line = c.line;
    // The last case's line contains the native track's own id, which is known only once the track
    // exists. The 4 is the length of "{id}".
    if (auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, native.id());
    send(incoming(c.stream_id, native));
    expect_nothing_more();
    EXPECT_EQ(log.count(line), 1) << c.stream_id;
  }
}

TEST_F(RoomMediaTest, SinglePcModeResolvesTheTrackByMid) {
  Log log("room");
  // Set before connect(), so the room is in this mode before the first track arrives.
  engine->single_pc = true;
  connect();
  with_ana({track_info("TR_1")});
  // The transceiver has no mid before negotiation: the track's own id stays, without a line.
  send(incoming("PA_a|TR_1", media::MediaStreamTrack(audio().rtc_track())));
  expect_nothing_more();
  // A mid that is not there yet is an ordinary state, not a failure to resolve, so no captured
  // line may contain this text. Other lines are allowed.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("could not resolve track_id"), std::string::npos) << line;
}

// --- state updates -----------------------------------------------------------------------------

TEST_F(RoomMediaTest, RoomUpdatesReportOnlyWhatCounts) {
  // The room starts without a sid, so the checks below can see the moment one is accepted.
  join.mutable_room()->clear_sid();
  connect();
  rarizur::Room update = join.room();
  // A change in the creation time alone is stored in the record but raises no event.
  update.set_creation_time_ms(99);
  send(ev::RoomUpdate{update});
  expect_nothing_more();
  EXPECT_EQ(room->record().creation_time_ms, 99);

  update.set_metadata("nueva");
  send(ev::RoomUpdate{update});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::RoomMetadataChanged>(*e));
  EXPECT_EQ(std::get<event::RoomMetadataChanged>(*e).metadata, "nueva");
  // A metadata change is reported twice: by its own event first, then by the general one.
  EXPECT_EQ(names(1), Names{"RoomUpdated"});

  // A value that is not a room sid is ignored in both places that hold one, the record and the
  // shared value that room->sid() waits for.
  update.set_sid("XX_1");
  send(ev::RoomUpdate{update});
  expect_nothing_more();
  EXPECT_FALSE(room->record().sid);
  EXPECT_FALSE(room->shared()->sid.try_get());
  update.set_sid("RM_9");
  send(ev::RoomUpdate{update});
  // Once known, the sid is not erased by a later update that lacks it, which is why RM_9 is still
  // there below.
  update.clear_sid();
  send(ev::RoomUpdate{update});
  expect_nothing_more();
  EXPECT_EQ(room->record().sid, "RM_9");
  // The awaited sid resolves to the accepted one. Had XX_1 been taken, this would give that value
  // instead.
  EXPECT_EQ(run(room->sid()), "RM_9");
}

// Of the six entries, PA_zz and PA_e belong to nobody and PA_d is not active. That leaves b at
// 0.2, a at 0.5 and c at 0.9, which is the order expected, although the update lists them as a, b,
// c.
TEST_F(RoomMediaTest, SpeakersAreListedQuietestFirst) {
  connect();
  send(ev::ParticipantUpdate{{participant_info("PA_a", "a"), participant_info("PA_b", "b"),
                              participant_info("PA_c", "c"), participant_info("PA_d", "d")}});
  // Two events for each of the four new participants.
  names(8);
  auto speaker = [](std::string sid, float level, bool active) {
    rarizur::SpeakerInfo s;
    s.set_sid(std::move(sid));
    s.set_level(level);
    s.set_active(active);
    return s;
  };
  send(ev::SpeakersChanged{{speaker("PA_a", 0.5f, true), speaker("PA_d", 0.7f, false), speaker("PA_b", 0.2f, true),
                            speaker("PA_zz", 0.1f, true), speaker("PA_c", 0.9f, true), speaker("PA_e", 0.2f, true)}});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::ActiveSpeakersChanged>(*e));
  Names order;
  for (const auto& p : std::get<event::ActiveSpeakersChanged>(*e).speakers) order.push_back(p.handle().identity());
  EXPECT_EQ(order, (Names{"b", "a", "c"}));
  // An inactive entry is left out of the list but still updates its participant: d gets the level
  // 0.7 with speaking set to false.
  const auto d = room->remote_participant("d")->details();
  EXPECT_FALSE(d.speaking);
  EXPECT_FLOAT_EQ(d.audio_level, 0.7f);
  EXPECT_EQ(room->active_speakers().size(), 3u);

  // An empty update is not ignored. It clears the list and is reported with an empty one, so a
  // listener learns that everybody has fallen silent.
  send(ev::SpeakersChanged{{}});
  e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::ActiveSpeakersChanged>(*e));
  EXPECT_TRUE(std::get<event::ActiveSpeakersChanged>(*e).speakers.empty());
  EXPECT_TRUE(room->active_speakers().empty());
}

TEST_F(RoomMediaTest, ConnectionQualityIsMappedByName) {
  connect();
  with_ana();
  std::vector<rarizur::ConnectionQualityInfo> updates;
  // The last row is a code outside the four named ones, and it falls back to Poor. Neighbouring
  // rows differ in quality, so each update is a real change and must raise an event.
  const std::vector<std::pair<int, ConnectionQuality>> table{{rarizur::POOR, ConnectionQuality::Poor},
                                                             {rarizur::GOOD, ConnectionQuality::Good},
                                                             {rarizur::EXCELLENT, ConnectionQuality::Excellent},
                                                             {rarizur::LOST, ConnectionQuality::Lost},
                                                             {9, ConnectionQuality::Poor}};
  for (const auto& [code, quality] : table) {
    rarizur::ConnectionQualityInfo info;
    info.set_participant_sid("PA_a");
    info.set_quality(static_cast<rarizur::ConnectionQuality>(code));
    // The unknown participant stands first in the update on purpose: it has to be skipped without
    // an event and without keeping ana's entry from being handled.
    rarizur::ConnectionQualityInfo unknown;
    unknown.set_participant_sid("PA_zz");
    send(ev::ConnectionQuality{{unknown, info}});
    auto e = next();
    ASSERT_TRUE(e && std::holds_alternative<event::ConnectionQualityChanged>(*e));
    EXPECT_EQ(std::get<event::ConnectionQualityChanged>(*e).quality, quality) << code;
    EXPECT_EQ(room->remote_participant("ana")->details().connection_quality, quality);
  }
  expect_nothing_more();
}

TEST_F(RoomMediaTest, DataAndChatFromKnownAndUnknownSenders) {
  connect();
  with_ana();
  using Id = rtc_engine::ParticipantIdentity;
  // Chat from an unknown identity is dropped, whereas data from one, further down, is still
  // delivered with its participant left empty.
  send(ev::ChatMessage{Id{"nadie"}, {"m1", "hola", 1, {}, {}, {}}});
  expect_nothing_more();
  send(ev::ChatMessage{Id{"ana"}, {"m2", "hola", 1, {}, {}, {}}});
  EXPECT_EQ(names(1), Names{"ChatMessageReceived"});

  send(ev::Data{std::nullopt,
                Id{"nadie"},
                {1, 2},
                "tema",
                rtc_engine::DataPacketKind::Reliable,
                rtc_engine::EncryptionType::Gcm});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::DataReceived>(*e));
  const auto& data = std::get<event::DataReceived>(*e);
  EXPECT_FALSE(data.participant);
  // Who sent it still travels with it: the room may learn of the sender only later.
  EXPECT_EQ(data.sender_identity, "nadie");
  // The length is given explicitly: the payload is raw bytes held in a string, so the bytes 1 and
  // 2 must arrive as exactly two characters.
  EXPECT_EQ(*data.payload, std::string("\x01\x02", 2));
  EXPECT_EQ(data.topic, "tema");
  EXPECT_EQ(data.kind, DataPacketKind::Reliable);

  // Found by sid when the identity names nobody; an unencrypted first packet marks the
  // sender's data as not encrypted for good.
  send(ev::Data{rtc_engine::ParticipantSid{"PA_a"},
                std::nullopt,
                {},
                std::nullopt,
                rtc_engine::DataPacketKind::Lossy,
                rtc_engine::EncryptionType::None});
  e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::DataReceived>(*e));
  ASSERT_TRUE(std::get<event::DataReceived>(*e).participant);
  send(ev::Data{
      std::nullopt, Id{"ana"}, {}, std::nullopt, rtc_engine::DataPacketKind::Lossy, rtc_engine::EncryptionType::Gcm});
  // Reading the event first makes sure that this encrypted packet has been handled before the
  // state is checked.
  names(1);
  EXPECT_EQ(room->remote_participant("ana")->data_encryption(), DataEncryptionState::NotEncrypted);
}

TEST_F(RoomMediaTest, TranscriptionsAndTonesNameWhatTheRoomKnows) {
  connect();
  with_ana({track_info("TR_1")});
  using Id = rtc_engine::ParticipantIdentity;
  struct Case {
    std::string identity;
    std::string track_sid;
    bool participant;
    bool publication;
  };
  // The event comes in every case, and only what it can name varies. TR_2 is well formed but
  // unpublished, and "malo" is no sid at all. The last row finds the local participant, but TR_1
  // is ana's track, so no publication goes with it.
  const std::vector<Case> cases{{"ana", "TR_1", true, true},
                                {"ana", "TR_2", true, false},
                                {"ana", "malo", true, false},
                                {"nadie", "TR_1", false, false},
                                {"yo", "TR_1", true, false}};
  for (const auto& c : cases) {
    send(ev::Transcription{Id{c.identity}, c.track_sid, {{"s1", "hola", 0, 1, true, "es"}}});
    auto e = next();
    ASSERT_TRUE(e && std::holds_alternative<event::TranscriptionReceived>(*e));
    const auto& t = std::get<event::TranscriptionReceived>(*e);
    EXPECT_EQ(t.participant.has_value(), c.participant) << c.identity << " " << c.track_sid;
    EXPECT_EQ(t.publication.has_value(), c.publication) << c.identity << " " << c.track_sid;
    EXPECT_EQ(t.segments.size(), 1u);
  }

  // A tone with an identity the room does not know is dropped. One with no identity at all is
  // passed on without a participant.
  send(ev::SipDTMF{Id{"nadie"}, 1, "1"});
  expect_nothing_more();
  send(ev::SipDTMF{std::nullopt, 2, "2"});
  send(ev::SipDTMF{Id{"ana"}, 3, "3"});
  // The two accepted tones arrive in the order sent: first the one without an identity, then
  // ana's.
  for (bool named : {false, true}) {
    auto e = next();
    ASSERT_TRUE(e && std::holds_alternative<event::SipDTMFReceived>(*e));
    EXPECT_EQ(std::get<event::SipDTMFReceived>(*e).participant.has_value(), named);
  }
}

TEST_F(RoomMediaTest, DataStreamPacketsGoToTheServiceAndHeadersToTheListener) {
  std::vector<DataStreamInput> inputs;
  std::mutex inputs_lock;
  // The service may be called on another thread than the test's, so the list has a lock, taken
  // again below for reading.
  services.data_stream_input = [&](DataStreamInput input) {
    std::lock_guard l(inputs_lock);
    inputs.push_back(std::move(input));
  };
  connect();
  with_ana();
  // Three headers and one chunk are sent. All four reach the service, but the two "rz.rpc_" topics
  // are withheld from the listener, who sees only the header for "archivos".
  for (std::string topic : {"rz.rpc_request", "rz.rpc_response", "archivos"}) {
    rarizur::DataStream::Header header;
    header.set_topic(topic);
    send(ev::DataStreamHeader{header, "ana", rtc_engine::EncryptionType::Gcm});
  }
  rarizur::DataStream::Chunk chunk;
  // Set only so that the test can see it gone: the chunk reaches the service without its iv.
  chunk.set_iv("vector");
  send(ev::DataStreamChunk{chunk, "ana", rtc_engine::EncryptionType::Gcm});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::StreamHeaderReceived>(*e));
  EXPECT_EQ(std::get<event::StreamHeaderReceived>(*e).header.topic(), "archivos");
  expect_nothing_more();
  std::lock_guard l(inputs_lock);
  ASSERT_EQ(inputs.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<ev::DataStreamChunk>(inputs[3]));
  EXPECT_FALSE(std::get<ev::DataStreamChunk>(inputs[3]).chunk.has_iv());
  // Every packet from ana so far was encrypted, so the mark stands. A single plain one would turn
  // it for good.
  EXPECT_EQ(room->remote_participant("ana")->data_encryption(), DataEncryptionState::Encrypted);
}

TEST_F(RoomMediaTest, ServerMuteRequestsReachTheLocalTrack) {
  Log log("room");
  connect();
  auto track = audio();
  // The room gets a handle to the same underlying track, so the mute made by the room shows on the
  // test's own variable.
  add_local(track_info("TR_l"), LocalTrack(track));
  send(ev::TrackMuted{"TR_l", true});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::TrackMuted>(*e)) << (e ? event_name(*e) : "end");
  EXPECT_TRUE(track.muted());
  // A muted local track is disabled at the native level too, unlike a muted received one, which
  // stays enabled.
  EXPECT_FALSE(track.native_enabled());
  send(ev::TrackMuted{"TR_l", false});
  EXPECT_EQ(names(1), Names{"TrackUnmuted"});
  // A malformed sid and a well-formed one that names no track each leave only their own log line,
  // with no event.
  send(ev::TrackMuted{"malo", true});
  send(ev::TrackMuted{"TR_otro", true});
  expect_nothing_more();
  EXPECT_EQ(log.count("Invalid track sid in mute request: malo"), 1);
  EXPECT_EQ(log.count("Track not found in mute request: TR_otro"), 1);
  engine->run_tasks();  // the server is told of both changes
  // One message for the mute and one for the unmute, in that order. The two refused requests send
  // nothing.
  ASSERT_EQ(engine->sent.size(), 2u);
  EXPECT_TRUE(engine->sent[0].mute().muted());
  EXPECT_FALSE(engine->sent[1].mute().muted());

  send(ev::LocalTrackSubscribed{"TR_l"});
  e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::LocalTrackSubscribed>(*e));
  EXPECT_TRUE(handle_of(std::get<event::LocalTrackSubscribed>(*e).track).same_as(track));
}

// Sends the two forms a quality update can take, per codec and as a flat list, and checks the
// layers stored on the track afterwards.
TEST_F(RoomMediaTest, DynacastMergesTheStoredQualities) {
  Log log("room");
  RoomOptions options;
  options.dynacast = true;
  connect(options);
  auto track = video();
  add_local(track_info("TR_v", rarizur::VIDEO), LocalTrack(track));
  auto quality = [](rarizur::VideoQuality q, bool on) {
    rarizur::SubscribedQuality s;
    s.set_quality(q);
    s.set_enabled(on);
    return s;
  };
  rarizur::SubscribedQualityUpdate update;
  update.set_track_sid("TR_v");
  auto& codec = *update.add_subscribed_codecs();
  // The track's codec is vp8 and the update names only h264, so the first entry is used instead
  // and the log says so.
  codec.set_codec("h264");
  *codec.add_qualities() = quality(rarizur::LOW, true);
  send(ev::SubscribedQualityUpdate{update});
  expect_nothing_more();
  EXPECT_EQ(log.count("dynacast: codec 'vp8' not found in subscribed_codecs, falling back to first"), 1);

  // The flat form names no codec and carries its qualities at the top level of the message.
  rarizur::SubscribedQualityUpdate legacy;
  legacy.set_track_sid("TR_v");
  *legacy.add_subscribed_qualities() = quality(rarizur::LOW, false);
  *legacy.add_subscribed_qualities() = quality(rarizur::HIGH, true);
  send(ev::SubscribedQualityUpdate{legacy});
  expect_nothing_more();
  // Low was turned on by the first update and off by the second, and the later value stands. High
  // comes from the second, and Medium, named by neither, has no entry. The layers are read under
  // the lock that guards them.
  std::lock_guard l(track.local()->last_layers_lock);
  ASSERT_TRUE(track.local()->last_layers);
  EXPECT_EQ(*track.local()->last_layers, (detail::LayerList{{VideoQuality::Low, false}, {VideoQuality::High, true}}));
}

// --- closing with local tracks -------------------------------------------------------------

TEST_F(RoomMediaTest, CloseUnpublishesTheLocalTracksFirst) {
  // Fires the event only when the publication was really removed, so asking twice for the same sid
  // would report it once.
  services.unpublish_track = [](LocalParticipant p, std::string sid) -> asio::awaitable<void> {
    if (auto removed = participant_remove_publication(p, sid))
      fire(p.local()->local_track_unpublished, p, *removed->local());
    co_return;
  };
  connect();
  add_local(track_info("TR_1"), LocalTrack(audio()));
  add_local(track_info("TR_2", rarizur::VIDEO), LocalTrack(video()));
  ASSERT_TRUE(close());
  // Both tracks are gone before the connection state changes, so a listener hears of them while
  // the room is still connected. The final "<end>" shows that the event stream closes after
  // Disconnected.
  EXPECT_EQ(names(5), (Names{"LocalTrackUnpublished", "LocalTrackUnpublished", "ConnectionStateChanged", "Disconnected",
                             "<end>"}));
  EXPECT_TRUE(local_track_publications(room->local_participant()).empty());
}

}  // namespace
}  // namespace vokari::room
