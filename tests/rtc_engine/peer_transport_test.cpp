// Two peer transports over the binding on loopback, with the test standing in for the
// media server: it carries offers, answers and candidates between them by hand, so each
// test decides exactly when a description or candidate arrives.
#include "rtc_engine/peer_transport.h"

#include <gtest/gtest.h>

#include <api/jsep.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "media/peer/async.h"
#include "media/peer/peer_connection_rtp.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

namespace asio = rt::asio;
using media::testkit::EventLog;
using namespace std::chrono_literals;

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string ice_ufrag(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  return at == std::string::npos ? "" : sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

class PeerTransports : public ::testing::Test {
 protected:
  // One side: a transport, the offers it made and the candidates its connection gathered.
  struct Side {
    std::shared_ptr<PeerTransport> transport;
    std::shared_ptr<EventLog<std::string>> offers = std::make_shared<EventLog<std::string>>();
    std::shared_ptr<EventLog<media::IceCandidate>> candidates = std::make_shared<EventLog<media::IceCandidate>>();
  };

  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto* s : {&a_, &b_}) end_side(*s);
    work_.reset();
    runner_.join();
  }
  static void end_side(Side& s) {
    if (!s.transport) return;
    s.transport->set_offer_handler(nullptr);
    s.transport->peer_connection().set_on_ice_candidate(nullptr);
    s.transport->close();
    s = Side{};
  }

  Side make_side(TransportTarget target, bool single_pc) {
    auto pc = factory_.create_peer_connection(media::testkit::host_only_config());
    EXPECT_TRUE(pc.has_value());
    Side side;
    side.transport = PeerTransport::create(std::move(*pc), target, single_pc, clock_);
    side.transport->set_offer_handler(
        [offers = side.offers](const media::SessionDescription& offer) { offers->push(offer.to_string()); });
    side.transport->peer_connection().set_on_ice_candidate(
        [candidates = side.candidates](media::IceCandidate c) { candidates->push(std::move(c)); });
    return side;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  TransportState state(Side& s) {
    TransportState copy;
    run([&]() -> asio::awaitable<void> {
      co_await s.transport->with_state([&](TransportState& st) {
        copy.pending_candidates = st.pending_candidates;
        copy.new_offer_pending = st.new_offer_pending;
        copy.ice_restart_in_progress = st.ice_restart_in_progress;
        copy.start_bitrate_applied = st.start_bitrate_applied;
        copy.pending_local_description =
            st.pending_local_description ? std::optional(st.pending_local_description->clone()) : std::nullopt;
      });
    }());
    return copy;
  }

  static media::SessionDescription parse(const std::string& sdp, media::SdpType type) {
    auto d = media::session_description_parse(sdp, type);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }

  // The server's part: `offerer`'s offer number `n` answered by `answerer`, the answer
  // applied on `offerer`.
  void answer_offer(Side& offerer, Side& answerer, std::size_t n) {
    ASSERT_TRUE(offerer.offers->wait_for_count(n + 1));
    auto answer = run(answerer.transport->create_answer(parse(offerer.offers->items()[n], media::SdpType::Offer)));
    ASSERT_TRUE(answer.has_value()) << answer.error().debug_string();
    auto applied = run(offerer.transport->set_remote_description(parse(answer->to_string(), media::SdpType::Answer)));
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }

  void add_audio(Side& s, media::RtpTransceiverDirection direction) {
    media::RtpTransceiverInit init;
    init.direction = direction;
    ASSERT_TRUE(media::peer_connection_add_transceiver_for_media(s.transport->peer_connection(),
                                                                 media::MediaType::Audio, init));
  }

  void wait_gathered(Side& s) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (s.transport->peer_connection().ice_gathering_state() != media::IceGatheringState::Complete &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
  }

  bool wait_connected() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (a_.transport->peer_connection().connection_state() == media::PeerConnectionState::Connected &&
          b_.transport->peer_connection().connection_state() == media::PeerConnectionState::Connected)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  media::PeerConnectionFactory factory_ =
      media::PeerConnectionFactory::create(media::testkit::loopback_factory_options());
  Side a_, b_;
};

TEST_F(PeerTransports, CandidatesAreHeldUntilTheRemoteDescriptionAndAgainDuringAnIceRestart) {
  a_ = make_side(TransportTarget::Publisher, false);
  b_ = make_side(TransportTarget::Subscriber, false);
  add_audio(a_, media::RtpTransceiverDirection::SendRecv);
  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  wait_gathered(a_);
  const auto gathered = a_.candidates->items();
  ASSERT_FALSE(gathered.empty());

  // B has no remote description yet: every candidate is held, in order.
  for (const auto& c : gathered) ASSERT_TRUE(run(b_.transport->add_ice_candidate(c)).has_value());
  auto held = state(b_).pending_candidates;
  ASSERT_EQ(held.size(), gathered.size());
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].to_string(), gathered[i].to_string());

  answer_offer(a_, b_, 0);
  EXPECT_TRUE(state(b_).pending_candidates.empty());
  wait_gathered(b_);
  for (const auto& c : b_.candidates->items()) ASSERT_TRUE(run(a_.transport->add_ice_candidate(c)).has_value());
  EXPECT_TRUE(state(a_).pending_candidates.empty());  // A had its answer: added at once
  ASSERT_TRUE(wait_connected());

  // An ICE restart: candidates are held although an (old) remote description exists.
  ASSERT_TRUE(run(a_.transport->create_offer({.ice_restart = true})).has_value());
  ASSERT_TRUE(a_.offers->wait_for_count(2));
  EXPECT_NE(ice_ufrag(a_.offers->items()[1]), ice_ufrag(a_.offers->items()[0]));
  ASSERT_TRUE(run(a_.transport->add_ice_candidate(b_.candidates->items().front())).has_value());
  auto during = state(a_);
  EXPECT_TRUE(during.ice_restart_in_progress);
  EXPECT_EQ(during.pending_candidates.size(), 1u);

  answer_offer(a_, b_, 1);
  auto after = state(a_);
  EXPECT_FALSE(after.ice_restart_in_progress);
  EXPECT_TRUE(after.pending_candidates.empty());
}

TEST_F(PeerTransports, TwoOfferRequestsDuringAnOpenOfferGiveExactlyOneMoreOffer) {
  a_ = make_side(TransportTarget::Publisher, false);
  b_ = make_side(TransportTarget::Subscriber, false);
  add_audio(a_, media::RtpTransceiverDirection::SendRecv);
  media::RtpTransceiverInit video;
  video.direction = media::RtpTransceiverDirection::SendRecv;
  ASSERT_TRUE(media::peer_connection_add_transceiver_for_media(a_.transport->peer_connection(), media::MediaType::Video,
                                                               video));
  run(a_.transport->with_state([](TransportState& s) { s.target_bps = 2'500'000; }));

  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  EXPECT_EQ(a_.offers->items().size(), 1u);
  EXPECT_TRUE(state(a_).new_offer_pending);
  // The first offer carries our rewrites and the start bitrate (a 1000 kbps floor without
  // a measured set-up time).
  const std::string first = a_.offers->items()[0];
  EXPECT_EQ(count(first, "a=rtcp-fb:111 nack"), 0u);  // no audio NACK
  EXPECT_GT(count(first, "x-google-start-bitrate=1000"), 0u);
  EXPECT_TRUE(state(a_).start_bitrate_applied);

  // A second track is published (a screen share would start at 4500) before the answer
  // makes the pending offer.
  run(a_.transport->with_state([](TransportState& s) {
    s.target_bps = 5'000'000;
    s.screen_share = true;
  }));
  answer_offer(a_, b_, 0);
  ASSERT_TRUE(a_.offers->wait_for_count(2));
  std::this_thread::sleep_for(100ms);
  const auto offers = a_.offers->items();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_FALSE(state(a_).new_offer_pending);
  EXPECT_EQ(ice_ufrag(offers[1]), ice_ufrag(offers[0]));           // no ICE restart
  EXPECT_EQ(count(offers[1], "x-google-start-bitrate=4500"), 0u);  // once per transport
  answer_offer(a_, b_, 1);
}

TEST_F(PeerTransports, APendingInitialOfferIsAppliedBeforeTheAnswerInSinglePcMode) {
  a_ = make_side(TransportTarget::Publisher, true);
  b_ = make_side(TransportTarget::Subscriber, false);
  add_audio(a_, media::RtpTransceiverDirection::SendRecv);
  add_audio(a_, media::RtpTransceiverDirection::Inactive);

  // Connect sends the initial offer before it is set locally.
  auto initial = run(media::async_create_offer(a_.transport->peer_connection(), {}, asio::use_awaitable));
  ASSERT_TRUE(initial.has_value());
  const std::string initial_text = initial->to_string();
  run(a_.transport->with_state([&](TransportState& s) { s.pending_local_description = std::move(*initial); }));

  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  EXPECT_TRUE(a_.offers->items().empty());
  EXPECT_TRUE(state(a_).new_offer_pending);

  auto answer = run(b_.transport->create_answer(parse(initial_text, media::SdpType::Offer)));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug_string();
  // Applying the answer needs the initial offer set locally first, and then makes the
  // requested offer.
  auto applied = run(a_.transport->set_remote_description(parse(answer->to_string(), media::SdpType::Answer)));
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  EXPECT_FALSE(state(a_).pending_local_description.has_value());
  ASSERT_TRUE(a_.offers->wait_for_count(1));
  const std::string offer = a_.offers->items()[0];
  EXPECT_EQ(count(offer, "a=inactive"), 0u);  // single-PC rewrites
  EXPECT_GE(count(offer, "a=recvonly"), 1u);
  EXPECT_EQ(count(offer, ";stereo=1"), 2u);
}

// Audio NACK stays off whatever the other side sends: with it on, the media library keeps
// a NACK list for received voice whose checks end the process when a sender's sequence
// numbers jump back. An offer and an answer that ask for it are applied without it, in
// each form the parser reads as NACK for Opus (the rewrite reads the text the parser
// writes back, where every form is the plain one).
TEST_F(PeerTransports, RemoteDescriptionsAreAppliedWithoutAudioNack) {
  for (const std::string line : {"a=rtcp-fb:111 nack", "a=rtcp-fb:* nack", "a=rtcp-fb:0111 nack"}) {
    SCOPED_TRACE(line);
    end_side(a_);
    end_side(b_);
    a_ = make_side(TransportTarget::Publisher, false);
    b_ = make_side(TransportTarget::Subscriber, false);
    add_audio(a_, media::RtpTransceiverDirection::SendRecv);
    ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
    ASSERT_TRUE(a_.offers->wait_for_count(1));
    const auto with_nack = [&](std::string sdp) {
      const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
      const auto at = sdp.find(rtpmap);
      EXPECT_NE(at, std::string::npos);
      if (at != std::string::npos) sdp.insert(at + rtpmap.size(), line + "\r\n");
      // The parser itself takes the line as NACK for Opus (it writes it back in the plain form).
      EXPECT_EQ(count(parse(sdp, media::SdpType::Offer).to_string(), "a=rtcp-fb:111 nack\r\n"), 1u);
      return sdp;
    };
    const std::string offer = with_nack(a_.offers->items()[0]);

    auto answer = run(b_.transport->create_answer(parse(offer, media::SdpType::Offer)));
    ASSERT_TRUE(answer.has_value()) << answer.error().debug_string();
    auto b_remote = b_.transport->peer_connection().remote_description();
    ASSERT_TRUE(b_remote.has_value());
    EXPECT_EQ(count(b_remote->to_string(), "a=rtcp-fb:111 nack"), 0u);
    EXPECT_GT(count(b_remote->to_string(), "a=rtcp-fb:111 "), 0u);  // other feedback stays
    EXPECT_EQ(count(answer->to_string(), "a=rtcp-fb:111 nack"), 0u);

    const std::string answer_text = with_nack(answer->to_string());
    auto applied = run(a_.transport->set_remote_description(parse(answer_text, media::SdpType::Answer)));
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    auto a_remote = a_.transport->peer_connection().remote_description();
    ASSERT_TRUE(a_remote.has_value());
    EXPECT_EQ(count(a_remote->to_string(), "a=rtcp-fb:111 nack"), 0u);
  }
}

TEST_F(PeerTransports, AnOfferOnAClosedConnectionSucceedsWithoutAnOffer) {
  a_ = make_side(TransportTarget::Publisher, false);
  add_audio(a_, media::RtpTransceiverDirection::SendRecv);
  a_.transport->close();
  EXPECT_TRUE(run(a_.transport->create_offer()).has_value());
  EXPECT_TRUE(a_.offers->items().empty());
}

// A published video with layers is taken off while its offer is out. Applying an answer
// that keeps the layers (as the media server's does) sets them on the sender; had the
// sender been stopped already, the media library would end the process there. The stop
// waits for the answer, is done before the next offer is made, and is immediate once
// nothing is open.
TEST_F(PeerTransports, ATransceiverStoppedWhileItsOfferIsOutStopsAfterTheAnswer) {
  a_ = make_side(TransportTarget::Publisher, false);
  b_ = make_side(TransportTarget::Subscriber, false);
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::SendOnly;
  for (const auto& [rid, scale] : {std::pair{"q", 4.0}, std::pair{"h", 2.0}, std::pair{"f", 1.0}}) {
    media::RtpEncodingParameters layer;
    layer.rid = rid;
    layer.scale_resolution_down_by = scale;
    init.send_encodings.push_back(layer);
  }
  const auto video =
      media::peer_connection_add_transceiver_for_media(a_.transport->peer_connection(), media::MediaType::Video, init);
  ASSERT_TRUE(video.has_value());
  add_audio(a_, media::RtpTransceiverDirection::SendOnly);
  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  ASSERT_TRUE(a_.offers->wait_for_count(1));
  ASSERT_EQ(count(a_.offers->items()[0], "a=simulcast:send "), 1u);

  a_.transport->stop_transceiver(*video);
  EXPECT_EQ(video->direction(), media::RtpTransceiverDirection::SendOnly);  // the offer is out

  auto answer = run(b_.transport->create_answer(parse(a_.offers->items()[0], media::SdpType::Offer)));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug_string();
  // The answering connection takes one stream; the server takes the three layers.
  std::string answer_text = answer->to_string();
  const auto audio_at = answer_text.find("m=audio");
  ASSERT_NE(audio_at, std::string::npos);
  answer_text.insert(audio_at, "a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv q;h;f\r\n");
  auto applied = run(a_.transport->set_remote_description(parse(answer_text, media::SdpType::Answer)));
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  EXPECT_EQ(video->direction(), media::RtpTransceiverDirection::Stopped);

  // The next offer rejects the stopped section.
  ASSERT_TRUE(run(a_.transport->create_offer()).has_value());
  ASSERT_TRUE(a_.offers->wait_for_count(2));
  EXPECT_EQ(count(a_.offers->items()[1], "m=video 0 "), 1u) << a_.offers->items()[1];
  answer_offer(a_, b_, 1);

  // The rejection answered, the library lets the video go. Nothing open: the audio's stop
  // is immediate.
  const auto transceivers = media::peer_connection_transceivers(a_.transport->peer_connection());
  ASSERT_EQ(transceivers.size(), 1u);
  ASSERT_EQ(transceivers[0].media_type(), media::MediaType::Audio);
  a_.transport->stop_transceiver(transceivers[0]);
  EXPECT_EQ(transceivers[0].direction(), media::RtpTransceiverDirection::Stopped);
}

TEST_F(PeerTransports, ARewriteThatDoesNotParseKeepsTheDescription) {
  auto offer =
      media::session_description_parse("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", media::SdpType::Offer);
  ASSERT_TRUE(offer.has_value());
  std::string text = offer->to_string();
  const std::string before = text;
  EXPECT_FALSE(accept_rewrite(*offer, text, "garbage\r\n", ""));
  EXPECT_EQ(text, before);
  EXPECT_EQ(offer->to_string(), before);
  EXPECT_TRUE(accept_rewrite(*offer, text, before + "a=extmap-allow-mixed\r\n", ""));
  EXPECT_NE(offer->to_string(), before);
}

}  // namespace
}  // namespace vokari::rtc_engine
