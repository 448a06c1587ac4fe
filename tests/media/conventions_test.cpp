// The binding's conventions: error values, printed forms, code conversions and their
// fault stops, handler slots, session descriptions, candidates and data channels
// (without a network: the library objects are parsed, or faked where a channel is needed).
#include <gtest/gtest.h>

#include <api/data_channel_interface.h>
#include <api/make_ref_counted.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "media/factory/factory.h"
#include "media/factory/native.h"
#include "media/peer/peer_observer.h"

namespace vokari::media {
namespace {

using Native = webrtc::PeerConnectionInterface;

// Serves both as input and as the expected printed form, so it must stay in exactly the order and
// spelling in which the library prints a candidate.
constexpr const char* kCandidateLine = "candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host generation 0";

// --- RtcError --------------------------------------------------------------------------------

TEST(RtcErrorTest, MediaLibraryTypesMapToInvalidStateOrInternal) {
  // The codes are plain integers so that values outside the native enumeration, -1 and 99, can be
  // tried as well. Only 6 keeps a type of its own; everything else listed falls back to Internal
  // instead of stopping the program.
  struct Case {
    int native;
    RtcErrorType want;
  } cases[] = {{0, RtcErrorType::Internal},  {1, RtcErrorType::Internal},     {3, RtcErrorType::Internal},
               {5, RtcErrorType::Internal},  {6, RtcErrorType::InvalidState}, {7, RtcErrorType::Internal},
               {10, RtcErrorType::Internal}, {-1, RtcErrorType::Internal},    {99, RtcErrorType::Internal}};
  for (const auto& c : cases) {
    auto e = rtc_error_from_native(c.native, "msg");
    EXPECT_EQ(e.error_type, c.want) << c.native;
    EXPECT_EQ(e.message, "msg");
  }
  EXPECT_EQ(rtc_error_from_native(6, "").message, "");
  // The overload that takes the library's error object must agree with the one that takes a bare
  // code and text.
  webrtc::RTCError native(webrtc::RTCErrorType::INVALID_STATE, "Called in wrong state: stable");
  EXPECT_EQ(rtc_error_from_native(native), (RtcError{RtcErrorType::InvalidState, "Called in wrong state: stable"}));
  EXPECT_EQ(rtc_error_from_native(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "p")).error_type,
            RtcErrorType::Internal);
}

// The plain form inserts the message as it is, so an empty one leaves the trailing "- ". The debug
// form quotes the message and escapes quotes inside it.
TEST(RtcErrorTest, PrintedForms) {
  EXPECT_EQ(to_string(RtcError{RtcErrorType::InvalidState, "x"}), "an RtcError occurred: InvalidState - x");
  EXPECT_EQ(to_string(RtcError{RtcErrorType::InvalidSdp, ""}), "an RtcError occurred: InvalidSdp - ");
  EXPECT_EQ(debug_string(RtcError{RtcErrorType::Internal, "a \"b\""}),
            R"(RtcError { error_type: Internal, message: "a \"b\"" })");
}

// --- SdpType, descriptions, candidates ---------------------------------------------------------

TEST(SdpTypeTest, TextsBothWays) {
  const std::pair<SdpType, const char*> table[] = {{SdpType::Offer, "offer"},
                                                   {SdpType::PrAnswer, "pranswer"},
                                                   {SdpType::Answer, "answer"},
                                                   {SdpType::Rollback, "rollback"}};
  for (auto [type, text] : table) {
    EXPECT_EQ(sdp_type_as_text(type), text);
    EXPECT_EQ(sdp_type_from_text(text), type);
  }
  // Matching is exact: case, surrounding spaces and a hyphen all make the text invalid, and the
  // error is a fixed text that does not repeat the input.
  for (const char* bad : {"Offer", " offer", "offer ", "", "ANSWER", "pr-answer"}) {
    EXPECT_EQ(sdp_type_from_text(bad), std::unexpected(std::string("invalid SdpType"))) << '"' << bad << '"';
  }
  EXPECT_EQ(debug_string(SdpType::PrAnswer), "PrAnswer");
  // The enumerators keep the numbering of the codes 0 to 3, so casting back gives the code again.
  for (int code = 0; code < 4; ++code) EXPECT_EQ(static_cast<int>(sdp_type_from_code(code)), code);
}

// One data channel section with ICE credentials, a fingerprint and a setup role. The tests search
// the printed description for its `a=mid` and `a=sctp-port` lines, so those must stay.
std::string minimal_sdp() {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

TEST(SessionDescriptionTest, ParsesPrintsAndClones) {
  auto desc = session_description_parse(minimal_sdp(), SdpType::Offer);
  ASSERT_TRUE(desc) << to_string(desc.error());
  EXPECT_EQ(desc->sdp_type(), SdpType::Offer);
  EXPECT_NE(desc->to_string().find("a=mid:0"), std::string::npos);
  // The original is moved out and destroyed before the copy is read. A clone that shared the
  // native description would then be reading freed memory.
  auto copy = desc->clone();
  { auto gone = std::move(*desc); }
  EXPECT_EQ(copy.sdp_type(), SdpType::Offer);
  EXPECT_NE(copy.to_string().find("a=sctp-port:5000"), std::string::npos);
  auto answer = session_description_parse(minimal_sdp(), SdpType::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->debug_string(), "SessionDescription { sdp_type: Answer }");
}

// Each failure keeps the offending line apart from the explanation. Only the line is compared
// exactly; the explanation is the library's own wording and need only be present.
TEST(SessionDescriptionTest, ParseFailuresCarryLineAndDescription) {
  struct Case {
    std::string sdp;
    std::string line;  // the offending line as the library reports it
  } cases[] = {
      {"", ""},
      {"x=0\r\n", "x=0"},
      {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:bogus\r\na=mid:0\r\n",
       "a=setup:bogus"},
      {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio notaport RTP/SAVPF 111\r\n",
       "m=audio notaport RTP/SAVPF 111"},
      // Sections of an unknown kind over DTLS/SCTP: the library parses them but cannot
      // print them (a server's description is printed before it is set).
      {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=n 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "m=n 9 UDP/DTLS/SCTP webrtc-datachannel"},
      {"v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
       "a=mid:0\nm=n 9 DTLS/SCTP 5000\n",
       "m=n 9 DTLS/SCTP 5000"},
  };
  for (const auto& c : cases) {
    auto r = session_description_parse(c.sdp, SdpType::Offer);
    ASSERT_FALSE(r) << c.sdp;
    EXPECT_EQ(r.error().line, c.line) << c.sdp;
    EXPECT_FALSE(r.error().description.empty()) << c.sdp;
    // The printed form is rebuilt from the two fields, so it holds whatever wording the library
    // chose.
    EXPECT_EQ(to_string(r.error()), "Failed to parse sdp: " + c.line + " - " + r.error().description);
  }
  // An empty line is not left out of the text: its place stays, which gives two spaces before the
  // dash.
  EXPECT_EQ(to_string(SdpParseError{"", "Expect line: v="}), "Failed to parse sdp:  - Expect line: v=");
  EXPECT_EQ(debug_string(SdpParseError{"a=x", "bad"}), R"(SdpParseError { line: "a=x", description: "bad" })");
}

// An empty mid and index 0 are ordinary values and must come back unchanged, not be taken for
// missing ones.
TEST(IceCandidateTest, ParsesAccessorsAndClone) {
  auto c = ice_candidate_parse("", 0, kCandidateLine);
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_EQ(c->sdp_mid(), "");
  EXPECT_EQ(c->sdp_mline_index(), 0);
  EXPECT_EQ(c->to_string(), kCandidateLine);
  auto other = ice_candidate_parse("audio", 3, kCandidateLine);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sdp_mid(), "audio");
  EXPECT_EQ(other->sdp_mline_index(), 3);
  auto clone = other->clone();
  // Different native objects prove that the clone is a copy of its own and not a second handle to
  // the same candidate.
  EXPECT_NE(&native_of(clone), &native_of(*other));
  EXPECT_EQ(clone.to_string(), other->to_string());
  EXPECT_EQ(clone.sdp_mid(), "audio");
  EXPECT_EQ(c->debug_string(), std::string("IceCandidate { candidate: \"") + kCandidateLine + "\" }");
}

TEST(IceCandidateTest, ParseFailures) {
  for (const char* bad : {"", "candidate:", "candidate:1 1 udp notanumber 1.2.3.4 5 typ host", "hello"}) {
    auto r = ice_candidate_parse("0", 0, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().description.empty()) << bad;
  }
}

// --- enumeration and null-handle fault stops ------------------------------------------------------

class FaultStops : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the program instead of
  // a bare fork, which matters when library threads may already exist. Googletest restores its
  // flags after every test, so this is set again each time.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// `first_bad` is the number of valid codes, so one field gives both the range to accept and the
// first code that must stop the program.
TEST_F(FaultStops, CodesOutOfRange) {
  struct Case {
    std::function<void(int)> convert;
    int first_bad;
    const char* text;
  } cases[] = {
      {[](int c) { signaling_state_from_code(c); }, 6, "unknown SignalingState"},
      {[](int c) { peer_connection_state_from_code(c); }, 6, "unknown PeerConnectionState"},
      {[](int c) { ice_connection_state_from_code(c); }, 8, "unknown IceConnectionState"},
      {[](int c) { ice_gathering_state_from_code(c); }, 3, "unknown IceGatheringState"},
      {[](int c) { sdp_type_from_code(c); }, 4, "unknown SdpType"},
      {[](int c) { data_channel_state_from_code(c); }, 4, "unknown data channel state"},
  };
  for (const auto& c : cases) {
    // These calls run in the test process itself, not in a death-test child: a stop on a valid
    // code would end the whole program.
    for (int code = 0; code < c.first_bad; ++code) c.convert(code);  // in range: no stop
    EXPECT_DEATH(c.convert(c.first_bad), c.text);
    EXPECT_DEATH(c.convert(-1), c.text);
  }
  // Code 7 is still in range for ICE connections, which is why their first bad code is 8 while the
  // other connection states stop at 6.
  EXPECT_EQ(ice_connection_state_from_code(7), IceConnectionState::Max);
}

// A default-constructed handle is allowed to exist; using it is what stops the program. The text
// tells shared handles from unique ones, and reading through an empty unique handle from taking
// its native object away.
TEST_F(FaultStops, EmptyHandles) {
  EXPECT_DEATH(PeerConnection().signaling_state(), "empty shared handle: PeerConnection");
  EXPECT_DEATH(DataChannel().label(), "empty shared handle: DataChannel");
  EXPECT_DEATH(IceCandidate().sdp_mid(), "empty shared handle: IceCandidate");
  EXPECT_DEATH(SessionDescription().to_string(), "empty unique handle: SessionDescription");
  EXPECT_DEATH(
      {
        SessionDescription empty;
        release_native(empty);
      },
      "change through an empty unique handle: SessionDescription");
  EXPECT_DEATH(PeerConnectionFactory().create_peer_connection({}), "empty shared handle: PeerConnectionFactory");
}

// --- handler slots -------------------------------------------------------------------------------

TEST(HandlerSlotTest, SetterWaitsForTheRunningHandlerAndNewOneSeesOnlyLaterEvents) {
  HandlerSlot<int> slot;
  // The two promises fix the order without guessing at times: `entered` says that the old handler
  // is running, and `release` lets it finish.
  std::promise<void> entered, release;
  // A shared future can be copied, so the handler captures its own copy by value.
  auto release_future = release.get_future().share();
  std::vector<int> old_seen, new_seen;
  slot.set([&, release_future](int v) {
    old_seen.push_back(v);
    entered.set_value();
    release_future.wait();
  });
  // `deliver` takes a function that builds the arguments, not the arguments themselves, so an
  // empty slot can skip the conversion.
  std::thread deliverer([&] { slot.deliver([] { return std::tuple{1}; }); });
  // Without this wait the setter could replace the handler before the event reached it, and there
  // would be nothing to wait for.
  entered.get_future().wait();
  std::atomic<bool> replaced{false};
  std::thread setter([&] {
    slot.set([&](int v) { new_seen.push_back(v); });
    replaced = true;
  });
  // Gives the setter time to reach the slot. If `set` did not wait for the running handler,
  // `replaced` would normally be true by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced.load());  // still inside the old handler
  release.set_value();
  deliverer.join();
  setter.join();
  EXPECT_TRUE(replaced.load());
  // The second event goes to the new handler alone: 1 was seen only by the old one and 2 only by
  // the new one.
  slot.deliver([] { return std::tuple{2}; });
  EXPECT_EQ(old_seen, std::vector<int>{1});
  EXPECT_EQ(new_seen, std::vector<int>{2});
}

// `deliver` returns false and never calls the function that makes the values. The observer relies
// on this for events that nobody listens to.
TEST(HandlerSlotTest, EmptySlotConvertsNothing) {
  HandlerSlot<int> slot;
  bool converted = false;
  EXPECT_FALSE(slot.deliver([&] {
    converted = true;
    return std::tuple{1};
  }));
  EXPECT_FALSE(converted);
  slot.set([](int) {});
  slot.clear();
  EXPECT_FALSE(slot.installed());
}

// Destroys a token's handler and records its slot number.
struct DestroyProbe {
  // A moved-from probe has a null `order` and records nothing, so only the one that ends up inside
  // the slot counts, however often the lambda is moved on its way there. The declared move
  // constructor also removes copying, so the slot must accept handlers that can only be moved.
  int slot;
  std::shared_ptr<std::vector<int>> order;
  DestroyProbe(int s, std::shared_ptr<std::vector<int>> o) : slot(s), order(std::move(o)) {}
  DestroyProbe(DestroyProbe&& other) noexcept : slot(other.slot), order(std::move(other.order)) {}
  ~DestroyProbe() {
    if (order) order->push_back(slot);
  }
};

// The handlers are installed as 8, 0, 6, 2, so neither the order of installation nor its reverse
// would give the expected 0, 2, 6, 8. Slots without a handler add nothing.
TEST(PeerObserverTest, HandlersAreDestroyedInSlotOrder) {
  auto order = std::make_shared<std::vector<int>>();
  {
    detail::PeerObserver o;
    o.track.set([p = DestroyProbe(8, order)](TrackEvent) {});
    o.connection_state.set([p = DestroyProbe(0, order)](PeerConnectionState) {});
    o.negotiation_needed.set([p = DestroyProbe(6, order)](std::uint32_t) {});
    o.ice_candidate.set([p = DestroyProbe(2, order)](IceCandidate) {});
  }
  EXPECT_EQ(*order, (std::vector<int>{0, 2, 6, 8}));
}

// Events for empty slots are dropped unconverted: out-of-range codes stop nothing, null
// handles are never touched, and a handler installed later does not see them.
TEST(PeerObserverTest, EventsForEmptySlotsAreDroppedUnconverted) {
  // The calls below would stop the program or touch a null pointer if the observer converted
  // before looking for a handler.
  detail::PeerObserver o;
  // (Out-of-range values the native enumerations can still hold.)
  o.OnSignalingChange(static_cast<Native::SignalingState>(7));
  o.OnConnectionChange(static_cast<Native::PeerConnectionState>(99));
  o.OnIceGatheringChange(static_cast<Native::IceGatheringState>(3));
  o.OnIceCandidate(nullptr);
  o.OnDataChannel(nullptr);
  o.OnTrack(nullptr);  // asks nothing of the transceiver
  o.OnNegotiationNeededEvent(5);
  o.OnIceCandidateError("a", 1, "u", 2, "t");
  // Notifications the binding never forwards.
  o.OnAddStream(nullptr);
  o.OnRemoveStream(nullptr);
  o.OnRenegotiationNeeded();
  o.OnIceConnectionChange(Native::kIceConnectionChecking);
  o.OnIceCandidatesRemoved({});
  o.OnIceConnectionReceivingChange(true);
  o.OnAddTrack(nullptr, {});
  o.OnRemoveTrack(nullptr);
  o.OnInterestingUsage(1);

  std::vector<std::uint32_t> ids;
  // Installed only now, after the event with id 5: nothing is stored for a late listener.
  o.negotiation_needed.set([&](std::uint32_t id) { ids.push_back(id); });
  o.OnNegotiationNeededEvent(0);
  EXPECT_EQ(ids, std::vector<std::uint32_t>{0});  // passed unchanged, also 0; the earlier 5 is gone
}

TEST(PeerObserverTest, InstalledHandlersGetConvertedValues) {
  detail::PeerObserver o;
  std::vector<IceConnectionState> ice;
  std::vector<IceCandidateError> errors;
  std::vector<std::string> candidates;
  o.ice_connection.set([&](IceConnectionState s) { ice.push_back(s); });
  o.ice_candidate_error.set([&](IceCandidateError e) { errors.push_back(std::move(e)); });
  o.ice_candidate.set([&](IceCandidate c) { candidates.push_back(c.to_string()); });
  // ICE connection states come from the standardized notification. The older
  // `OnIceConnectionChange` is among those never forwarded, so a change made there would not reach
  // this handler.
  o.OnStandardizedIceConnectionChange(Native::kIceConnectionCompleted);
  o.OnStandardizedIceConnectionChange(static_cast<Native::IceConnectionState>(7));
  // Empty texts and a zero port are passed on as they are; 701 shows that the code arrives next to
  // them unchanged.
  o.OnIceCandidateError("", 0, "", 701, "");
  auto c = ice_candidate_parse("0", 0, kCandidateLine);
  ASSERT_TRUE(c);
  // The library only lends the candidate for the call. Here `c` still owns it afterwards, so the
  // observer has to hand the handler a copy and must not take the pointer over.
  o.OnIceCandidate(&native_of(*c));
  EXPECT_EQ(ice, (std::vector<IceConnectionState>{IceConnectionState::Completed, IceConnectionState::Max}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (IceCandidateError{"", 0, "", 701, ""}));
  EXPECT_EQ(debug_string(errors[0]),
            R"(IceCandidateError { address: "", port: 0, url: "", error_code: 701, error_text: "" })");
  EXPECT_EQ(candidates, std::vector<std::string>{kCandidateLine});
}

// The counterpart of the test with empty slots: once a handler is installed, the value is
// converted and a code outside the range stops the program. 6 and 3 are the first bad codes.
TEST_F(FaultStops, OutOfRangeCodeWithHandlerInstalled) {
  detail::PeerObserver o;
  o.signaling.set([](SignalingState) {});
  o.connection_state.set([](PeerConnectionState) {});
  o.ice_gathering.set([](IceGatheringState) {});
  EXPECT_DEATH(o.OnSignalingChange(static_cast<Native::SignalingState>(6)), "unknown SignalingState");
  EXPECT_DEATH(o.OnConnectionChange(static_cast<Native::PeerConnectionState>(6)), "unknown PeerConnectionState");
  EXPECT_DEATH(o.OnIceGatheringChange(static_cast<Native::IceGatheringState>(3)), "unknown IceGatheringState");
}

// --- data channels on a fake media-library channel -----------------------------------------------

class FakeChannel : public webrtc::DataChannelInterface {
 public:
  // The fake keeps the bare observer pointer, and the tests call through it to play the library's
  // notifications. The counters show how often the binding registered and unregistered.
  void RegisterObserver(webrtc::DataChannelObserver* o) override {
    observer = o;
    ++registrations;
  }
  void UnregisterObserver() override {
    observer = nullptr;
    ++unregistrations;
  }
  std::string label() const override { return "_reliable"; }
  bool reliable() const override { return true; }
  int id() const override { return 100; }
  // Counts each question, because in the real library this call can block. The code is a plain
  // integer so that tests can also report states that do not exist.
  DataState state() const override {
    ++state_reads;
    return static_cast<DataState>(state_code);
  }
  uint32_t messages_sent() const override { return 0; }
  uint64_t bytes_sent() const override { return 0; }
  uint32_t messages_received() const override { return 0; }
  uint64_t bytes_received() const override { return 0; }
  uint64_t buffered_amount() const override { return 0; }
  void Close() override {}
  // The data is recorded before the answer is given, so a refused message also appears in `sent`.
  bool Send(const webrtc::DataBuffer& buffer) override {
    sent.emplace_back(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.size());
    return accept;
  }

  webrtc::DataChannelObserver* observer = nullptr;
  int registrations = 0, unregistrations = 0;
  int state_code = 1;
  mutable int state_reads = 0;
  bool accept = true;
  std::vector<std::string> sent;
};

TEST(DataChannelTest, ObserverRegisteredAtOnceAndUnregisteredWithTheLastCopy) {
  // The test holds a reference of its own, so the fake can still be examined after the last
  // `DataChannel` has gone.
  auto native = rtc::make_ref_counted<FakeChannel>();
  {
    DataChannel dc = data_channel_from_native(native);
    EXPECT_EQ(native->registrations, 1);
    EXPECT_NE(native->observer, nullptr);
    // Two handles now share one observer. Replacing `dc` drops the first of them, which must not
    // unregister while `copy` still uses the channel.
    DataChannel copy = dc;
    dc = DataChannel();
    EXPECT_EQ(native->unregistrations, 0);
    EXPECT_EQ(copy.debug_string(), R"(DataChannel { id: 100, label: "_reliable", state: Open })");
  }
  // The library's channel lives on, but no longer calls into the gone observer.
  EXPECT_EQ(native->unregistrations, 1);
  EXPECT_EQ(native->observer, nullptr);
}

TEST(DataChannelTest, NotificationsWithoutHandlerAreLost) {
  auto native = rtc::make_ref_counted<FakeChannel>();
  DataChannel dc = data_channel_from_native(native);
  native->state_code = 9;  // out of range, but nobody listens: no stop
  // These three notifications come before any handler exists. They are not queued, so the expected
  // lists hold only what follows the setters.
  native->observer->OnStateChange();
  native->observer->OnMessage(webrtc::DataBuffer("early"));
  native->observer->OnBufferedAmountChange(5);
  std::vector<std::string> messages;
  std::vector<std::uint64_t> sent;
  std::vector<DataChannelState> states;
  dc.set_on_message([&](const DataBuffer& b) { messages.emplace_back(b.data.begin(), b.data.end()); });
  dc.set_on_buffered_amount_change([&](std::uint64_t n) { sent.push_back(n); });
  dc.set_on_state_change([&](DataChannelState s) { states.push_back(s); });
  native->observer->OnMessage(webrtc::DataBuffer("late"));
  native->observer->OnBufferedAmountChange(7);
  // Code 2 is Closing. The earlier 9 leaves no trace in `states`, although it was reported.
  native->state_code = 2;
  native->observer->OnStateChange();
  EXPECT_EQ(messages, std::vector<std::string>{"late"});
  EXPECT_EQ(sent, std::vector<std::uint64_t>{7});
  EXPECT_EQ(states, std::vector<DataChannelState>{DataChannelState::Closing});
}

// Runs `notify` (a notification of the media library) on a thread of its own. A
// notification that never returns has left the library's thread stuck for good: the test
// fails and the program ends, since that thread cannot be joined.
void returns_in_time(std::function<void()> notify) {
  // The promise is shared with the detached thread, which may still be running when this function
  // leaves.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([done, notify = std::move(notify)] {
    notify();
    done->set_value();
  }).detach();
  if (returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  ADD_FAILURE() << "the notification never returned: its thread is stuck";
  // `_Exit` does not flush the standard streams, so without this the failure message could be
  // lost.
  std::fflush(stdout);
  std::_Exit(1);
}

// A handler may drop the last copy of its own channel: the channel goes after the
// notification returned (its slot is held while the handler runs).
TEST(DataChannelTest, AHandlerMayDropTheLastCopyOfItsOwnChannel) {
  auto native = rtc::make_ref_counted<FakeChannel>();
  // The handler captures `holder`, and the channel in `holder` owns the handler: a cycle that
  // keeps the channel alive until the handler itself empties the optional.
  auto holder = std::make_shared<std::optional<DataChannel>>(data_channel_from_native(native));
  auto probe = std::make_shared<int>(0);
  // `probe` is moved into the handler, which becomes its only owner. The weak pointer therefore
  // expires exactly when the handler is destroyed, without keeping it alive.
  std::weak_ptr<int> handler_gone = probe;
  (*holder)->set_on_message([holder, probe = std::move(probe)](const DataBuffer&) { holder->reset(); });
  // Read beforehand, because the fake sets its observer to null as soon as the channel
  // unregisters.
  webrtc::DataChannelObserver* observer = native->observer;
  returns_in_time([&] { observer->OnMessage(webrtc::DataBuffer("adios")); });
  EXPECT_TRUE(handler_gone.expired()) << "the channel and its handler went with the last copy";
  EXPECT_EQ(native->unregistrations, 1);
}

// The same for a connection: here the library is inside Close(), which notifies the
// state changes of the closing on the signalling thread.
TEST(PeerObserverTest, AHandlerMayDropTheLastCopyOfItsOwnConnection) {
  auto factory = PeerConnectionFactory::create();
  auto made = factory.create_peer_connection({});
  ASSERT_TRUE(made);
  // A reference of the test's own keeps the native connection alive after the wrapper is gone, so
  // `Close` can finish and the final state can be read. It must be taken before `made` is moved
  // away.
  rtc::scoped_refptr<Native> native(&native_of(*made));
  // The same cycle as with the channel: the connection owns the handler, and the handler holds the
  // connection until it calls `reset`.
  auto holder = std::make_shared<std::optional<PeerConnection>>(std::move(*made));
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> handler_gone = probe;
  (*holder)->set_on_signaling_state_change([holder, probe = std::move(probe)](SignalingState) { holder->reset(); });
  // Closing notifies the signalling state, which runs the handler and drops the last wrapper in
  // the middle of the library's own call. A release that waited for that call to end would never
  // return.
  returns_in_time([&] { native->Close(); });
  // The connection's release was handed to the signalling thread; once it ran, the
  // handlers are gone with the observer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The release finishes on another thread at a time the test cannot know, so this polls up to the
  // deadline instead of checking once.
  while (!handler_gone.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(handler_gone.expired());
  EXPECT_EQ(native->signaling_state(), Native::kClosed);
}

TEST_F(FaultStops, DataChannelStateOutOfRangeWithHandler) {
  auto native = rtc::make_ref_counted<FakeChannel>();
  DataChannel dc = data_channel_from_native(native);
  dc.set_on_state_change([](DataChannelState) {});
  // Codes 0 to 3 are the valid channel states, so 4 is the first to stop the program. With no
  // handler installed, the same kind of report is ignored.
  native->state_code = 4;
  EXPECT_DEATH(native->observer->OnStateChange(), "unknown data channel state");
}

TEST(DataChannelTest, TheStateIsTheLastReportedOneAndNeverAskedOfTheLibraryAgain) {
  // Asking the library is a blocking call on its signalling thread: the state is read
  // once at creation and then follows the library's reports.
  auto native = rtc::make_ref_counted<FakeChannel>();
  native->state_code = 0;
  DataChannel dc = data_channel_from_native(native);
  // The count is taken after creation and serves as the base, so the test does not depend on how
  // many reads creation itself needs.
  const int reads = native->state_reads;
  EXPECT_EQ(dc.state(), DataChannelState::Connecting);
  native->state_code = 1;
  native->observer->OnStateChange();  // no handler: the state is kept all the same
  // Three questions in a row must not add to the count of reads.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dc.state(), DataChannelState::Open);
  std::vector<DataChannelState> seen;
  dc.set_on_state_change([&](DataChannelState s) { seen.push_back(s); });
  native->state_code = 2;
  native->observer->OnStateChange();
  EXPECT_EQ(dc.state(), DataChannelState::Closing);
  EXPECT_EQ(seen, std::vector{DataChannelState::Closing});
  // Two reports were made, one without a handler and one with it, and each reads the state once.
  EXPECT_EQ(native->state_reads, reads + 2) << "one read per report, none per question";
}

TEST(DataChannelTest, SendChecksTextOnlyAndReportsRefusals) {
  auto native = rtc::make_ref_counted<FakeChannel>();
  DataChannel dc = data_channel_from_native(native);
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the first one already fails the check.
  const std::uint8_t not_utf8[] = {0xff, 0xfe};
  // The second argument says whether the data is binary. As text, these bytes are refused before
  // the library is asked, which the empty `sent` confirms.
  auto r = dc.send(not_utf8, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DataChannelError::Kind::Utf8);
  EXPECT_EQ(to_string(r.error()), "only utf8 strings can be sent");
  EXPECT_TRUE(native->sent.empty());
  EXPECT_TRUE(dc.send(not_utf8, true));  // binary is never checked
  EXPECT_TRUE(dc.send_text("ñandú"));
  // From here the fake refuses. That gives the other kind of error, whose text has to leave the
  // cause open, since the library reports only success or failure.
  native->accept = false;
  r = dc.send_text("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DataChannelError::Kind::Send);
  EXPECT_EQ(to_string(r.error()), "failed to send data, dc not open? send buffer is full ?");
  // The refused "x" is listed because it reached the library; the invalid text is not, so the
  // binary message comes first.
  EXPECT_EQ(native->sent, (std::vector<std::string>{"\xff\xfe", "ñandú", "x"}));
}

// `valid_up_to` counts the bytes before the fault, and `error_len` gives the length of the faulty
// part. It is empty when the input merely ends inside a sequence that more bytes could complete.
// In "x\xe2\x82(" the x is valid, giving 1, and two bytes begin a sequence that "(" breaks off,
// giving 2.
TEST(DataChannelTest, Utf8Check) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
  } cases[] = {
      {"", true, 0, {}},
      {"hola", true, 0, {}},
      {"ñ€😀", true, 0, {}},
      {"ab\xff", false, 2, 1},
      {"a\xc3", false, 1, std::nullopt},  // ends inside a sequence
      {"a\xc3(", false, 1, 1},            // bad continuation
      {"\xc0\xaf", false, 0, 1},          // overlong
      {"\xe0\x80\x80", false, 0, 1},      // overlong, three bytes
      {"\xed\xa0\x80", false, 0, 1},      // surrogate
      {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xe2\x82", false, 0, std::nullopt},
      {"x\xe2\x82(", false, 1, 2},
  };
  for (const auto& c : cases) {
    auto r = check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.bytes);
    if (!r) {
      // On success there is no position to compare, so `valid_up_to` in the valid rows is just a
      // filler.
      EXPECT_EQ(r.error().valid_up_to, c.valid_up_to) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error().error_len, c.error_len) << ::testing::PrintToString(c.bytes);
    }
  }
}

// --- configuration -------------------------------------------------------------------------------

TEST(ConfigurationTest, ConvertedForTheMediaLibrary) {
  RtcConfiguration config;
  // The first server has no credentials and the second has two addresses under one user, so the
  // conversion must keep a server's addresses together instead of making one entry for each.
  config.ice_servers = {{{"stun:a.example:3478"}, "", ""}, {{"turn:b.example:3478", "turns:b.example:5349"}, "u", "p"}};
  config.continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  config.ice_transport_type = IceTransportsType::Relay;
  Native::RTCConfiguration out;
  detail::apply_configuration(config, out);
  ASSERT_EQ(out.servers.size(), 2u);
  EXPECT_EQ(out.servers[1].urls, (std::vector<std::string>{"turn:b.example:3478", "turns:b.example:5349"}));
  EXPECT_EQ(out.servers[1].username, "u");
  EXPECT_EQ(out.servers[1].password, "p");
  EXPECT_EQ(out.continual_gathering_policy, Native::GATHER_ONCE);
  EXPECT_EQ(out.type, Native::kRelay);
  config.ice_transport_type = IceTransportsType::NoHost;
  // The same output object is filled again, so each call must overwrite the policy and transport
  // type left by the one before.
  detail::apply_configuration(config, out);
  EXPECT_EQ(out.type, Native::kNoHost);
  config.ice_transport_type = IceTransportsType::All;
  config.continual_gathering_policy = ContinualGatheringPolicy::GatherContinually;
  detail::apply_configuration(config, out);
  EXPECT_EQ(out.type, Native::kAll);
  EXPECT_EQ(out.continual_gathering_policy, Native::GATHER_CONTINUALLY);
}

// An offer always states what it wants to receive, so false becomes 0 and true becomes 1. An
// answer leaves it open with the library's undefined value, -1.
TEST(ConfigurationTest, OfferAndAnswerOptions) {
  auto off = detail::offer_options(OfferOptions{});
  EXPECT_EQ(off.offer_to_receive_audio, 0);
  EXPECT_EQ(off.offer_to_receive_video, 0);
  EXPECT_FALSE(off.ice_restart);
  auto on = detail::offer_options(OfferOptions{true, true, true});
  EXPECT_EQ(on.offer_to_receive_audio, 1);
  EXPECT_EQ(on.offer_to_receive_video, 1);
  EXPECT_TRUE(on.ice_restart);
  auto answer = detail::answer_options(AnswerOptions{});
  EXPECT_EQ(answer.offer_to_receive_audio, -1);
  EXPECT_EQ(answer.offer_to_receive_video, -1);
  EXPECT_FALSE(answer.ice_restart);
  // These settings do not depend on the caller's options and have to come out the same in all
  // three results.
  for (const auto& o : {off, on, answer}) {
    EXPECT_TRUE(o.voice_activity_detection);
    EXPECT_TRUE(o.use_rtp_mux);
    EXPECT_FALSE(o.raw_packetization_for_video);
    EXPECT_EQ(o.num_simulcast_layers, 1);
    EXPECT_FALSE(o.use_obsolete_sctp_sdp);
  }
}

// The text is a run of name/value/ pairs, and the closing slash is part of the format. Pairs
// appear only for options that are on: the defaults include the DTLS handshake entry, while `zero`
// drops it and adds the playout delay.
TEST(FactoryTest, FieldTrials) {
  // Whatever the options, the pacer never drains its queue in a burst (a burst's send rate
  // makes the video report interval zero, and the library's check on it aborts).
  EXPECT_EQ(field_trials_text({}), "WebRTC-Pacer-DrainQueue/Disabled/WebRTC-IceHandshakeDtls/Enabled/");
  FactoryOptions zero;
  zero.zero_playout_delay = true;
  zero.dtls_in_ice_handshake = false;
  EXPECT_EQ(field_trials_text(zero), "WebRTC-Pacer-DrainQueue/Disabled/WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/");
  // Loopback has no entry in the text, so its default is checked directly.
  EXPECT_FALSE(FactoryOptions{}.loopback_only);
}

TEST(FactoryTest, RandomIdsDiffer) {
  auto a = create_random_id();
  auto b = create_random_id();
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vokari::media
