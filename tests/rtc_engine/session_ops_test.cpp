// The session's operations around tracks and data channels.
#include <gtest/gtest.h>

#include "media/factory/native.h"
#include "media/factory/local_tracks.h"
#include "rtc_engine/session_ops.h"
#include "tests/rtc_engine/session_fixture.h"

namespace vokari::rtc_engine {
namespace {

using testkit::count_offer;
using testkit::SessionFixture;
using SessionOps = SessionFixture;
using namespace std::chrono_literals;

// Closing or releasing the session (taking its close record) ends its negotiation: a
// debounced offer still waiting is not made, and later requests make none.
TEST_F(SessionOps, ASessionsCloseEndsItsNegotiation) {
  // The peer-connection callbacks are left out (`wire` is false), so nothing but the test's own
  // calls asks for a negotiation.
  make_session(false, false);
  auto offers = std::make_shared<std::atomic<int>>(0);
  // The offer only raises `offers`, and its timers run on the manual clock, so the debounce delay
  // passes only when the test advances time.
  session_->negotiation =
      PublisherNegotiation::create(io_.get_executor(), *clock_, false, [offers] { return count_offer(offers); });
  auto [close_tx, close_rx] = rt::make_watch(false);
  RtcSession session(session_, SessionTasks{std::move(close_tx), {}});

  publisher_negotiation_needed(session_);
  // The timer must be pending before the clock moves: one armed after the advance would count its
  // delay from the later time and not fire.
  ASSERT_TRUE(eventually([&] { return clock_->pending_timers() > 0; }));
  clock_->advance(PublisherNegotiation::kDebounceDelay);
  // This first round shows that a request does lead to an offer, which gives the unchanged count
  // at the end its meaning.
  ASSERT_TRUE(eventually([&] { return offers->load() == 1; }));

  publisher_negotiation_needed(session_);
  ASSERT_TRUE(eventually([&] { return clock_->pending_timers() > 0; }));
  // Taken while the second request's timer is still pending, so the advance below covers the offer
  // already waiting and the request after it covers a late one.
  ASSERT_TRUE(session.take_tasks().has_value());
  clock_->advance(PublisherNegotiation::kDebounceDelay);
  publisher_negotiation_needed(session_);
  clock_->advance(PublisherNegotiation::kDebounceDelay);
  // Offers run on the fixture's other thread; without the drain the count could be read before an
  // unwanted offer had its turn.
  drain();
  EXPECT_EQ(offers->load(), 1);
  // The flag still reads true: ending the negotiation stops the offers but does not clear the
  // record that one was asked for.
  EXPECT_TRUE(session_->negotiation_requested.load());
}

TEST_F(SessionOps, ReceiveTransceiversAreAddedAudioFirst) {
  make_session(false, false);
  const auto& pc = session_->publisher->peer_connection();
  // Zero of both kinds is a success that adds nothing, so the list checked below comes from the
  // second call alone.
  ASSERT_TRUE(add_receive_transceivers(pc, 0, 0).has_value());
  EXPECT_TRUE(media::peer_connection_transceivers(pc).empty());
  ASSERT_TRUE(add_receive_transceivers(pc, 1, 2).has_value());
  std::vector<media::MediaType> kinds;
  for (const auto& t : media::peer_connection_transceivers(pc)) {
    EXPECT_EQ(t.direction(), media::RtpTransceiverDirection::RecvOnly);
    kinds.push_back(t.media_type());
  }
  // One audio and two video give Audio, Video, Video: the list keeps the order of adding, so audio
  // has to be added before video.
  EXPECT_EQ(kinds, (std::vector{media::MediaType::Audio, media::MediaType::Video, media::MediaType::Video}));
}

TEST_F(SessionOps, TheSubscriberChannelIsThereOnlyOnceTheServerOpenedIt) {
  make_session(false, false);
  const auto& pc = session_->publisher->peer_connection();
  session_->lossy_channel = *pc.create_data_channel("_lossy", {});
  session_->reliable_channel = *pc.create_data_channel("_reliable", {});
  EXPECT_EQ(session_data_channel(*session_, TransportTarget::Publisher, DataPacketKind::Lossy)->label(), "_lossy");
  EXPECT_EQ(session_data_channel(*session_, TransportTarget::Publisher, DataPacketKind::Reliable)->label(),
            "_reliable");
  // The publisher's reliable channel is already set here, so an empty result shows that the lookup
  // does not fall back to it.
  EXPECT_FALSE(session_data_channel(*session_, TransportTarget::Subscriber, DataPacketKind::Reliable).has_value());

  // Made on the session's own subscriber connection to stand in for a channel the server opened;
  // the event is handed to the handler directly because no callbacks are wired.
  auto opened = session_->subscriber->peer_connection().create_data_channel("_reliable", {});
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(rtc(rtc_event::DataChannel{*opened, TransportTarget::Subscriber}).has_value());
  auto got = session_data_channel(*session_, TransportTarget::Subscriber, DataPacketKind::Reliable);
  ASSERT_TRUE(got.has_value());
  // Compares the underlying objects, since the publisher's channel carries the same label and a
  // label check could not tell them apart.
  EXPECT_EQ(&media::native_of(*got), &media::native_of(*opened));
  EXPECT_FALSE(session_data_channel(*session_, TransportTarget::Subscriber, DataPacketKind::Lossy).has_value());
}

// Removing a sender ends the wait of a publication that still expects the server's record
// of its track; a sender without a track leaves the pending publications alone.
TEST_F(SessionOps, RemovingASenderDropsThePendingPublicationOfItsTrack) {
  make_session(false, false);
  const auto& pc = session_->publisher->peer_connection();
  auto track = media::create_device_audio_track(factory_, "voz");
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::SendOnly;
  auto with_track = media::peer_connection_add_transceiver(pc, media::MediaStreamTrack(track), init);
  // Made from a media kind alone, so its sender has no track and hence no id to look up among the
  // pending publications.
  auto without_track = media::peer_connection_add_transceiver_for_media(pc, media::MediaType::Audio, init);
  ASSERT_TRUE(with_track.has_value() && without_track.has_value());

  auto [own_tx, own_rx] = rt::make_oneshot<pb::TrackInfo>();
  auto [other_tx, other_rx] = rt::make_oneshot<pb::TrackInfo>();
  // The map is keyed by track id and owns the sending halves, so erasing an entry ends the wait of
  // its receiver.
  session_->pending_publications.with([&](auto& m) {
    m.emplace(track.id(), std::move(own_tx));
    m.emplace("otra", std::move(other_tx));
  });

  ASSERT_TRUE(session_remove_track(*session_, without_track->sender()).has_value());
  EXPECT_EQ(session_->pending_publications.with([](auto& m) { return m.size(); }), 2u);

  ASSERT_TRUE(session_remove_track(*session_, with_track->sender()).has_value());
  EXPECT_FALSE(with_track->sender().track().has_value());
  // The result has two levels: an empty outer optional means still waiting, while a full outer one
  // with an empty inner one means the sending half went away without a value.
  auto ended = own_rx.try_take();
  ASSERT_TRUE(ended.has_value());  // finished, without a record
  EXPECT_FALSE(ended->has_value());
  EXPECT_FALSE(other_rx.try_take().has_value());  // still waiting
  EXPECT_EQ(session_->pending_publications.with([](auto& m) { return m.count("otra"); }), 1u);
}

}  // namespace
}  // namespace vokari::rtc_engine
