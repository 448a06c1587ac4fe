/*
 * Checks the message that tells the server what a client holds: session descriptions,
 * subscriptions, published tracks and data channels. Real loopback connections are given to a fake
 * session as publisher or subscriber, and a set of sources supplies the rest. Each test arranges
 * these, calls run() to queue the send on the fake engine and carry out its tasks, then reads the
 * last forwarded request with sent(). Forwarded requests pile up within a test, so after a skipped
 * send sent() would still return the previous one.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_engine.h"
#include "fake_session.h"
#include "room/sync_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace vokari::room {
namespace {

using ::vokari::testkit::LogCapture;

// Throughout the tests pair.a serves as the publisher's connection and pair.b as the subscriber's,
// which matches who made the offer in the negotiation.
class SyncStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.negotiate());  // a: local offer, remote answer; b: the other way round
    session = std::make_shared<testkit::FakeSession>(pair.a);
    engine->session = session;
    rarizur::ParticipantInfo info;
    info.set_sid("PA_yo");
    info.set_identity("yo");
    // Both callbacks start out empty. Tests that do not fill them send the state that way, so an
    // empty callback has to count as nothing to list.
    sources.emplace(SyncStateSources{.local = *new_local_participant(engine, info, EncryptionType::None),
                                     .remote_participants = {},
                                     .published_data_tracks = {}});
  }

  // Runs the sync state; true when the acknowledgement came, and it came after the request
  // (if any) was handed over.
  bool run() {
    auto [ack, acked] = rt::make_oneshot<std::monostate>();
    engine->start_task(
        "sync state", [this, a = std::move(ack)]() mutable { return send_sync_state(engine, *sources, std::move(a)); });
    // Holds the number of forwarded requests plus one at the moment of the acknowledgement, which
    // keeps 0 free to mean that none came. With one request, an acknowledgement after it stores 2
    // and matches 1 + 1, and one before it stores 1 and fails. With a skipped send, 1 matches 0 +
    // 1.
    std::size_t forwarded_at_ack = 0;
    engine->start_task("ack", [&, r = std::move(acked)]() mutable -> boost::asio::awaitable<void> {
      const bool signalled = (co_await r.recv()).has_value();
      forwarded_at_ack = signalled ? engine->forwarded.size() + 1 : 0;
    });
    // Both tasks use this function's locals by reference, so they have to be run here, before it
    // returns.
    engine->run_tasks();
    return forwarded_at_ack == engine->forwarded.size() + 1;
  }
  std::optional<rarizur::SyncState> sent() {
    // Looks only at the newest request and gives nothing if that is of another kind.
    if (engine->forwarded.empty() || !engine->forwarded.back().has_sync_state()) return std::nullopt;
    return engine->forwarded.back().sync_state();
  }

  // Local tracks are made by the shared factory, which must outlive them.
  std::shared_ptr<MediaRuntime> runtime = media_runtime_instance();
  media::testkit::LoopbackPair pair;
  std::shared_ptr<testkit::FakeEngine> engine = std::make_shared<testkit::FakeEngine>();
  std::shared_ptr<testkit::FakeSession> session;
  // Filled in SetUp, because the local participant needs the engine. Declared last, it is
  // destroyed first, before the runtime.
  std::optional<SyncStateSources> sources;
};

// Takes one session through three stages: no subscriber, one without descriptions, and a
// negotiated one. Only the last produces a request.
TEST_F(SyncStateTest, SubscriberDescriptionsOrAWarningAndNoRequest) {
  LogCapture capture("room");
  // No subscriber transport.
  ASSERT_TRUE(run());
  // Nothing was sent, yet run() was true: the acknowledgement is given for a skipped send too, so
  // whoever waits for it is not left hanging.
  EXPECT_TRUE(engine->forwarded.empty());
  // A subscriber that has not negotiated yet.
  auto idle = pair.factory.create_peer_connection({});
  ASSERT_TRUE(idle);
  session->subscriber_pc = *idle;
  ASSERT_TRUE(run());
  EXPECT_TRUE(engine->forwarded.empty());
  EXPECT_EQ(capture.count("skipping sendSyncState, no subscriber"), 1);
  EXPECT_EQ(capture.count("skipping sendSyncState, no subscriber answer"), 1);
  idle->close();

  // The subscriber answered the server's offer: answer = its local, offer = its remote.
  session->subscriber_pc = pair.b;
  ASSERT_TRUE(run());
  auto state = sent();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->answer().type(), "answer");
  EXPECT_EQ(state->answer().sdp(), pair.b.local_description()->to_string());
  EXPECT_EQ(state->offer().type(), "offer");
  EXPECT_EQ(state->offer().sdp(), pair.b.remote_description()->to_string());
  // The offer's id and the mid table are left at their defaults, and no track is listed as
  // disabled.
  EXPECT_EQ(state->offer().id(), 0u);
  EXPECT_TRUE(state->offer().mid_to_track_id().empty());
  EXPECT_TRUE(state->track_sids_disabled().empty());
}

// With a single connection the publisher's descriptions are sent, and the roles are reversed: the
// offer is its local description and the answer its remote one.
TEST_F(SyncStateTest, SinglePcSendsThePublishersOfferEvenWithoutAnAnswer) {
  session->single_pc = true;
  auto lone = pair.factory.create_peer_connection({});
  ASSERT_TRUE(lone);
  session->publisher_pc = *lone;
  LogCapture capture("room");
  ASSERT_TRUE(run());
  EXPECT_EQ(capture.count("skipping sendSyncState, no publisher offer"), 1);
  EXPECT_TRUE(engine->forwarded.empty());

  auto offer =
      media::testkit::await_result<media::SdpResult>([&](auto done) { lone->create_offer({}, std::move(done)); });
  ASSERT_TRUE(offer && *offer);
  // Kept as text now, because the description itself is moved away in the next step. Creating an
  // offer does not apply it, so only after that step is there a local description to send.
  const std::string text = (*offer)->to_string();
  auto set = media::testkit::await_result<media::VoidResult>(
      [&](auto done) { lone->set_local_description(std::move(**offer), std::move(done)); });
  ASSERT_TRUE(set && *set);
  ASSERT_TRUE(run());
  auto state = sent();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->offer().sdp(), text);
  // An offer alone is enough here and the answer is simply left out, whereas a subscriber without
  // an answer makes the whole send be skipped.
  EXPECT_FALSE(state->has_answer());
  lone->close();

  // Negotiated: both of the publisher's descriptions.
  session->publisher_pc = pair.a;
  ASSERT_TRUE(run());
  EXPECT_EQ(sent()->answer().sdp(), pair.a.remote_description()->to_string());
}

TEST_F(SyncStateTest, ListsWhatTheClientHolds) {
  // Without a negotiated subscriber the send would be skipped and there would be nothing to
  // compare.
  session->subscriber_pc = pair.b;
  // Remote publications: the user turned one off against auto-subscribe.
  rarizur::ParticipantInfo ana;
  ana.set_sid("PA_ana");
  ana.set_identity("ana");
  for (const char* sid : {"TR_a1", "TR_a2", "TR_a3"}) {
    auto& t = *ana.add_tracks();
    t.set_sid(sid);
    t.set_name(sid);
  }
  auto remote = new_remote_participant(engine, ana, true);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote_participant_update_info(*remote, ana));
  remote_publication_set_subscribed(*get_track_publication(*remote, "TR_a2"), false);
  engine->run_tasks();  // the subscription change goes out before the sync state
  // With auto-subscribe on, the message lists the exceptions: subscribe is false and only TR_a2 is
  // named. With it off, at the end of the test, subscribe is true and the other two are listed.
  sources->auto_subscribe = true;
  sources->remote_participants = [&] { return std::vector<RemoteParticipant>{*remote}; };

  // Data channels: publisher ones exist, subscriber only the reliable one so far.
  auto channel = [&](const media::PeerConnection& pc, const char* label, int id) {
    // A channel marked as negotiated takes the id given here instead of being assigned one, so the
    // ids expected below are known beforehand.
    media::DataChannelInit init;
    init.negotiated = true;
    init.id = id;
    return *pc.create_data_channel(label, init);
  };
  // Slot 0 holds the lossy channel and slot 1 the reliable one. The message lists them the other
  // way round.
  session->publisher_channels[0] = channel(pair.a, "_lossy", 1);
  session->publisher_channels[1] = channel(pair.a, "_reliable", 0);
  session->subscriber_channels[1] = channel(pair.b, "_reliable", 7);
  session->receive_states = {{"ana", 41}, {"luis", 7}};

  // A published local track and a published data track.
  rarizur::TrackInfo mine;
  mine.set_sid("TR_mio");
  mine.set_name("voz");
  auto track = create_local_audio_track("voz", NativeAudioSource({}, 48000, 1, 0));
  auto publication = new_local_publication(mine, track, {});
  ASSERT_TRUE(publication);
  participant_add_publication(sources->local, *publication);
  sources->published_data_tracks = []() -> boost::asio::awaitable<std::vector<rarizur::PublishDataTrackResponse>> {
    rarizur::PublishDataTrackResponse r;
    r.mutable_info()->set_pub_handle(3);
    r.mutable_info()->set_name("cursor");
    co_return std::vector{r};
  };

  // Writes each channel as label/id/target, where target 0 is the publisher and 1 the subscriber:
  // "_reliable/7/1" is the subscriber's reliable channel with id 7.
  auto channels = [](const rarizur::SyncState& s) {
    std::vector<std::string> out;
    for (const auto& c : s.data_channels())
      out.push_back(c.label() + "/" + std::to_string(c.id()) + "/" + std::to_string(c.target()));
    return out;
  };

  ASSERT_TRUE(run());
  auto state = sent();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->subscription().subscribe());
  EXPECT_EQ(
      std::vector<std::string>(state->subscription().track_sids().begin(), state->subscription().track_sids().end()),
      (std::vector<std::string>{"TR_a2"}));
  EXPECT_TRUE(state->subscription().participant_tracks().empty());
  // No publisher negotiation yet: only the subscriber's channel.
  EXPECT_EQ(channels(*state), (std::vector<std::string>{"_reliable/7/1"}));
  ASSERT_EQ(state->publish_tracks_size(), 1);
  // The cid is the id of the client's own native track, while the sid beside it is the one in the
  // publication's record.
  EXPECT_EQ(state->publish_tracks(0).cid(), track.native_id());
  EXPECT_EQ(state->publish_tracks(0).track().sid(), "TR_mio");
  ASSERT_EQ(state->publish_data_tracks_size(), 1);
  EXPECT_EQ(state->publish_data_tracks(0).info().name(), "cursor");
  ASSERT_EQ(state->datachannel_receive_states_size(), 2);
  // The key of the receive state goes into publisher_sid as it is, here "ana" and not PA_ana.
  EXPECT_EQ(state->datachannel_receive_states(0).publisher_sid(), "ana");
  EXPECT_EQ(state->datachannel_receive_states(0).last_seq(), 41u);

  // Once negotiated: the publisher's reliable then lossy channel come first.
  session->negotiated = true;
  ASSERT_TRUE(run());
  EXPECT_EQ(channels(*sent()), (std::vector<std::string>{"_reliable/0/0", "_lossy/1/0", "_reliable/7/1"}));

  // With auto-subscribe off, the subscribed ones are listed instead.
  sources->auto_subscribe = false;
  ASSERT_TRUE(run());
  EXPECT_TRUE(sent()->subscription().subscribe());
  EXPECT_EQ(sent()->subscription().track_sids_size(), 2);
}

TEST_F(SyncStateTest, TheDebugLineHidesTheDescriptions) {
  session->subscriber_pc = pair.b;
  LogCapture capture("room");
  ASSERT_TRUE(run());
  ASSERT_TRUE(sent());
  const auto lines = capture.lines();
  // Exactly one line is logged for a send that goes through, so the checks on the first line cover
  // the whole output.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("sending sync state ")) << lines[0];
  // Every session description begins with "v=0", so its absence shows that neither the offer nor
  // the answer got into the line. The redaction mark must be there in its place.
  EXPECT_EQ(lines[0].find("v=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(log::kRedacted), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vokari::room
