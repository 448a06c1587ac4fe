// The session's handling of the server's responses, on a session built over the binding's
// loopback with the test as the server.
#include <gtest/gtest.h>

#include <api/peer_connection_interface.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "media/factory/native.h"
#include "media/factory/local_tracks.h"
#include "rtc_engine/session_ops.h"
#include "tests/rtc_engine/session_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/e2e/test_client.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using testkit::count_offer;
using testkit::SessionFixture;
using LogCapture = ::vokari::testkit::LogCapture;

using namespace std::chrono_literals;

// The number may have blanks around it and one plus sign; beyond that the whole value has to be
// decimal digits that fit in 64 bits. The first attribute line settles the result even when it
// can't be read, so a readable line after it changes nothing.
TEST(ReadMaxMessageSize, TheFirstAttributeLineDecides) {
  struct Case {
    std::string sdp;
    std::optional<std::uint64_t> expected;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value the result type holds; one more gives no
  // value instead of wrapping to 0. A written 0 is a value of its own and differs from having no
  // attribute. Lines may end in CRLF, in LF or with the text itself.
  const std::vector<Case> cases{
      {"v=0\r\na=max-message-size:262144\r\n", 262144},
      {"v=0\n  a=max-message-size: +16384 \t\r\n", 16384},
      {"a=max-message-size:18446744073709551615", 18446744073709551615ull},
      {"a=max-message-size:0\r\n", 0},
      {"a=max-message-size:18446744073709551616\n", std::nullopt},  // beyond 64 bits
      {"a=max-message-size:\r\n", std::nullopt},
      {"a=max-message-size:abc\r\na=max-message-size:5\r\n", std::nullopt},  // no later line looked at
      {"a=max-message-size:-1\n", std::nullopt},
      {"a=max-message-size:1 2\n", std::nullopt},
      {"a=max-message-size:++1\n", std::nullopt},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT lets the loop go on after a mismatch, so the text is streamed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_max_message_size(c.sdp), c.expected) << c.sdp;
}

class SignalResponses : public SessionFixture {
 protected:
  // Counts the remote candidates a transport is holding back. The state is read through
  // with_state(), and the lambda writes into a local by reference, which works because run() has
  // finished the operation before n is returned.
  static std::size_t pending_candidates(PeerTransport& t, SignalResponses& self) {
    std::size_t n = 0;
    self.run(t.with_state([&](TransportState& s) { n = s.pending_candidates.size(); }));
    return n;
  }

  // The publisher's next offer, as the server received it.
  std::string next_publisher_offer() {
    // Counted before the offer is made, so that an offer from an earlier round can't satisfy the
    // wait below.
    const auto before = requests(pb::SignalRequest::kOffer).size();
    EXPECT_TRUE(run(session_->publisher->create_offer()).has_value());
    // The offer reaches the test as a signal request, so a successful create_offer() isn't enough:
    // the requests are pumped until one more offer than before is there.
    EXPECT_TRUE(pump_until([&] { return requests(pb::SignalRequest::kOffer).size() > before; }));
    // The newest offer is the last one; earlier rounds of the same test leave theirs in the list.
    const auto offer = requests(pb::SignalRequest::kOffer).back().offer();
    EXPECT_EQ(offer.type(), "offer");
    EXPECT_EQ(offer.id(), 0u);
    EXPECT_TRUE(offer.mid_to_track_id().empty());
    return offer.sdp();
  }
};

// The stored size is the smaller of the answer's value and 64000, and 64000 when the answer names
// none: 262144 becomes 64000, while 16384 stays as it is. Each applied answer also yields one
// event to refresh the publishing layers.
TEST_F(SignalResponses, TheAnswerStoresTheMessageSizeCappedAtTheDefaultAndRefreshesTheLayers) {
  make_session(false);
  // The data channel gives the offer an application section. Without one the server's answer would
  // have no max-message-size line to replace.
  ASSERT_TRUE(session_->publisher->peer_connection().create_data_channel("_reliable", {}).has_value());
  struct Case {
    std::string line;  // replaces the answer's attribute; empty: no attribute
    std::uint64_t stored;
  };
  for (const Case& c : {Case{"a=max-message-size:262144", 64000}, Case{"a=max-message-size:16384", 16384},
                        Case{"", 64000}, Case{"a=max-message-size:64000", 64000}}) {
    SCOPED_TRACE(c.line);
    // Every round needs a fresh offer, because an answer completes the exchange it belongs to. The
    // server has to apply the offer before it can make its answer.
    server_apply(next_publisher_offer(), media::SdpType::Offer);
    std::string answer = server_answer();
    ASSERT_NE(answer.find("a=max-message-size:"), std::string::npos);
    // The pattern takes the line ending too, so the empty case removes the whole line and leaves
    // no blank line inside the description.
    answer =
        std::regex_replace(answer, std::regex("a=max-message-size:[0-9]+\r\n"), c.line.empty() ? "" : c.line + "\r\n");
    // 1 is not the expected value of any row, so the value read afterwards must come from this
    // answer and not from the round before, which matters for the three rows that all expect
    // 64000.
    session_->max_message_size.store(1);
    auto handled = signal(description_response("answer", answer, true));
    ASSERT_TRUE(handled.has_value()) << handled.error().debug_string();
    EXPECT_EQ(session_->max_message_size.load(), c.stored);
    EXPECT_EQ(only<event::RefreshPublishingLayers>(take_events()).size(), 1u);
  }
  // An answer that does not apply keeps what was read before it, and emits nothing.
  session_->max_message_size.store(1);
  // This text has the attribute but is not a complete description, so applying it fails. The size
  // is read first, which is why 100 is stored all the same; it lies under the cap and is kept
  // unchanged.
  auto refused = signal(description_response("answer", "v=0\r\na=max-message-size:100\r\n", true));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(session_->max_message_size.load(), 100u);
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(signal(description_response("Answer", "v=0\r\n", true)).has_value());  // unknown type text
}

// In single-PC mode the publisher's answer carries the server's tracks: each (mid, stream)
// is reported once, whether the answer or the track callback sees it first; the answer's
// track ids are kept for the room; a waiting fast negotiation is woken.
TEST_F(SignalResponses, ASinglePcAnswerNamesTheTracksAndReportsEachStreamOnce) {
  make_session(true);
  session_->fast_publish = true;
  // One receive-only audio transceiver puts an audio section into the offer, and the server's
  // track can then travel in the answer to it.
  ASSERT_TRUE(add_receive_transceivers(session_->publisher->peer_connection(), 1, 0).has_value());
  server_apply(next_publisher_offer(), media::SdpType::Offer);
  auto track = media::create_device_audio_track(factory_, "voz");
  // Added after the offer was applied and before the answer is made, so the track takes the
  // offered section and needs no offer from the server's side. One track in two streams gives one
  // mid but two (mid, stream) pairs, hence two events later.
  ASSERT_TRUE(media::native_of(server_).AddTrack(media::handle_of(track), {"flujo_a", "flujo_b"}).ok());
  const std::string answer = server_answer();

  // The mid exists by now because making the offer assigned it. There is a single transceiver, so
  // the front one is the one the server's track uses.
  const auto mid = media::peer_connection_transceivers(session_->publisher->peer_connection()).front().mid();
  ASSERT_TRUE(mid.has_value());
  // An id left by an earlier answer. The answer below names mid 7 again with another id, which
  // shows that a new entry wins over the stored one.
  session_->answer_track_ids.with([](auto& ids) { ids["7"] = "TR_antes"; });
  // The session's fast negotiation has made its offer (the one above) and waits for the
  // answer; the clock never moves, so only the answer can end its wait.
  auto offers = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the callback, so it stays alive for as long as the negotiation
  // keeps the callback.
  session_->negotiation =
      PublisherNegotiation::create(io_.get_executor(), *clock_, true, [offers] { return count_offer(offers); });
  publisher_negotiation_needed(session_);
  // The answer may be delivered only once the negotiation is waiting; sent earlier, it would not
  // show that a waiting negotiation is woken.
  ASSERT_TRUE(eventually([&] { return session_->negotiation->waiting_for_answer(); }));
  EXPECT_TRUE(session_->negotiation_requested.load());
  auto response = description_response("answer", answer, true);
  (*response.mutable_answer()->mutable_mid_to_track_id())[*mid] = "TR_voz";
  (*response.mutable_answer()->mutable_mid_to_track_id())["7"] = "TR_despues";
  auto handled = signal(std::move(response));
  ASSERT_TRUE(handled.has_value()) << handled.error().debug_string();

  EXPECT_EQ(track_id_for_mid(*session_, *mid), "TR_voz");
  EXPECT_EQ(track_id_for_mid(*session_, "7"), "TR_despues");  // a later answer replaces
  EXPECT_EQ(track_id_for_mid(*session_, "9"), std::nullopt);
  // The wait ends through the answer alone, and the negotiation returns to idle without a second
  // offer: the counter stays at 1.
  ASSERT_TRUE(eventually([&] { return !session_->negotiation->negotiation_task_running(); }));
  EXPECT_EQ(session_->negotiation->negotiation_state(), NegotiationState::Idle);
  EXPECT_EQ(offers->load(), 1);

  // Nothing from the track callback has been handed to the session yet, so both events were made
  // from the answer. Their order is not fixed here, so the stream ids are compared as a set.
  auto tracks = only<event::MediaTrack>(take_events());
  ASSERT_EQ(tracks.size(), 2u);
  std::set<std::string> streams{tracks[0].stream.id(), tracks[1].stream.id()};
  EXPECT_EQ(streams, (std::set<std::string>{"flujo_a", "flujo_b"}));

  // The track callback's event for the same pair, a second synthesis, and a track event
  // without streams report nothing more.
  int track_events = 0;
  // The callback's events are now passed to the session by hand, after the answer. An empty outer
  // optional means that nothing is queued; an empty inner one means that the queue has ended.
  while (auto item = rtc_events_.try_take()) {
    if (!*item) break;
    if (std::holds_alternative<rtc_event::Track>(**item)) ++track_events;
    ASSERT_TRUE(rtc(std::move(**item)).has_value());
  }
  // The callback fires once for the track although it belongs to two streams, so the session has
  // to split it into pairs itself before it can recognise them as already reported.
  EXPECT_EQ(track_events, 1);
  // The same walk over the transceivers that the answer caused. The reported pairs are remembered
  // in the session, so running it again finds nothing new.
  ASSERT_TRUE(synthesize_media_track(*session_, session_->publisher->peer_connection()).has_value());
  const auto transceiver = media::peer_connection_transceivers(session_->publisher->peer_connection()).front();
  ASSERT_TRUE(rtc(rtc_event::Track{{}, tracks[0].track, transceiver, TransportTarget::Publisher}).has_value());
  ASSERT_TRUE(
      rtc(rtc_event::Track{{tracks[1].stream}, tracks[1].track, transceiver, TransportTarget::Publisher}).has_value());
  EXPECT_TRUE(only<event::MediaTrack>(take_events()).empty());
}

// In two-connection mode an offer from the server is applied to the subscriber and answered once.
// With VOKARI_SDP_DIR set, the descriptions are also written to files there: the offer as
// received, the remote one and the local answer.
TEST_F(SignalResponses, ASubscriberOfferGetsOneAnswerAndTheThreeDumps) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vokari_sdp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VOKARI_SDP_DIR", dir.c_str(), 1);
  // The variable is set before the session exists and removed once the offer has been handled, so
  // that sessions of later tests in this process don't write dumps.
  make_session(false);
  // Gives the server's offer a section to negotiate.
  ASSERT_TRUE(server_.create_data_channel("_reliable", {}).has_value());
  auto handled = signal(description_response("offer", server_offer().to_string(), false));
  ::unsetenv("VOKARI_SDP_DIR");
  ASSERT_TRUE(handled.has_value()) << handled.error().debug_string();

  const auto answers = requests(pb::SignalRequest::kAnswer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer().type(), "answer");
  EXPECT_EQ(answers[0].answer().id(), 0u);
  // The two texts are not compared whole: a local description gains candidates as they are
  // gathered, so it can differ from the answer that was sent.
  EXPECT_EQ(identity_of(answers[0].answer().sdp()),
            identity_of(session_->subscriber->peer_connection().local_description()->to_string()));
  // The server accepts the answer only if it fits the offer it made, so this closes the exchange
  // from the other side.
  server_apply(answers[0].answer().sdp(), media::SdpType::Answer);

  std::set<std::string> labels;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // The label is what follows the first underscore of the file name without its extension:
    // "12_oferta_remota" gives "oferta_remota". A name without an underscore is kept whole, since
    // npos + 1 wraps to 0.
    const auto name = f.path().stem().string();
    labels.insert(name.substr(name.find('_') + 1));
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(labels, (std::set<std::string>{"oferta_remota", "remota", "respuesta_local"}));
}

// With a single connection the session is the side that offers. An offer from the server counts as
// handled, not as an error, but it leads to no answer and is not applied to the publisher.
TEST_F(SignalResponses, AnOfferInSinglePcModeIsOnlyLogged) {
  make_session(true);
  // The capture has to exist before the offer is signalled, or the message counted at the end
  // would be missed.
  LogCapture log("rtc.session");
  ASSERT_TRUE(server_.create_data_channel("_reliable", {}).has_value());
  EXPECT_TRUE(signal(description_response("offer", server_offer().to_string(), false)).has_value());
  EXPECT_TRUE(requests(pb::SignalRequest::kAnswer).empty());
  EXPECT_FALSE(session_->publisher->peer_connection().remote_description().has_value());
  EXPECT_EQ(log.count("received unexpected offer in single PC mode, ignoring"), 1);
}

// Target 0 is the publisher and 1 the subscriber. An unknown target such as 7 falls to the
// publisher, and in single-PC mode target 1 does too, because there is no subscriber.
TEST_F(SignalResponses, RemoteCandidatesGoToTheTransportTheTargetNames) {
  const std::string candidate = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0";
  auto trickle = [&](int target) {
    pb::SignalResponse r;
    // The cast lets a number outside the enum through, as a server with other values could send
    // it.
    r.mutable_trickle()->set_target(static_cast<pb::SignalTarget>(target));
    r.mutable_trickle()->set_candidate_init(write_ice_candidate_json({"0", 0, candidate}));
    // The final mark doesn't make the session drop the candidate that comes in the same message.
    r.mutable_trickle()->set_final(true);
    return r;
  };
  struct Case {
    bool single_pc;
    int target;
    std::size_t publisher, subscriber;  // held afterwards
  };
  for (const Case& c : {Case{false, 0, 1, 0}, Case{false, 1, 0, 1}, Case{false, 7, 1, 0}, Case{true, 1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << "single_pc " << c.single_pc << " target " << c.target);
    make_session(c.single_pc, false);
    ASSERT_TRUE(signal(trickle(c.target)).has_value());
    // No remote description has been applied in this round, so the candidate can't be used yet and
    // is held. The number held by each transport therefore tells where it was routed.
    EXPECT_EQ(pending_candidates(*session_->publisher, *this), c.publisher);
    if (session_->subscriber) {
      EXPECT_EQ(pending_candidates(*session_->subscriber, *this), c.subscriber);
    }
    // The next round builds a new session, so the connections of this one are closed before it is
    // replaced.
    session_->publisher->close();
    if (session_->subscriber) session_->subscriber->close();
    server_.close();
  }
  pb::SignalResponse unreadable = trickle(0);
  // Well-formed JSON, but without the candidate text. The response is reported as failed rather
  // than passed over.
  unreadable.mutable_trickle()->set_candidate_init("{\"sdpMid\":\"0\"}");
  EXPECT_FALSE(signal(unreadable).has_value());
}

// Numbers outside the enums are read as fixed values: reason 42 becomes UnknownReason and action 9
// becomes Disconnect, so an unknown action ends the session instead of retrying. Known numbers
// keep their meaning, as with reason 4 and action 1.
TEST_F(SignalResponses, ALeaveRequestBecomesCloseWithUnknownCodesRead) {
  struct Case {
    int reason, action;
    DisconnectReason expected_reason;
    LeaveAction expected_action;
  };
  for (const Case& c : {Case{42, 9, DisconnectReason::UnknownReason, LeaveAction::Disconnect},
                        Case{4, 1, DisconnectReason::ParticipantRemoved, LeaveAction::Resume},
                        Case{16, 2, DisconnectReason::AgentError, LeaveAction::Reconnect}}) {
    // A new session for each row, since disconnect_requested would otherwise stay set from the
    // first row and spoil the two that expect it false.
    make_session(false, false);
    pb::SignalResponse r;
    r.mutable_leave()->set_reason(static_cast<pb::DisconnectReason>(c.reason));
    r.mutable_leave()->set_action(static_cast<pb::LeaveRequest::Action>(c.action));
    ASSERT_TRUE(signal(r).has_value());
    auto closes = only<event::Close>(take_events());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].source, "server request to leave");
    EXPECT_EQ(closes[0].reason, c.expected_reason);
    EXPECT_EQ(closes[0].reconnect_reason, ReconnectReason::RrUnknown);
    EXPECT_EQ(closes[0].action, c.expected_action);
    EXPECT_TRUE(closes[0].retry_now);
    // The flag follows the action: a leave that asks to resume or reconnect must not mark the
    // session as ending.
    EXPECT_EQ(session_->disconnect_requested.load(), c.expected_action == LeaveAction::Disconnect);
  }
}

// The kinds of the publisher's transceivers, in order. (Their direction is not looked at:
// the negotiation that follows may already have run.)
std::vector<media::MediaType> receive_only_kinds(const media::PeerConnection& pc) {
  std::vector<media::MediaType> kinds;
  for (const auto& t : media::peer_connection_transceivers(pc)) {
    // A transceiver added only for receiving has no local track on its sender, which holds
    // whatever the negotiation has done to its direction.
    EXPECT_TRUE(t.sender().track() == std::nullopt);
    kinds.push_back(t.media_type());
  }
  return kinds;
}

// Builds the server's request for more receive sections. The counts are how many to add, not a
// total to reach: a later request for 1 adds one more to those already there.
pb::SignalResponse sections(std::uint32_t audios, std::uint32_t videos) {
  pb::SignalResponse r;
  r.mutable_media_sections_requirement()->set_num_audios(audios);
  r.mutable_media_sections_requirement()->set_num_videos(videos);
  return r;
}

// With two connections the request is accepted but adds nothing and asks for no negotiation. In
// single-PC mode the audio sections come before the video ones, and a negotiation is requested so
// that the next offer carries them.
TEST_F(SignalResponses, MediaSectionsAreAddedInOrderInSinglePcModeOnly) {
  using media::MediaType;
  make_session(false, false);
  ASSERT_TRUE(signal(sections(2, 1)).has_value());
  EXPECT_TRUE(media::peer_connection_transceivers(session_->publisher->peer_connection()).empty());
  EXPECT_FALSE(session_->negotiation_requested.load());

  make_session(true, false);
  ASSERT_TRUE(signal(sections(2, 1)).has_value());
  EXPECT_EQ(receive_only_kinds(session_->publisher->peer_connection()),
            (std::vector{MediaType::Audio, MediaType::Audio, MediaType::Video}));
  EXPECT_TRUE(session_->negotiation_requested.load());
}

// The counts are the server's: one request adds at most 64 of a kind, and the publisher
// never holds more than 512 of a kind.
TEST_F(SignalResponses, MediaSectionsRequestedByTheServerAreBounded) {
  make_session(true, false);
  LogCapture log("rtc.session");
  const auto& pc = session_->publisher->peer_connection();
  // 4000000000 still fits the 32-bit field, so the session sees the full number. Audio is cut to
  // 64, while the 3 video sections lie under the limit and are added whole.
  ASSERT_TRUE(signal(sections(4'000'000'000u, 3)).has_value());
  auto kinds = receive_only_kinds(pc);
  EXPECT_EQ(std::ranges::count(kinds, media::MediaType::Audio), 64);
  EXPECT_EQ(std::ranges::count(kinds, media::MediaType::Video), 3);
  EXPECT_EQ(log.count("media sections requirement clipped: 64 of 4000000000 audio and 3 of 3 video added"), 1);

  // Brings video close to the limit without going through a request, so the cap of 64 doesn't
  // apply here: 3 held plus 512 - 3 - 10 = 499 makes 502.
  ASSERT_TRUE(add_receive_transceivers(pc, 0, kMaxSectionsPerKind - 3 - 10).has_value());
  // 64 is within the limit for one request, but only 10 places are left, so 10 are added and video
  // stands at 512.
  ASSERT_TRUE(signal(sections(0, 64)).has_value());
  kinds = receive_only_kinds(pc);
  EXPECT_EQ(std::ranges::count(kinds, media::MediaType::Video), kMaxSectionsPerKind);
  // Each kind is bounded on its own: audio goes from 64 to 65, while video is full and stays at
  // 512.
  ASSERT_TRUE(signal(sections(1, 1)).has_value());
  kinds = receive_only_kinds(pc);
  EXPECT_EQ(std::ranges::count(kinds, media::MediaType::Audio), 65);
  EXPECT_EQ(std::ranges::count(kinds, media::MediaType::Video), kMaxSectionsPerKind);
}

// A waiter is the sending half of a one-shot channel kept in a session map, under the client id
// for publications and the request id for the others. The matching response takes the sender and
// completes the receiver that the test holds.
TEST_F(SignalResponses, RepliesReachTheirWaitersAndUnknownOnesAreDropped) {
  make_session(false, false);
  auto [pub_tx, pub_rx] = rt::make_oneshot<pb::TrackInfo>();
  auto [req_tx, req_rx] = rt::make_oneshot<pb::RequestResponse>();
  auto [get_tx, get_rx] = rt::make_oneshot<pb::GetDataBlobResponse>();
  session_->pending_publications.with([&](auto& m) { m.emplace("pista_1", std::move(pub_tx)); });
  session_->pending_requests.with([&](auto& m) { m.emplace(5u, std::move(req_tx)); });
  session_->pending_blob_gets.with([&](auto& m) { m.emplace(6u, std::move(get_tx)); });

  // A publication under a client id nobody waits for succeeds as a response and must leave the
  // waiter for pista_1 in place.
  pb::SignalResponse unknown;
  unknown.mutable_track_published()->set_cid("pista_2");
  unknown.mutable_track_published()->mutable_track()->set_sid("TR_otra");
  ASSERT_TRUE(signal(unknown).has_value());
  EXPECT_FALSE(pub_rx.try_take().has_value());  // still waiting
  EXPECT_EQ(session_->pending_publications.with([](auto& m) { return m.size(); }), 1u);

  pb::SignalResponse published;
  published.mutable_track_published()->set_cid("pista_1");
  published.mutable_track_published()->mutable_track()->set_sid("TR_uno");
  ASSERT_TRUE(signal(published).has_value());
  auto info = pub_rx.try_take();
  // The outer optional tells that the channel has been settled, the inner one that a value came
  // through it.
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->sid(), "TR_uno");

  pb::SignalResponse verdict;
  verdict.mutable_request_response()->set_request_id(5);
  // A refusal is delivered like any other reply: the waiter receives the reason and decides what
  // to do with it, and the response itself is no error.
  verdict.mutable_request_response()->set_reason(pb::RequestResponse::NOT_ALLOWED);
  ASSERT_TRUE(signal(verdict).has_value());
  auto got = req_rx.try_take();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->reason(), pb::RequestResponse::NOT_ALLOWED);

  pb::SignalResponse blob;
  blob.mutable_get_data_blob_response()->set_request_id(6);
  blob.mutable_get_data_blob_response()->set_data("datos");
  ASSERT_TRUE(signal(blob).has_value());
  auto data = get_rx.try_take();
  ASSERT_TRUE(data.has_value() && data->has_value());
  EXPECT_EQ((*data)->data(), "datos");

  pb::SignalResponse missing;
  // The response is set but carries no track info, which makes the handler return an error instead
  // of completing anything.
  missing.mutable_publish_data_track_response();
  auto r = signal(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "internal error: Missing info");
  // Replies go to their waiters alone; none of the responses above produced a session event.
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SignalResponses, ReportingResponsesBecomeTheirSessionEvents) {
  make_session(false, false);
  // The record of identities is an optional set and is given an empty one here, so that the
  // participant update has somewhere to write and the read at the end has a value to dereference.
  session_->seen_identities.with([](auto& seen) { seen.emplace(); });

  pb::SignalResponse update;
  update.mutable_update()->add_participants()->set_identity("ana");
  update.mutable_update()->add_participants()->set_identity("beto");
  pb::SignalResponse mute;
  mute.mutable_mute()->set_sid("TR_a");
  mute.mutable_mute()->set_muted(true);
  pb::SignalResponse token;
  token.set_refresh_token("nuevo");
  pb::SignalResponse subscribed;
  subscribed.mutable_track_subscribed()->set_track_sid("TR_b");
  pb::SignalResponse room;
  room.mutable_room_update()->mutable_room()->set_name("sala");
  pb::SignalResponse quiet;
  // A response without a session event, placed last: six responses go in and five events come out.
  quiet.mutable_stream_state_update();
  for (auto& r : {update, mute, token, subscribed, room, quiet}) ASSERT_TRUE(signal(r).has_value());

  auto events = take_events();
  ASSERT_EQ(events.size(), 5u);
  // Events keep the order of the responses, so each is read by its position; std::get throws if
  // another kind stands there.
  auto& participants = std::get<event::ParticipantUpdate>(events[0]).updates;
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[1].identity(), "beto");
  EXPECT_EQ(std::get<event::TrackMuted>(events[1]).sid, "TR_a");
  EXPECT_TRUE(std::get<event::TrackMuted>(events[1]).muted);
  EXPECT_EQ(std::get<event::RefreshToken>(events[2]).token, "nuevo");
  EXPECT_EQ(std::get<event::LocalTrackSubscribed>(events[3]).track_sid, "TR_b");
  EXPECT_EQ(std::get<event::RoomUpdate>(events[4]).room.name(), "sala");
  // The set is copied out, so the comparison doesn't work on state still guarded by with().
  auto seen = session_->seen_identities.with([](auto& s) { return *s; });
  EXPECT_EQ(seen, (std::set<ParticipantIdentity>{{"ana"}, {"beto"}}));
}

// A participant update's data-track records go to the data-track hook first, by identity,
// without the local participant's own record.
TEST_F(SignalResponses, AParticipantUpdateAnnouncesTheOthersDataTracks) {
  // The hook is given a map from identity to that participant's data tracks. Someone without
  // tracks still appears, with an empty list, so "has none" can be told from "not in the update".
  make_session(false, false);
  session_->local_identity = "yo";
  std::vector<DataTrackHooks::Publications> seen;
  session_->data_tracks.publications = [&](const DataTrackHooks::Publications& p) {
    seen.push_back(p);
    // Checked inside the hook, because afterwards the order could no longer be seen: at this
    // moment the update's own event must not be queued yet.
    EXPECT_TRUE(take_events().empty()) << "before the participant update itself";
  };
  pb::SignalResponse update;
  auto* ana = update.mutable_update()->add_participants();
  ana->set_identity("ana");
  ana->add_data_tracks()->set_sid("DTR_a");
  update.mutable_update()->add_participants()->set_identity("beto");
  auto* own = update.mutable_update()->add_participants();
  // The same identity as the session's own, so this record is left out: three participants go in
  // and two entries reach the hook.
  own->set_identity(session_->local_identity);
  own->add_data_tracks()->set_sid("DTR_own");
  ASSERT_TRUE(signal(update).has_value());
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 2u);
  ASSERT_EQ(seen[0].at("ana").size(), 1u);
  EXPECT_EQ(seen[0].at("ana")[0].sid(), "DTR_a");
  EXPECT_TRUE(seen[0].at("beto").empty());
  // The hook doesn't replace the event; the participant update still follows as one.
  EXPECT_EQ(take_events().size(), 1u);
}

// --- every response kind, sent by the test media server to a joined session -------------

using json = nlohmann::json;

// Joins a real session to a media server process and lets the test inject any response through the
// server's /send endpoint. Session work runs on a thread pool while the test thread waits, polls
// the event queue and reads the server's records of what the session sent. A mark sent after a
// response shows where its events end.
class ServerResponses : public ::testing::Test {
 protected:
  // Set for the whole suite, before its first session is made.
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    EngineOptions o;
    o.rtc_configuration = media::testkit::host_only_config();
    SessionEnvironment env;
    // The session has to accept the test server's certificate, so the server's own CA is passed in
    // as an additional one.
    env.signal.extra_ca_pem = {server_.ca_pem()};
    auto c =
        block(session_connect(server_.url(), server_.mint(room_, identity_), std::move(o), nullptr, std::move(env)));
    ASSERT_TRUE(c.has_value()) << c.error().debug_string();
    connection_.emplace(std::move(*c));
  }

  // The order matters: the session is marked closed, its tasks are told to stop and joined, and
  // only then are the signal client and the peer connections they use closed. The pool stops last,
  // because block() needs its threads for the joins.
  void TearDown() override {
    // Empty when SetUp() failed before the connection was made; TearDown() runs even then.
    if (connection_) {
      auto s = connection_->session->shared();
      s->closed.store(true);
      if (auto tasks = connection_->session->take_tasks()) {
        tasks->close_sender.send(true);
        for (auto& h : tasks->handles) EXPECT_TRUE(block(h.join()).has_value());
      }
      block(s->signal_client->close());
      s->publisher->close();
      if (s->subscriber) s->subscriber->close();
      connection_.reset();
    }
    pool_.stop();
    pool_.join();
  }

  // Runs a coroutine on the pool and waits for it on the test thread. An exception thrown in the
  // coroutine comes out of get(), and the time limit turns a hang into a failed test.
  template <class T>
  T block(rt::asio::awaitable<T> a) {
    auto f = rt::asio::co_spawn(pool_, std::move(a), rt::asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result within 60 s");
    return f.get();
  }

  void send(const json& response) {
    // A reply that contains "status" is taken as the server's refusal, and the message then shows
    // both the response and the reply.
    const auto r = server_.post("/send", {{"room", room_}, {"identity", identity_}, {"response", response}});
    ASSERT_FALSE(r.contains("status")) << response.dump() << " -> " << r.dump();
  }

  // The next session event; none once `end` has passed or the queue has ended.
  std::optional<SessionEvent> next_event(std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
      // No item means nothing is there yet, so it polls again after a short sleep. An item that is
      // itself empty means the queue has ended, and waiting longer would be pointless.
      auto item = connection_->events.try_take();
      if (!item) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!*item) return std::nullopt;
      return std::move(**item);
    }
    return std::nullopt;
  }

  // The session events that `response` produced: a mute request sent after it marks the
  // end, since the session handles responses in the order they came.
  std::vector<SessionEvent> events_of(const json& response) {
    // The counter makes each mark unique, so a mark from an earlier call can't end this one too
    // soon.
    const std::string mark = "marca-" + std::to_string(++marks_);
    send(response);
    send({{"mute", {{"sid", mark}}}});
    std::vector<SessionEvent> out;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (auto e = next_event(end)) {
      // The mark's own event is not returned. Other mute events are kept, since they may belong to
      // the response under test.
      if (auto* m = std::get_if<event::TrackMuted>(&*e); m && m->sid == mark) return out;
      out.push_back(std::move(*e));
    }
    // Reported without stopping the test; the caller still gets the events collected so far.
    ADD_FAILURE() << "the mark never came back after " << response.dump();
    return out;
  }

  // Until the server's answer to the join's offer was applied; the events before it are
  // dropped, and so is anything still on its way (a mark goes round once).
  bool wait_until_answered() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (auto e = next_event(end)) {
      // This event is emitted when an answer has been applied. The join response sent next gives
      // no event of its own, so it serves only to carry a mark round and flush whatever was queued
      // before it.
      if (std::holds_alternative<event::RefreshPublishingLayers>(*e)) {
        (void)events_of({{"join", json::object()}});
        return true;
      }
    }
    return false;
  }

  std::vector<json> requests_received(const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : server_.records(identity_))
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }
  std::size_t offers_received() { return requests_received("offer").size(); }

  // Declared first and so destroyed last, after the objects that may still refer to its threads.
  rt::asio::thread_pool pool_{4};
  ::vokari::testkit::MediaServerProcess server_;
  std::string identity_ = ::vokari::testkit::random_hex(64);  // the server wants 64 hex digits
  // A random room name keeps the participants of one test out of another's room.
  std::string room_ = "sala-" + ::vokari::testkit::random_hex(8);
  std::optional<SessionConnection> connection_;
  int marks_ = 0;
};

TEST_F(ServerResponses, EachResponseKindHasItsReaction) {
  auto& s = *connection_->session->shared();
  // The table relies on this mode: in two-connection mode the offer row would be handled instead
  // of ignored.
  ASSERT_TRUE(s.single_pc_mode);
  // The events of the join have to be gone first, or they would be counted for the first row.
  ASSERT_TRUE(wait_until_answered());

  // Each row: the response and the index of the one session event it gives (-1: none).
  const auto index = [](auto e) { return static_cast<int>(SessionEvent(std::move(e)).index()); };
  struct Row {
    json response;
    int event;
  };
  // The expected index is taken from a default-built event of the wanted type, so the table stays
  // right if the alternatives of SessionEvent are reordered.
  const std::vector<Row> rows{
      {{{"join", json::object()}}, -1},
      {{{"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}, -1},  // single-PC: ignored
      {{{"update", {{"participants", {{{"identity", "ana"}, {"sid", "PA_ana"}}}}}}}, index(event::ParticipantUpdate{})},
      {{{"trackPublished", {{"cid", "nadie"}, {"track", {{"sid", "TR_nadie"}}}}}}, -1},
      {{{"speakersChanged", {{"speakers", {{{"sid", "PA_ana"}, {"level", 0.5}}}}}}}, index(event::SpeakersChanged{})},
      {{{"roomUpdate", {{"room", {{"name", room_}}}}}}, index(event::RoomUpdate{})},
      {{{"connectionQuality", {{"updates", {{{"participantSid", "PA_ana"}}}}}}}, index(event::ConnectionQuality{})},
      {{{"streamStateUpdate", json::object()}}, -1},
      {{{"subscribedQualityUpdate", {{"trackSid", "TR_a"}}}}, index(event::SubscribedQualityUpdate{})},
      {{{"subscriptionPermissionUpdate", json::object()}}, -1},
      {{{"refreshToken", "ficha-nueva"}}, index(event::RefreshToken{})},
      {{{"trackUnpublished", {{"trackSid", "TR_a"}}}}, -1},
      {{{"pong", "12"}}, -1},
      {{{"pongResp", json::object()}}, -1},
      {{{"reconnect", json::object()}}, -1},
      {{{"subscriptionResponse", json::object()}}, -1},
      {{{"requestResponse", {{"requestId", 99}}}}, -1},  // nobody waits
      {{{"trackSubscribed", {{"trackSid", "TR_propia"}}}}, index(event::LocalTrackSubscribed{})},
      {{{"roomMoved", {{"token", "otra-ficha"}}}}, index(event::RoomMoved{})},
      {{{"subscribedAudioCodecUpdate", json::object()}}, -1},
      {{{"publishDataTrackResponse", json::object()}}, -1},  // an error, logged
      {{{"unpublishDataTrackResponse", json::object()}}, -1},
      {{{"dataTrackSubscriberHandles", json::object()}}, -1},
      {{{"storeDataBlobResponse", {{"requestId", 3}}}}, -1},
      {{{"getDataBlobResponse", {{"requestId", 4}}}}, -1},
      {{{"leave", {{"reason", "ROOM_DELETED"}, {"action", "RESUME"}}}}, index(event::Close{})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response.dump());
    auto events = events_of(row.response);
    if (row.event < 0) {
      // front() is evaluated only when the check fails, and then the list has an element; for an
      // empty list it is not reached.
      EXPECT_TRUE(events.empty()) << debug_string(events.front());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(static_cast<int>(events[0].index()), row.event) << debug_string(events[0]);
      // The refresh event also carries the server's address, which the response itself doesn't
      // contain.
      if (auto* t = std::get_if<event::RefreshToken>(&events[0])) {
        EXPECT_EQ(t->token, "ficha-nueva");
        EXPECT_EQ(t->url, server_.url());
      }
      if (auto* c = std::get_if<event::Close>(&events[0])) {
        EXPECT_EQ(c->reason, DisconnectReason::RoomDeleted);
        EXPECT_EQ(c->action, LeaveAction::Resume);
      }
    }
  }

  // A media-sections request makes the publisher offer again, with the new sections.
  const auto offers = offers_received();
  // The effect is a new offer and not a session event, so it is watched through the offers the
  // server has recorded, counted beforehand.
  send({{"mediaSectionsRequirement", {{"numAudios", 1}, {"numVideos", 1}}}});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (offers_received() == offers && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GT(offers_received(), offers);
}

// Another participant publishes four tones: the session's three receive-only audio
// sections from the join carry three, the server asks for a fourth, the session offers
// again with it, and every track arrives once, named by the answers' track ids.
TEST_F(ServerResponses, TracksOfAnotherParticipantArriveNamedAndOneNeedsASectionAskedFor) {
  auto& s = *connection_->session->shared();
  // Done before the other participant joins, so that flushing the join's events can't swallow a
  // track event.
  ASSERT_TRUE(wait_until_answered());
  e2e::ClientOptions options;
  options.label = "otra";
  e2e::TestClient other(server_, room_, options);
  ASSERT_TRUE(other.join());
  std::set<std::string> published;
  for (double hz : {330.0, 440.0, 550.0, 660.0}) {
    const auto sid = other.publish_tone(hz);
    ASSERT_TRUE(sid.has_value());
    // The server's ids of the four tracks, against which the arriving ones are checked.
    published.insert(*sid);
  }

  std::map<std::string, std::string> named;  // track sid -> mid
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Ends when all four ids have been seen. If time runs out, next_event() returns nothing and the
  // assertion says how many had arrived.
  while (named.size() < published.size()) {
    auto e = next_event(end);
    ASSERT_TRUE(e.has_value()) << named.size() << " tracks arrived";
    auto* t = std::get_if<event::MediaTrack>(&*e);
    // Participant updates and other events come in between and are passed over.
    if (t == nullptr) continue;
    const auto mid = t->transceiver.mid();
    ASSERT_TRUE(mid.has_value());
    // The event itself is matched by its mid; the id comes from the table the answers filled, so
    // the answer must have been stored before the track was reported.
    const auto sid = track_id_for_mid(s, *mid);
    ASSERT_TRUE(sid.has_value()) << "mid " << *mid;
    EXPECT_TRUE(published.contains(*sid)) << *sid;
    EXPECT_NE(t->stream.id().find(*sid), std::string::npos) << t->stream.id();
    // emplace() refuses an id that is already there, which is how a track reported twice is
    // noticed.
    EXPECT_TRUE(named.emplace(*sid, *mid).second) << "reported twice: " << *sid;
  }
  // Three sections came with the join; the fourth was asked for and offered afterwards.
  EXPECT_GE(offers_received(), 1u);
  const auto transceivers = media::peer_connection_transceivers(s.publisher->peer_connection());
  // Three audio sections from the join and at least the one asked for later make four or more.
  EXPECT_GE(
      std::ranges::count_if(transceivers, [](const auto& t) { return t.media_type() == media::MediaType::Audio; }), 4);
  other.leave();
}

}  // namespace
}  // namespace vokari::rtc_engine
