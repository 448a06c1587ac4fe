// Publishing on the real engine against the Go test media server: what the server records
// of each track announcement, its silence, the same track announced twice, unpublishing,
// republishing after a restart, and what the server learns after a resume.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "room/data.h"
#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/publish.h"
#include "room/room.h"
#include "tests/room/engine_room_kit.h"
#include "tests/support/tone.h"
#include "utils/async/spawn.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using ::vokari::testkit::random_hex;
using ::vokari::testkit::TonePusher;

constexpr double kToneHz = 440;

// A parse failure is recorded without stopping the test, so the caller goes on with whatever was
// read. Its later comparison will most likely fail too, and the text printed here is then the one
// to look at.
rarizur::SignalRequest parse_request(const std::string& json) {
  rarizur::SignalRequest request;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &request).ok()) << json;
  return request;
}

// Fills a request from protobuf text format, so a test can write the message it expects as a
// literal. A mistake in the literal shows up as a failure that prints the text.
rarizur::AddTrackRequest add_track_text(const std::string& text) {
  rarizur::AddTrackRequest request;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &request)) << text;
  return request;
}

// The codecs of the section `mid` of `sdp`, in payload order: (rtpmap name, fmtp line).
std::vector<std::pair<std::string, std::string>> section_codecs(const std::string& sdp, const std::string& mid) {
  // The text is first cut into media sections. An "m=" line opens a section, and the session lines
  // before the first one are dropped because there is no section yet to hold them.
  std::vector<std::vector<std::string>> sections;
  for (std::size_t at = 0; at < sdp.size();) {
    std::size_t end = sdp.find("\r\n", at);
    // A last line without a line ending runs to the end of the text. The step of two then puts the
    // position past the size, which ends the loop.
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    at = end + 2;
    if (line.starts_with("m=")) sections.emplace_back();
    if (!sections.empty()) sections.back().push_back(std::move(line));
  }
  for (const auto& section : sections) {
    // The whole line is compared, not its start, so asking for mid "1" does not pick the section
    // of mid "10".
    if (std::ranges::find(section, "a=mid:" + mid) == section.end()) continue;
    // Three words are read off "m=video 9 UDP/TLS/RTP/SAVPF 96 97", which leaves the payload types
    // 96 and 97 for the loop below. Their order is the order of preference, so it is kept in the
    // result.
    std::istringstream m_line(section[0]);
    std::string media, port, proto, pt;
    m_line >> media >> port >> proto;
    std::vector<std::pair<std::string, std::string>> codecs;
    while (m_line >> pt) {
      std::string name, fmtp;
      for (const auto& line : section) {
        // The space closing the prefix keeps payload type 9 from matching "a=rtpmap:96 ". In
        // "a=rtpmap:96 VP8/90000" the space is at 11 and the slash at 15, so 15 - 11 - 1 = 3
        // characters are taken: "VP8".
        if (line.starts_with("a=rtpmap:" + pt + " "))
          name = line.substr(line.find(' ') + 1, line.find('/') - line.find(' ') - 1);
        if (line.starts_with("a=fmtp:" + pt + " ")) fmtp = line.substr(line.find(' ') + 1);
      }
      // A codec is kept even when its section has no format line. Its second string is then empty.
      codecs.emplace_back(name, fmtp);
    }
    return codecs;
  }
  // No section has this mid. Callers read an empty result as "not in this offer yet" and look
  // again at a later one.
  return {};
}

// The key's characters are used as the raw bytes of the shared key, with the default provider
// options.
KeyProvider provider_with(std::string_view key) {
  const Bytes bytes(key.begin(), key.end());
  return media::key_provider_with_shared_key(media::default_key_provider_options(), bytes);
}

// Polls `done` until it holds or `limit` passes (only a fault takes it: the media server
// and the rooms were seen taking seconds for what is quick on a quiet machine).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep, and
  // it means the condition is tested at least once even with a limit of zero.
  return done();
}

// Each test works in a room of its own on the media server. The helpers come in two kinds: some
// act as a client through the room's functions, and others ask the server what it recorded. The
// tests compare the two sides.
class RoomPublishE2e : public EngineRoomTest {
 protected:
  // What a connect yields, along with the identity it used. The server files its records under
  // that identity, so every question to it needs this string.
  struct Joined {
    Room room;
    RoomEventReceiver events;
    std::string identity;
  };

  // Connects a new participant to this test's room, with encryption when options for it are given.
  // It throws on failure because a fatal gtest assertion cannot be used in a function that returns
  // a value.
  Joined join(std::optional<E2eeOptions> e2ee = std::nullopt) {
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    options.e2ee = std::move(e2ee);
    rtc_engine::SessionEnvironment env;
    // The media server's own certificate authority is added here, so that the signalling
    // connection can verify the server.
    env.signal.extra_ca_pem = {server.ca_pem()};
    // The dependencies are built while the options are still whole, since the connect call below
    // moves them away.
    auto deps = engine_room_deps(options, std::move(env));
    // The identity has to differ for each join. A second join under the same one would replace the
    // first participant instead of adding another.
    const std::string identity = random_hex(64);
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return Joined{made->first, std::move(made->second), identity};
  }

  // Returns the error instead of throwing, because several tests expect a refusal and check its
  // text. The publish runs on the room's own clock. Tests that need to move the timeout call
  // publish_track directly with a manual clock.
  std::expected<LocalTrackPublication, RoomError> publish(Joined& who, const LocalTrack& track,
                                                          TrackPublishOptions options = {}) {
    return block(
        publish_track(who.room.local_participant(), track, std::move(options), std::nullopt, *who.room->clock));
  }

  // Whether the server now keeps back (or again sends) its answers to `who`'s announcements.
  bool withhold_answers(const Joined& who, bool enabled) {
    // A reply without "ok" counts as false, so asserting on the result also catches a server that
    // did not take the switch.
    return server.post("/withhold_track_published", {{"identity", who.identity}, {"enabled", enabled}})
        .value("ok", false);
  }

  // The track announcements `who` sent, oldest first.
  std::vector<rarizur::AddTrackRequest> announced(const Joined& who) {
    // The list is built from what reached the server, not from what the client tried to send. A
    // publish refused locally therefore leaves its size unchanged, which the tests use as proof
    // that nothing went out.
    std::vector<rarizur::AddTrackRequest> out;
    for (const auto& json : server.requests(who.identity, "add_track")) out.push_back(parse_request(json).add_track());
    return out;
  }

  // The sid the server gave the track `cid` of `who`, empty when it lists none.
  std::string server_sid(const Joined& who, const std::string& cid) {
    // Searches the server's rooms for the participant, then for the track. Missing keys read as
    // empty lists or strings, so a state without tracks gives the empty result and not an
    // exception. Identities are random, so searching across rooms does not confuse two
    // participants.
    for (const auto& room : server.get("/state").value("rooms", nlohmann::json::array()))
      for (const auto& p : room.value("participants", nlohmann::json::array()))
        if (p.value("identity", "") == who.identity)
          for (const auto& t : p.value("tracks", nlohmann::json::array()))
            if (t.value("cid", "") == cid) return t.value("sid", "");
    return "";
  }

  // The random part keeps a room from being shared with another test or run on the same server.
  std::string room_name = "publica-" + random_hex(8);
};

// Works through a table of tracks and options. Each row is published for real, then the one new
// request the server recorded is compared with the expected message in full. Both participants
// stay in the same room, one encrypted and one not.
TEST_F(RoomPublishE2e, TheServerRecordsEachAnnouncementAsTheOptionsAndTheRoomAsk) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto cifrada = join(E2eeOptions{provider_with("clave-de-la-sala"), 1});

  NativeAudioSource microphone({}, 48000, 1, 0);
  NativeVideoSource screen({1280, 720}, true), camera({1920, 1080}, false), svc({1280, 720}, false),
      small({400, 300}, false);
  auto voz = create_local_audio_track("voz", microphone);
  // Muting comes before the publish so that the announcement itself must say the track is muted.
  // The encrypted participant's "voz" is a separate track that is not muted, and its expected text
  // has no such field.
  track_set_muted(Track(voz), true);

  // The bitrate is given only for the audio rows. It is not part of the request, so it is checked
  // on the sender afterwards.
  struct Case {
    Joined* who;
    LocalTrack track;
    TrackPublishOptions options;
    std::string expected;  // the request without its cids, which are the track's own
    std::optional<std::int64_t> audio_bitrate;
  };
  // Starts from default options and changes only what a row names, so each row also pins the
  // defaults it leaves alone. The first row sets just the source and still expects a bitrate of
  // 48,000.
  auto with = [](auto set) {
    TrackPublishOptions o;
    set(o);
    return o;
  };
  // The comparison is exact, so a field missing from an expected text must also be unset in what
  // was sent. Adding a field to the announcement means updating these texts.
  const std::vector<Case> cases = {
      {&ana, voz, with([](auto& o) { o.source = TrackSource::Microphone; }),
       R"(name: "voz" type: AUDIO muted: true source: MICROPHONE)", 48'000},
      {&ana, create_local_audio_track("sistema", microphone), with([](auto& o) {
         // The options say what to use and the request says what to disable, so turning dtx and
         // red off must come out as disable_dtx and disable_red being true.
         o.source = TrackSource::ScreenShareAudio;
         o.dtx = false;
         o.red = false;
         o.preconnect_buffer = true;
         o.stream = "pantalla";
         // This replaces the default audio bitrate, and the sender must end up with 64,000 instead
         // of 48,000.
         o.audio_encoding = 64'000;
       }),
       R"(name: "sistema" type: AUDIO source: SCREEN_SHARE_AUDIO disable_dtx: true disable_red: true stereo: true
          stream: "pantalla" audio_features: [TF_PRECONNECT_BUFFER, TF_STEREO])",
       64'000},
      // Encrypted rooms never ask for redundant audio.
      {&cifrada, create_local_audio_track("voz", microphone), with([](auto& o) { o.source = TrackSource::Microphone; }),
       R"(name: "voz" type: AUDIO source: MICROPHONE disable_red: true encryption: GCM)", 48'000},
      // One encoding: no simulcast codec.
      {&ana, create_local_video_track("pantalla", screen), with([](auto& o) {
         // With a single encoding, the one layer is announced as LOW although it has the full
         // 1280x720 size. The quality names a position among the layers, not a resolution.
         o.source = TrackSource::ScreenShare;
         o.simulcast = false;
         // Each of the three flags must appear as its own entry in packet_trailer_features, in the
         // order of the expected text.
         o.trailer_user_timestamp = o.trailer_frame_id = o.trailer_user_data = true;
       }),
       R"(name: "pantalla" type: VIDEO width: 1280 height: 720 source: SCREEN_SHARE
          layers { quality: LOW width: 1280 height: 720 bitrate: 1500000 }
          packet_trailer_features: [PTF_USER_TIMESTAMP, PTF_FRAME_ID, PTF_USER_DATA])",
       std::nullopt},
      {&ana, create_local_video_track("camara", camera), with([](auto& o) { o.source = TrackSource::Camera; }),
       R"(name: "camara" type: VIDEO width: 1920 height: 1080 source: CAMERA
          layers { quality: HIGH width: 1920 height: 1080 bitrate: 5000000 }
          layers { quality: MEDIUM width: 640 height: 360 bitrate: 450000 }
          layers { quality: LOW width: 320 height: 180 bitrate: 160000 }
          simulcast_codecs { codec: "vp8" })",
       std::nullopt},
      // Simulcast asked for, but the track is too small for a second encoding.
      {&ana, create_local_video_track("pequena", small), with([](auto& o) { o.source = TrackSource::Camera; }),
       R"(name: "pequena" type: VIDEO width: 400 height: 300 source: CAMERA
          layers { quality: LOW width: 400 height: 300 bitrate: 225000 })",
       std::nullopt},
      // One encoding with three spatial layers.
      {&ana, create_local_video_track("capas", svc), with([](auto& o) {
         // L3T3 gives three spatial layers, each half the width and height of the next: 1280x720,
         // 640x360 and 320x180. The 3,000,000 asked for is announced as an equal third for each,
         // 1,000,000.
         o.source = TrackSource::Camera;
         o.video_codec = VideoCodec::Vp9;
         o.scalability_mode = "L3T3";
         o.video_encoding = VideoEncoding{3'000'000, 30};
       }),
       R"(name: "capas" type: VIDEO width: 1280 height: 720 source: CAMERA
          layers { quality: LOW width: 320 height: 180 bitrate: 1000000 }
          layers { quality: MEDIUM width: 640 height: 360 bitrate: 1000000 }
          layers { quality: HIGH width: 1280 height: 720 bitrate: 1000000 }
          simulcast_codecs { codec: "vp9" })",
       std::nullopt},
  };

  for (const auto& c : cases) {
    const TrackHandle& handle = handle_of(c.track);
    SCOPED_TRACE(handle.name());
    // Counted before the publish, because one participant serves several rows. Ana's second row
    // starts at 1 and must end at exactly 2, so a request sent twice fails as surely as one never
    // sent.
    const std::size_t before = announced(*c.who).size();
    auto published = publish(*c.who, c.track, c.options);
    ASSERT_TRUE(published) << to_string(published.error());

    auto requests = announced(*c.who);
    ASSERT_EQ(requests.size(), before + 1);
    const rarizur::AddTrackRequest& sent = requests.back();
    rarizur::AddTrackRequest expected = add_track_text(c.expected);
    // The track's native id exists only once the track has been created, so it cannot stand in the
    // table and is filled in here.
    expected.set_cid(handle.native_id());
    // Rows without a simulcast codec skip this loop. For the others, the codec must repeat the
    // track's id and the same layers as the request itself.
    for (auto& codec : *expected.mutable_simulcast_codecs()) {
      codec.set_cid(handle.native_id());
      *codec.mutable_layers() = expected.layers();  // a copy of the request's own
    }
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(expected, sent))
        << "sent:\n"
        << sent.DebugString() << "expected:\n"
        << expected.DebugString();

    // The publication carries the sid the server gave the track.
    EXPECT_TRUE(published->sid().starts_with("TR_")) << published->sid();
    // The server is asked for the sid by the track's cid, so this also proves that the answer was
    // matched to the right track.
    EXPECT_EQ(published->sid(), server_sid(*c.who, handle.native_id()));
    if (c.audio_bitrate) {
      // The bitrate is read back from the RTP sender, which shows that the option reached the
      // media engine. Exactly one encoding is expected for audio.
      auto transceiver = handle.transceiver();
      ASSERT_TRUE(transceiver);
      auto encodings = transceiver->sender().parameters().encodings;
      ASSERT_EQ(encodings.size(), 1u);
      EXPECT_EQ(encodings[0].max_bitrate, c.audio_bitrate);
    }
  }
  for (auto* joined : {&ana, &cifrada}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomPublishE2e, AWithheldAnswerTimesOutAndTheSameTrackIsRefusedOnlyWhileItWaitsOrIsPublished) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  ASSERT_TRUE(withhold_answers(ana, true));
  NativeAudioSource microphone({}, 48000, 1, 0);
  auto voz = create_local_audio_track("voz", microphone);
  // Time stands still for these publishes unless the test moves it, so the timeout comes exactly
  // when asked and not while the machine is slow.
  rt::ManualClock clock;
  // Starts the publish as a task of its own, whose handle can be joined or aborted while it waits.
  // The same track is used every time, which is what makes the repeats meaningful.
  auto start = [&] {
    return rt::spawn(pool_.get_executor(),
                     publish_track(ana.room.local_participant(), voz, TrackPublishOptions{}, std::nullopt, clock));
  };
  // The result has two levels. The outer one says whether the task ran to its end or was
  // cancelled, and the inner one is the outcome of the publish.
  auto joined = [&](auto& handle) { return block(handle.join(), 20s); };
  // Both halves matter. The server must have the announcement and the timeout must be armed, or
  // else moving the clock too early would miss the timer. Exactly one pending timer also shows
  // that an aborted publish took its own away.
  auto waiting = [&](std::size_t announcements) {
    return eventually([&] { return clock.pending_timers() == 1 && announced(ana).size() == announcements; });
  };

  // The first waits for the server; the same track meanwhile is refused at once, unsent.
  auto first = start();
  ASSERT_TRUE(waiting(1));
  auto twice = publish(ana, voz);
  ASSERT_FALSE(twice);
  // This text belongs to a track whose answer is still awaited. The refusal of a track already
  // published reads differently further down, so the two checks can be told apart.
  EXPECT_EQ(to_string(twice.error()), "engine: internal error: track already published");
  EXPECT_EQ(announced(ana).size(), 1u);

  // Stopping one millisecond short and then adding it pins the limit on both sides: the timer is
  // still pending just before kPublishTimeout and fires on reaching it.
  clock.advance(kPublishTimeout - 1ms);
  EXPECT_EQ(clock.pending_timers(), 1u);  // not due yet
  clock.advance(1ms);
  auto timed_out = joined(first);
  ASSERT_TRUE(timed_out);
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(to_string(timed_out->error()),
            "engine: internal error: track publication timed out, no response received from the server");
  // A publish that timed out must leave no publication behind, or the next attempt would be
  // refused.
  EXPECT_TRUE(local_track_publications(ana.room.local_participant()).empty());

  // The track may be announced again; this time its waiting task is aborted. That leaves
  // nobody waiting for the answer, so the track may be announced once more.
  auto second = start();
  ASSERT_TRUE(waiting(2));
  second.abort();
  auto aborted = joined(second);
  ASSERT_FALSE(aborted);
  // An aborted task reports cancellation through the join and has no publish result at all, unlike
  // the timeout above, which ended normally with an error.
  EXPECT_EQ(aborted.error().kind, rt::JoinError::Kind::Cancelled);
  auto third = start();
  ASSERT_TRUE(waiting(3));

  // The third attempt only had to reach the server. It is ended here so that no wait is left over
  // when the answers are switched back on.
  third.abort();
  (void)joined(third);
  // Answered (the server answers a track only at its first announcement, so another one):
  // published, and from then on refused as published, unsent.
  ASSERT_TRUE(withhold_answers(ana, false));
  auto other = create_local_audio_track("otra", microphone);
  ASSERT_TRUE(publish(ana, other));
  auto again = publish(ana, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "this track or a track of the same source is already published");
  // The two refused publishes are missing from this count, which proves that they were turned away
  // before anything was sent.
  EXPECT_EQ(announced(ana).size(), 4u);  // three of "voz", one of "otra"
  EXPECT_EQ(local_track_publications(ana.room.local_participant()).size(), 1u);

  EXPECT_TRUE(block(room_close(ana.room)));
}

// Closing the room has to end a publish that still waits for its answer. The wait sits on a clock
// that stands still, so a close that did not reach it would leave the join below to run into its
// limit.
TEST_F(RoomPublishE2e, APublishStillWaitingWhenTheRoomClosesEndsCancelledAtOnce) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  ASSERT_TRUE(withhold_answers(ana, true));
  NativeAudioSource microphone({}, 48000, 1, 0);
  auto voz = create_local_audio_track("voz", microphone);
  rt::ManualClock clock;  // never moved: only the close can end the wait
  auto waiting = rt::spawn(pool_.get_executor(), publish_track(ana.room.local_participant(), voz, TrackPublishOptions{},
                                                               std::nullopt, clock));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && announced(ana).size() == 1; }));

  EXPECT_TRUE(block(room_close(ana.room)));
  auto ended = block(waiting.join(), 20s);
  ASSERT_TRUE(ended);
  // The task ends by itself with an error. It is not aborted, so the outer result holds and only
  // the inner one fails.
  ASSERT_FALSE(*ended);
  EXPECT_EQ(to_string(ended->error()), "engine: internal error: track publication cancelled");
  EXPECT_TRUE(local_track_publications(ana.room.local_participant()).empty());
}

// Follows one audio track from flowing to gone, on both sides: the local state is cleared at once,
// while the server and the other participant learn of it through the renegotiation and have to be
// waited for.
TEST_F(RoomPublishE2e, UnpublishingStopsTheRtpAndTellsTheServerThroughTheNextOffer) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  NativeAudioSource source({}, 48000, 1, 0);
  TonePusher tone(source, kToneHz);
  auto voz = create_local_audio_track("voz", source);
  auto published = publish(ana, voz);
  ASSERT_TRUE(published) << to_string(published.error());
  // Once Beto is subscribed the track has gone the whole way through the server, so what follows
  // removes a working track and not one still being set up.
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(beto.events));
  const std::string sid = published->sid();
  const std::string cid = handle_of(voz).native_id();

  // The server reads the tone's RTP while it is published.
  auto forwarded = [&]() -> std::int64_t {
    for (const auto& room : server.get("/state").value("rooms", nlohmann::json::array()))
      for (const auto& p : room.value("participants", nlohmann::json::array()))
        for (const auto& t : p.value("tracks", nlohmann::json::array()))
          if (t.value("sid", "") == sid) return t.value("packets", std::int64_t{0});
    // Not listed under any participant. The value lies below any real count, so it cannot be taken
    // for a track that has sent nothing yet.
    return -1;
  };
  const std::int64_t early = forwarded();
  // Growth is measured from a first reading and not from zero. At some fifty packets a second,
  // passing 20 more takes under half a second.
  ASSERT_TRUE(eventually([&] { return forwarded() > early + 20; }));

  auto removed = unpublish_track(ana.room.local_participant(), sid);
  ASSERT_TRUE(removed) << to_string(removed.error());
  EXPECT_EQ(removed->sid(), sid);
  // The publication handed back keeps its sid but no longer holds the track, and the track has
  // lost its transceiver. Both hold as soon as the call returns, with no wait for the server.
  EXPECT_FALSE(local_publication_track(*removed));
  EXPECT_FALSE(handle_of(voz).transceiver());
  EXPECT_TRUE(wait_for<event::LocalTrackUnpublished>(
      ana.events, [&](const event::LocalTrackUnpublished& e) { return e.publication.sid() == sid; }));

  // The renegotiation no longer sends the track: the server retires it and the others hear.
  auto retired_packets = [&]() -> std::optional<std::int64_t> {
    for (const auto& t : server.retired_tracks())
      if (t.value("sid", "") == sid) return t.value("packets", std::int64_t{0});
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return retired_packets().has_value(); }));
  EXPECT_TRUE(wait_for<event::TrackUnpublished>(
      beto.events, [&](const event::TrackUnpublished& e) { return e.publication.sid() == sid; }));
  EXPECT_EQ(server.retired_tracks().back().value("cid", ""), cid);

  // Its counter comes to stand still while the tone goes on (before, it grew by some fifty
  // a second). Real time is the subject: a whole second of the tone's pace without a packet,
  // however late those still in flight arrive; a track still sent never gives one.
  std::optional<std::int64_t> seen = retired_packets();
  auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    // Any change restarts the second. If the count goes from 130 to 131 after 0.9 s of quiet,
    // another full second without a packet is needed from that moment.
    if (const auto now = retired_packets(); now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - moved >= 1s;
  })) << "the retired track's counter never stood still for a second; last "
      << seen.value_or(-1);

  // The sid is forgotten after the first removal, so a repeat is an error and not a silent
  // success.
  auto again = unpublish_track(ana.room.local_participant(), sid);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "room failure: track not found");

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

// Sets the local permission state directly, sends it, and compares the message the server
// recorded. The two rows cover the open case and a list that mixes all tracks with named ones.
TEST_F(RoomPublishE2e, TrackPermissionsReachTheServerAsTheParticipantHoldsThem) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto me = ana.room.local_participant();
  struct Case {
    bool all_participants;
    std::vector<detail::TrackPermissionEntry> permissions;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, {}, "all_participants: true"},
      {false,
       {{"beto", true, {}}, {"carla", false, {"TR_uno", "TR_dos"}}},
       R"(track_permissions { participant_identity: "beto" all_tracks: true }
          track_permissions { participant_identity: "carla" track_sids: ["TR_uno", "TR_dos"] })"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expected);
    {
      // The flag and the list each have a lock of their own. Each is held only for its assignment
      // and released before the send below.
      std::lock_guard l(me.local()->all_participants_lock);
      me.local()->all_participants_allowed = c.all_participants;
    }
    {
      std::lock_guard l(me.local()->permissions_lock);
      me.local()->track_permissions = c.permissions;
    }
    ASSERT_TRUE(block(send_track_permissions(me)));
    // The send may return before the server has recorded it. Waiting for i + 1 requests, 1 for the
    // first row and 2 for the second, makes sure the last one read below belongs to this row.
    ASSERT_TRUE(eventually([&] { return server.requests(ana.identity, "subscription_permission").size() == i + 1; }));
    rarizur::SubscriptionPermission expected;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected));
    const auto sent = parse_request(server.requests(ana.identity, "subscription_permission").back());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sent.subscription_permission(), expected))
        << sent.DebugString();
  }
  EXPECT_TRUE(block(room_close(ana.room)));
}

// Publishes two tracks, has the server force a reconnect, and collects what each track reports
// until Reconnected. The order is checked within a track but not between the two, since it is
// gathered by name.
TEST_F(RoomPublishE2e, AFullRestartRepublishesEachTrackUnderANewSidAndNamesTheOldOne) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  NativeAudioSource source({}, 48000, 1, 0);
  TonePusher tone(source, kToneHz);
  NativeVideoSource screen({1280, 720}, true);
  const std::map<std::string, LocalTrack> tracks = {{"voz", create_local_audio_track("voz", source)},
                                                    {"pantalla", create_local_video_track("pantalla", screen)}};
  std::map<std::string, std::string> old_sids;
  for (const auto& [name, track] : tracks) {
    TrackPublishOptions options;
    options.source = name == "voz" ? TrackSource::Microphone : TrackSource::ScreenShare;
    options.simulcast = false;
    auto published = publish(ana, track, options);
    ASSERT_TRUE(published) << to_string(published.error());
    old_sids[name] = published->sid();
    // Takes the event of this first publish off the queue. Left there, it would show up as an
    // extra "published" entry in the trace below.
    ASSERT_TRUE(wait_for<event::LocalTrackPublished>(ana.events));
  }

  server.post("/leave", {{"identity", ana.identity}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  // What each track went through up to Reconnected, as "unpublished SID", "published SID"
  // and "republished OLD -> NEW".
  std::map<std::string, std::vector<std::string>> seen;
  bool reconnected = false;
  // The queue is polled instead of waited on, so the deadline still holds if no further event
  // comes.
  for (auto end = std::chrono::steady_clock::now() + 30s; !reconnected && std::chrono::steady_clock::now() < end;) {
    auto next = ana.events.try_take();
    if (!next) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Something was taken from the queue, but it must also hold an event. An empty item fails the
    // test here, before it is dereferenced below.
    ASSERT_TRUE(*next);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::LocalTrackUnpublished>)
            seen[e.publication.name()].push_back("unpublished " + e.publication.sid());
          else if constexpr (std::is_same_v<E, event::LocalTrackPublished>)
            seen[e.publication.name()].push_back("published " + e.publication.sid());
          else if constexpr (std::is_same_v<E, event::LocalTrackRepublished>)
            seen[handle_of(e.track).name()].push_back("republished " + e.previous_sid + " -> " + e.publication.sid());
          else if constexpr (std::is_same_v<E, event::Reconnected>)
            reconnected = true;
        },
        **next);
  }
  ASSERT_TRUE(reconnected);
  // An entry exists only for a track that reported something, so equal sizes mean that no track
  // was skipped and none with another name appeared.
  ASSERT_EQ(seen.size(), tracks.size());
  for (const auto& [name, track] : tracks) {
    SCOPED_TRACE(name);
    const std::string cid = handle_of(track).native_id();
    // The new sid is the one the server gave the track on the new session.
    const std::string new_sid = server_sid(ana, cid);
    EXPECT_TRUE(new_sid.starts_with("TR_"));
    EXPECT_NE(new_sid, old_sids[name]);
    // Collection stopped at Reconnected, so this also requires that each track had been
    // republished before the room reported itself reconnected.
    EXPECT_EQ(seen[name], (std::vector<std::string>{"unpublished " + old_sids[name], "published " + new_sid,
                                                    "republished " + old_sids[name] + " -> " + new_sid}));
    EXPECT_TRUE(handle_of(track).transceiver());
  }
  EXPECT_EQ(local_track_publications(ana.room.local_participant()).size(), tracks.size());
  // Two tracks announced once at first and once after the restart make four. A higher number would
  // mean that a track was announced twice.
  EXPECT_EQ(announced(ana).size(), 2 * tracks.size());

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

// Gives Beto some state of each kind, builds the sync message he should send from it, cuts his
// connection, and compares that with the server's records. The state must be complete and at rest
// before the cut, or the expected message would be out of date.
TEST_F(RoomPublishE2e, AfterAResumeTheServerLearnsWhatTheClientHolds) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  NativeAudioSource ana_source({}, 48000, 1, 0), beto_source({}, 48000, 1, 0);
  TonePusher ana_tone(ana_source, kToneHz), beto_tone(beto_source, kToneHz);
  auto ana_voz = publish(ana, create_local_audio_track("voz", ana_source));
  ASSERT_TRUE(ana_voz);
  // The track is kept in a variable of its own because its cid is needed later for the expected
  // message.
  auto beto_voz_track = create_local_audio_track("voz", beto_source);
  auto beto_voz = publish(beto, beto_voz_track);
  ASSERT_TRUE(beto_voz);
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(beto.events));
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(ana.events));

  // Beto no longer wants Ana's track, has read two reliable packets of hers, and lets only
  // her subscribe to his.
  auto ana_there = beto.room.remote_participant(ana.identity);
  ASSERT_TRUE(ana_there);
  remote_publication_set_subscribed(remote_track_publications(*ana_there).at(ana_voz->sid()), false);
  for (const char* text : {"uno", "dos"}) {
    UserDataPacket data;
    // Both texts have three letters, so this copies them without the closing zero.
    data.payload.assign(text, text + 3);
    data.reliable = true;
    ASSERT_TRUE(block(publish_data(ana.room.local_participant(), data)));
  }
  auto beto_session = beto.room->engine->session_now();
  // Waits for a first entry to exist, since the next check reads index 0. That check then waits
  // for the sequence number 2, reached when both packets have arrived.
  ASSERT_TRUE(eventually([&] { return !beto_session->reliable_receive_states().empty(); }));
  ASSERT_TRUE(eventually([&] { return beto_session->reliable_receive_states()[0].second == 2; }));
  {
    auto me = beto.room.local_participant();
    std::lock_guard l(me.local()->permissions_lock);
    // The permissions are changed only in Beto's local state and are not sent here. When the
    // server records them later, they can only have come from the resume.
    me.local()->track_permissions = {{ana.identity, false, {beto_voz->sid()}}};
  }
  {
    auto me = beto.room.local_participant();
    std::lock_guard l(me.local()->all_participants_lock);
    me.local()->all_participants_allowed = false;
  }

  // What Beto holds just before his socket is cut (single peer connection: the publisher's
  // descriptions and data channels).
  ASSERT_TRUE(beto_session->single_pc_mode());
  ASSERT_TRUE(beto_session->negotiation_requested());
  // A negotiation may still be under way (the answer to an offer of the same text comes
  // with a new version): wait until the descriptions have been stable for a second.
  const auto settled = [&] {
    std::string last;
    auto since = std::chrono::steady_clock::now();
    for (auto end = since + 20s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      const auto pc = beto_session->publisher();
      const auto o = pc.local_description();
      const auto a = pc.remote_description();
      // While an exchange is under way or a description is missing, the remembered text is
      // cleared. The next stable look then differs from it and starts the second anew.
      if (pc.signaling_state() != media::SignalingState::Stable || !o || !a) {
        last.clear();
        continue;
      }
      // Offer and answer are compared as one text, so a change in either counts as movement.
      const std::string now = o->to_string() + a->to_string();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 1s) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(settled());
  // Read only after things have settled, because these texts must equal, character for character,
  // what the client sends after the cut.
  const auto offer = beto_session->publisher().local_description();
  const auto answer = beto_session->publisher().remote_description();
  ASSERT_TRUE(offer && answer);
  rarizur::SyncState expected;
  expected.mutable_offer()->set_type("offer");
  expected.mutable_offer()->set_sdp(offer->to_string());
  expected.mutable_answer()->set_type("answer");
  expected.mutable_answer()->set_sdp(answer->to_string());
  // The track Beto turned off is the one listed, so the server can keep it off after the resume.
  expected.mutable_subscription()->add_track_sids(ana_voz->sid());
  // The reference is kept because the track record inside is filled in only after the sent message
  // has been read.
  auto& published = *expected.add_publish_tracks();
  published.set_cid(handle_of(beto_voz_track).native_id());
  // Repeated fields are compared in order, so the reliable channel must come before the lossy one,
  // as the client sends them.
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    auto channel = beto_session->data_channel(SessionTarget::Publisher, kind);
    ASSERT_TRUE(channel);
    auto& info = *expected.add_data_channels();
    info.set_label(channel->label());
    info.set_id(static_cast<std::uint32_t>(channel->id()));
    info.set_target(rarizur::PUBLISHER);
  }
  auto& received = *expected.add_datachannel_receive_states();
  received.set_publisher_sid(ana.identity);
  // Ana sent two reliable packets, so the last sequence number Beto has seen is 2.
  received.set_last_seq(2);

  server.post("/drop", {{"identity", beto.identity}});
  ASSERT_TRUE(wait_for<event::Reconnected>(beto.events, std::chrono::milliseconds(30s)));

  // After the resume: the sync state, then (once it went out) the offer restarting ICE, and
  // the permissions as Beto holds them.
  // The permissions go out after Reconnected is reported: wait for them.
  std::vector<std::string> after_resume;
  std::optional<rarizur::SyncState> sent;
  std::optional<rarizur::SubscriptionPermission> permissions;
  // Each round reads the whole record again from the start, so the results of the last one are
  // cleared first. The outcome is not checked here; the assertions on the collected values below
  // fail if the limit passes.
  eventually([&] {
    after_resume.clear();
    sent.reset();
    permissions.reset();
    bool resumed = false;
    for (const auto& r : server.records(beto.identity)) {
      const std::string kind = r.value("kind", "");
      // Once set, this stays set for the rest of the round, so all that was sent before the
      // connection was cut is left out.
      resumed = resumed || kind == "resume";
      // Pings and ICE candidates come at times of their own and would make the order below
      // unpredictable.
      if (!resumed || kind == "ping" || kind == "trickle") continue;
      after_resume.push_back(kind);
      if (kind == "sync_state") sent = parse_request(r.value("message", "")).sync_state();
      if (kind == "subscription_permission")
        permissions = parse_request(r.value("message", "")).subscription_permission();
    }
    return permissions.has_value();
  });
  // Guards the next check, which takes the first three entries and would otherwise read past the
  // end.
  ASSERT_GE(after_resume.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after_resume.begin(), after_resume.begin() + 3),
            (std::vector<std::string>{"resume", "sync_state", "offer"}));
  ASSERT_TRUE(sent);
  // The published track's record is the server's own; its sid and name are checked here.
  ASSERT_EQ(sent->publish_tracks_size(), 1);
  EXPECT_EQ(sent->publish_tracks(0).track().sid(), beto_voz->sid());
  EXPECT_EQ(sent->publish_tracks(0).track().name(), "voz");
  *published.mutable_track() = sent->publish_tracks(0).track();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent, expected))
      << "sent:\n"
      << sent->DebugString() << "expected:\n"
      << expected.DebugString();

  ASSERT_TRUE(permissions);
  EXPECT_FALSE(permissions->all_participants());
  ASSERT_EQ(permissions->track_permissions_size(), 1);
  EXPECT_EQ(permissions->track_permissions(0).participant_identity(), ana.identity);
  EXPECT_EQ(permissions->track_permissions(0).track_sids_size(), 1);

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

// Publishes four video tracks from one source with different codecs, then checks two things: the
// degradation preference on each sender, and the codecs listed for it in an offer that carries
// them all.
TEST_F(RoomPublishE2e, VideoSendersOfferOnlyTheChosenCodecAndDegradeAsTheSourceSuits) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  NativeVideoSource camera({1280, 720}, false);
  struct Case {
    std::string name;
    VideoCodec codec;
    TrackSource source;
    std::optional<DegradationPreference> asked;
    DegradationPreference expected;
  };
  // With no preference asked for, the source decides. The last row is a camera too, but the
  // preference it asks for must win over the MaintainFramerate a camera otherwise gets.
  const std::vector<Case> cases = {
      {"camara", VideoCodec::H264, TrackSource::Camera, std::nullopt, DegradationPreference::MaintainFramerate},
      {"pantalla", VideoCodec::Vp8, TrackSource::ScreenShare, std::nullopt, DegradationPreference::MaintainResolution},
      {"otra", VideoCodec::Vp9, TrackSource::Unknown, std::nullopt, DegradationPreference::Balanced},
      {"fija", VideoCodec::Vp8, TrackSource::Camera, DegradationPreference::MaintainFramerateAndResolution,
       DegradationPreference::MaintainFramerateAndResolution},
  };
  // Holds pointers into the table above, which stays valid because it is constant and outlives
  // this list.
  std::vector<std::pair<const Case*, RtpTransceiver>> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = create_local_video_track(c.name, camera);
    TrackPublishOptions options;
    options.video_codec = c.codec;
    options.source = c.source;
    options.degradation_preference = c.asked;
    options.simulcast = false;
    auto published = publish(ana, track, options);
    ASSERT_TRUE(published) << to_string(published.error());
    auto transceiver = handle_of(track).transceiver();
    ASSERT_TRUE(transceiver);
    EXPECT_EQ(transceiver->sender().parameters().degradation_preference, static_cast<std::int32_t>(c.expected));
    sent.emplace_back(&c, *transceiver);
  }

  // The server's last offer carries every track; each section lists its codec alone (no
  // retransmission or redundancy), H.264 with the baseline profile first.
  std::string offer;
  // Earlier offers carry only the tracks published so far. The newest one is read again until it
  // has a section for every sender, and its text stays in the variable for the checks below.
  ASSERT_TRUE(eventually([&] {
    auto offers = server.requests(ana.identity, "offer");
    if (offers.empty()) return false;
    offer = parse_request(offers.back()).offer().sdp();
    return std::ranges::all_of(sent, [&](const auto& s) {
      // A transceiver has no mid until negotiation gives it one, so a missing mid means waiting
      // longer. The dereference after the loop relies on this check having passed.
      auto mid = s.second.mid();
      return mid && !section_codecs(offer, *mid).empty();
    });
  }));
  for (const auto& [c, transceiver] : sent) {
    SCOPED_TRACE(c->name);
    const auto codecs = section_codecs(offer, *transceiver.mid());
    ASSERT_FALSE(codecs.empty());
    // The codec's name is upper-cased to match the form used in the offer, so "vp8" is compared as
    // "VP8".
    std::string wanted(to_string(c->codec));
    std::ranges::transform(wanted, wanted.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // Every entry must match, so a single "rtx" or "red" line in the section is enough to fail.
    for (const auto& [name, fmtp] : codecs) EXPECT_EQ(name, wanted) << fmtp;
    if (c->codec == VideoCodec::H264) {
      EXPECT_NE(codecs[0].second.find("profile-level-id=42e01f"), std::string::npos) << codecs[0].second;
    }
  }
  EXPECT_TRUE(block(room_close(ana.room)));
}

}  // namespace
}  // namespace vokari::room
