// Two peer connections over the loopback interface: negotiation, trickled candidates,
// negotiated and in-band data channels, messages both ways, state sequences.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/thread.h>

#include "media/factory/native.h"
#include "media/peer/peer_connection_rtp.h"
#include "media/peer/peer_observer.h"
#include "tests/support/loopback.h"

// POSIX leaves this declaration to the program. It must stand outside the namespace, or it would
// name a different variable. spawn_and_wait passes it on, which is how VOKARI_NETNS_CHILD reaches
// the child process.
extern char** environ;

namespace vokari::media {
namespace {

using testkit::await_result;
using testkit::EventLog;
using testkit::LoopbackPair;

// A literal turned into a string_view ends at its first zero byte, so data containing zeros has to
// come in as a std::string built with an explicit length, as blob is below.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keeps the binary flag beside the bytes, so a comparison also fails when a text message arrives
// as binary or the other way round.
struct Message {
  std::string data;
  bool binary;
  bool operator==(const Message&) const = default;
};

// Everything one test wants to see of a data channel, through its three slots.
struct ChannelWatch {
  // The logs are shared pointers because the handlers hold their own references: a late event
  // still has somewhere to write after the watch is gone, and copies of a watch see the same logs.
  std::shared_ptr<EventLog<DataChannelState>> states = std::make_shared<EventLog<DataChannelState>>();
  std::shared_ptr<EventLog<Message>> messages = std::make_shared<EventLog<Message>>();
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Call this before the channel can open, or early state changes and messages are missed. It can
  // be const since it copies only the pointers, not the logs behind them.
  void attach(const DataChannel& dc) const {
    dc.set_on_state_change([s = states](DataChannelState st) { s->push(st); });
    dc.set_on_message([m = messages](const DataBuffer& b) {
      m->push(Message{std::string(b.data.begin(), b.data.end()), b.binary});
    });
    // Each event carries the number of bytes that just left the buffer, not a running total, so
    // the values are added up.
    dc.set_on_buffered_amount_change([n = sent](std::uint64_t v) { *n += v; });
  }
};

// Settings for a channel that both sides create themselves with the same id, so nothing is
// announced to the other end. An unordered channel also gets zero retransmits: a lost message is
// not sent again.
DataChannelInit negotiated(std::int32_t id, bool ordered) {
  DataChannelInit init;
  init.ordered = ordered;
  if (!ordered) init.max_retransmits = 0;
  init.negotiated = true;
  init.id = id;
  return init;
}

// Tests for a subsequence: i moves on when the next wanted state turns up, and other states in
// between are skipped. Seen {Connecting, Connected, Closed} with wanted {Connecting, Connected}
// takes i from 0 to 2; at Closed the bound check stops the read of wanted[2], and i equals the
// size.
bool contains_in_order(const std::vector<PeerConnectionState>& seen, std::vector<PeerConnectionState> wanted) {
  std::size_t i = 0;
  for (auto s : seen) {
    if (i < wanted.size() && s == wanted[i]) ++i;
  }
  return i == wanted.size();
}

// The whole loopback scenario; also run inside a network namespace with only `lo`.
void run_loopback_scenario() {
  // Everything the handlers write into outlives the pair (declared first, gone last).
  EventLog<SignalingState> signaling_a, signaling_b;
  EventLog<PeerConnectionState> connection_a, connection_b;
  EventLog<IceConnectionState> ice_a;
  EventLog<IceGatheringState> gathering_a;
  EventLog<std::uint32_t> negotiation_a;
  ChannelWatch remote_chat_watch;
  EventLog<std::string> remote_labels;
  // Guards remote_channels, which the data channel handler fills on a library thread while the
  // test reads it on its own.
  std::mutex remote_mutex;
  std::vector<DataChannel> remote_channels;

  LoopbackPair pair;
  ASSERT_FALSE(pair.a.empty());
  ASSERT_FALSE(pair.b.empty());

  // The handlers go on before negotiation starts, since the checks further down compare whole
  // signaling sequences, including the first change.
  pair.a.set_on_signaling_state_change([&](SignalingState s) { signaling_a.push(s); });
  pair.b.set_on_signaling_state_change([&](SignalingState s) { signaling_b.push(s); });
  pair.a.set_on_connection_state_change([&](PeerConnectionState s) { connection_a.push(s); });
  pair.b.set_on_connection_state_change([&](PeerConnectionState s) { connection_b.push(s); });
  pair.a.set_on_ice_connection_state_change([&](IceConnectionState s) { ice_a.push(s); });
  pair.a.set_on_ice_gathering_state_change([&](IceGatheringState s) { gathering_a.push(s); });
  pair.a.set_on_negotiation_needed([&](std::uint32_t id) { negotiation_a.push(id); });

  // The other side's in-band channel: handlers go on inside the event, so no message is lost.
  pair.b.set_on_data_channel([&](DataChannel dc) {
    remote_chat_watch.attach(dc);
    // The label has to be read before the handle is moved into the vector.
    const std::string label = dc.label();
    {
      std::lock_guard lock(remote_mutex);
      remote_channels.push_back(std::move(dc));
    }
    // Pushed last, and after the lock is released: the test waits for this label and then reads
    // remote_channels.at(0), so the channel must already be stored by then.
    remote_labels.push(label);
  });

  // Negotiated channels on both sides, ids 100 to 102; one in-band channel from a.
  const std::pair<const char*, DataChannelInit> specs[] = {{"_reliable", negotiated(100, true)},
                                                           {"_lossy", negotiated(101, false)},
                                                           {"_data_track", negotiated(102, false)}};
  std::vector<DataChannel> channels_a, channels_b;
  std::vector<ChannelWatch> watch_a(3), watch_b(3);
  for (int i = 0; i < 3; ++i) {
    // Both ends create the channel with the same id before negotiation; neither learns of it from
    // the other.
    auto ca = pair.a.create_data_channel(specs[i].first, specs[i].second);
    auto cb = pair.b.create_data_channel(specs[i].first, specs[i].second);
    ASSERT_TRUE(ca && cb);
    watch_a[i].attach(*ca);
    watch_b[i].attach(*cb);
    EXPECT_EQ(ca->id(), 100 + i);
    EXPECT_EQ(ca->label(), specs[i].first);
    // Moved into the vectors so the handles outlive the loop. The id and label checks come first
    // because ca is empty of its channel afterwards.
    channels_a.push_back(std::move(*ca));
    channels_b.push_back(std::move(*cb));
  }
  // Default settings leave the channel in-band: b does not create it, but hears of it through its
  // data channel event.
  auto chat = pair.a.create_data_channel("chat", DataChannelInit{});
  ASSERT_TRUE(chat);
  ChannelWatch chat_watch;
  chat_watch.attach(*chat);

  // Not open yet: a send is refused; a text that is not UTF-8 is refused before that.
  EXPECT_EQ(channels_a[0].state(), DataChannelState::Connecting);
  EXPECT_EQ(channels_a[0].send(bytes("x"), true).error().kind, DataChannelError::Kind::Send);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing here.
  const std::uint8_t bad_utf8[] = {'a', 0xC3};
  EXPECT_EQ(channels_a[0].send(bad_utf8, false).error().kind, DataChannelError::Kind::Utf8);
  // The posted form reports these refusals to the caller at once as well, although it does not
  // wait for the send itself.
  EXPECT_EQ(channels_a[0].send_posted(bytes("x"), true).error().kind, DataChannelError::Kind::Send);
  EXPECT_EQ(channels_a[0].send_posted(bad_utf8, false).error().kind, DataChannelError::Kind::Utf8);

  EXPECT_FALSE(pair.a.local_description().has_value());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());

  for (int i = 0; i < 3; ++i) {
    // Sends are refused until a channel is open, so both ends are awaited before the first
    // message.
    ASSERT_TRUE(watch_a[i].states->wait_for_value(DataChannelState::Open)) << specs[i].first;
    ASSERT_TRUE(watch_b[i].states->wait_for_value(DataChannelState::Open)) << specs[i].first;
  }
  ASSERT_TRUE(chat_watch.states->wait_for_value(DataChannelState::Open));
  ASSERT_TRUE(remote_labels.wait_for_count(1));
  EXPECT_EQ(remote_labels.items(), std::vector<std::string>{"chat"});  // negotiated ones raise no event
  // Copied out under the lock. A copied handle refers to the same channel, so its traffic still
  // shows up in remote_chat_watch.
  DataChannel remote_chat;
  {
    std::lock_guard lock(remote_mutex);
    remote_chat = remote_channels.at(0);
  }
  ASSERT_TRUE(remote_chat_watch.states->wait_for_value(DataChannelState::Open));
  EXPECT_EQ(channels_a[0].debug_string(), R"(DataChannel { id: 100, label: "_reliable", state: Open })");

  // Messages both ways, binary and text.
  const std::string blob("\x00\x01\x02\xff", 4);
  const std::string text = "hola, ¿qué tal? ñ";
  std::uint64_t sent_on_reliable = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(channels_a[i].send(bytes(blob), true));
    ASSERT_TRUE(channels_a[i].send_text(text));
    // The added "b" makes the two directions differ, so a message logged at the wrong end would be
    // noticed.
    ASSERT_TRUE(channels_b[i].send(bytes(blob + "b"), true));
    ASSERT_TRUE(channels_b[i].send_text(text + "b"));
  }
  sent_on_reliable = blob.size() + text.size();
  ASSERT_TRUE(chat->send_text("de a"));
  ASSERT_TRUE(remote_chat.send(bytes("de b"), true));

  for (int i = 0; i < 3; ++i) {
    // items() gives what has arrived so far, so the count is awaited before contents are compared.
    ASSERT_TRUE(watch_b[i].messages->wait_for_count(2)) << specs[i].first;
    ASSERT_TRUE(watch_a[i].messages->wait_for_count(2)) << specs[i].first;
  }
  // Ordered channel: order kept. (The unordered ones lose nothing on loopback either.)
  EXPECT_EQ(watch_b[0].messages->items(), (std::vector<Message>{{blob, true}, {text, false}}));
  EXPECT_EQ(watch_a[0].messages->items(), (std::vector<Message>{{blob + "b", true}, {text + "b", false}}));
  // Unordered channels may deliver in either order, so these checks look for membership and not
  // for a sequence.
  for (int i = 1; i < 3; ++i) {
    auto got = watch_b[i].messages->items();
    EXPECT_NE(std::find(got.begin(), got.end(), Message{blob, true}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), Message{text, false}), got.end());
  }
  ASSERT_TRUE(remote_chat_watch.messages->wait_for_count(1));
  EXPECT_EQ(remote_chat_watch.messages->items(), (std::vector<Message>{{"de a", false}}));
  ASSERT_TRUE(chat_watch.messages->wait_for_count(1));
  EXPECT_EQ(chat_watch.messages->items(), (std::vector<Message>{{"de b", true}}));

  // Messages handed over without waiting leave in order among waited ones, on a channel
  // made here and on one the other side announced.
  {
    constexpr int kMessages = 120;
    // The logs are never emptied, so the expected lists start from what has already been received.
    std::vector<Message> expected_b(watch_b[0].messages->items()), expected_a(chat_watch.messages->items());
    for (int i = 0; i < kMessages; ++i) {
      const std::string m = "m" + std::to_string(i);
      // Two posted sends, then one waited: 0 and 1 are posted, 2 is waited, 3 and 4 are posted, 5
      // is waited. A waited send that overtook the posted ones before it would break the order
      // compared below.
      const bool posted = i % 3 != 2;
      ASSERT_TRUE(posted ? channels_a[0].send_posted(bytes(m), true) : channels_a[0].send(bytes(m), true));
      ASSERT_TRUE(posted ? remote_chat.send_posted(bytes(m), true) : remote_chat.send(bytes(m), true));
      expected_b.push_back({m, true});
      expected_a.push_back({m, true});
    }
    // Rebuilt from expected_b, which starts with the earlier blob and text, so it covers what
    // channels_a[0] has sent in total. The numbered messages add 370 bytes: 10 of 2, 90 of 3 and
    // 20 of 4.
    sent_on_reliable = 0;
    for (const auto& m : expected_b) sent_on_reliable += m.data.size();
    ASSERT_TRUE(watch_b[0].messages->wait_for_count(expected_b.size()));
    ASSERT_TRUE(chat_watch.messages->wait_for_count(expected_a.size()));
    EXPECT_EQ(watch_b[0].messages->items(), expected_b);
    EXPECT_EQ(chat_watch.messages->items(), expected_a);
  }

  // The buffered-amount slot reports the bytes that left the send buffer.
  auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  // The counter is a plain atomic with nothing to wait on, so it is polled until the total is
  // reached or the deadline passes.
  while (watch_a[0].sent->load() < sent_on_reliable && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Equality, not "at least": bytes reported twice would fail here, as would bytes from the sends
  // refused before the channel opened.
  EXPECT_EQ(watch_a[0].sent->load(), sent_on_reliable);
  EXPECT_EQ(channels_a[0].buffered_amount(), 0u);

  // State sequences seen through the slots.
  EXPECT_EQ(signaling_a.items(), (std::vector<SignalingState>{SignalingState::HaveLocalOffer, SignalingState::Stable}));
  EXPECT_EQ(signaling_b.items(),
            (std::vector<SignalingState>{SignalingState::HaveRemoteOffer, SignalingState::Stable}));
  EXPECT_TRUE(
      contains_in_order(connection_a.items(), {PeerConnectionState::Connecting, PeerConnectionState::Connected}));
  EXPECT_TRUE(
      contains_in_order(connection_b.items(), {PeerConnectionState::Connecting, PeerConnectionState::Connected}));
  ASSERT_TRUE(ice_a.wait_for_value(IceConnectionState::Connected));
  EXPECT_EQ(ice_a.items().front(), IceConnectionState::Checking);
  ASSERT_TRUE(gathering_a.wait_for_value(IceGatheringState::Complete));
  EXPECT_EQ(gathering_a.items().front(), IceGatheringState::Gathering);
  EXPECT_GE(negotiation_a.items().size(), 1u);
  EXPECT_TRUE(pair.candidate_failures().empty()) << ::testing::PrintToString(pair.candidate_failures());

  // Descriptions: independent copies of what was set. Each read is an object of its own,
  // and dropping one leaves the other and the connection's own description whole.
  auto local1 = pair.a.local_description();
  auto local2 = pair.a.local_description();
  ASSERT_TRUE(local1 && local2);
  // a made the offer, so its local description is the offer and its remote one the answer.
  EXPECT_EQ(local1->sdp_type(), SdpType::Offer);
  EXPECT_EQ(local1->to_string(), local2->to_string());
  EXPECT_NE(&native_of(*local1), &native_of(*local2));
  const std::string local_text = local1->to_string();
  { SessionDescription gone = std::move(*local2); }
  EXPECT_EQ(local1->to_string(), local_text);
  ASSERT_TRUE(pair.a.local_description());
  EXPECT_EQ(pair.a.local_description()->to_string(), local_text);
  ASSERT_TRUE(pair.a.remote_description());
  EXPECT_EQ(pair.a.remote_description()->sdp_type(), SdpType::Answer);

  // Closing the in-band channel: both ends see it close.
  chat->close();
  ASSERT_TRUE(chat_watch.states->wait_for_value(DataChannelState::Closed));
  ASSERT_TRUE(remote_chat_watch.states->wait_for_value(DataChannelState::Closed));
  // Connecting is not in the list: the channel was already in that state when the watch was
  // attached, and only changes are logged.
  EXPECT_EQ(
      chat_watch.states->items(),
      (std::vector<DataChannelState>{DataChannelState::Open, DataChannelState::Closing, DataChannelState::Closed}));
  EXPECT_EQ(chat->state(), DataChannelState::Closed);

  pair.a.close();
  // The state reads as closed as soon as close() returns, while the handlers' events are still
  // waited for.
  EXPECT_EQ(pair.a.signaling_state(), SignalingState::Closed);
  ASSERT_TRUE(signaling_a.wait_for_value(SignalingState::Closed));
  ASSERT_TRUE(connection_a.wait_for_value(PeerConnectionState::Closed));
  // Channels and handlers go before the locals they write into.
  pair.b.set_on_data_channel(nullptr);
  // These handlers capture locals by reference, so they are taken off before the function returns.
  pair.a.set_on_signaling_state_change(nullptr);
  pair.b.set_on_signaling_state_change(nullptr);
  pair.a.set_on_connection_state_change(nullptr);
  pair.b.set_on_connection_state_change(nullptr);
  pair.a.set_on_ice_connection_state_change(nullptr);
  pair.a.set_on_ice_gathering_state_change(nullptr);
  pair.a.set_on_negotiation_needed(nullptr);
}

TEST(Loopback, NegotiatesTricklesAndCarriesDataChannels) { run_loopback_scenario(); }

// A receive-only audio section: Opus is offered, the other side's track event carries a
// converted audio track, and the factory's audio device starts pulling playout.
TEST(Loopback, RemoteAudioTrackEventAndPlayout) {
  // Declared before the pair, so it is still there while the pair and its track handler are being
  // torn down.
  EventLog<std::string> track_kinds;
  LoopbackPair pair;
  pair.b.set_on_track([&](TrackEvent e) {
    // The event gives the receiver directly and again through its transceiver. Both routes must
    // lead to the same native receiver and the same shared record, not to two wrappers with
    // separate state.
    EXPECT_EQ(handle_of(e.receiver)->id(), handle_of(e.transceiver.receiver())->id());
    EXPECT_EQ(e.receiver.core(), e.transceiver.receiver().core()) << "one record per receiver";
    track_kinds.push(e.track.audio() ? "audio" : "video");
  });
  webrtc::RtpTransceiverInit init;
  // The offered section has to include sending, or b would see no incoming track and raise no
  // event. No track needs to be attached for that.
  init.direction = webrtc::RtpTransceiverDirection::kSendRecv;
  ASSERT_TRUE(native_of(pair.a).AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init).ok());
  ASSERT_TRUE(pair.negotiate());
  // What b holds as its remote description is the offer made by a, so the codec check reads the
  // offer and not the answer.
  auto offer = pair.b.remote_description();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->to_string().find("opus/48000/2"), std::string::npos);
  ASSERT_TRUE(track_kinds.wait_for_count(1));
  EXPECT_EQ(track_kinds.items(), std::vector<std::string>{"audio"});
  ASSERT_TRUE(pair.wait_connected());
  auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  // Playout starts some time after the connection is up, so the device is polled until the
  // deadline.
  while (!audio_device_of(pair.factory)->Playing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(audio_device_of(pair.factory)->Playing());
  // Starts as true, so the expectation fails if the worker thread never writes the answer.
  bool recording = true;
  worker_thread_of(pair.factory)->BlockingCall([&] { recording = audio_device_of(pair.factory)->Recording(); });
  EXPECT_FALSE(recording);
  pair.b.set_on_track(nullptr);
}

// Brings `lo` up inside a fresh network namespace (it starts down).
bool loopback_up() {
  // The socket carries no traffic; interface ioctls merely need a socket descriptor to work on.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  // req is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  // The current flags are read first and the new bits are added to them, since the set call
  // replaces the whole flag word. If the read failed, the && below skips the write.
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// Runs a command found through PATH and waits for it. Returns its exit code, 128 plus the signal
// number if a signal ended it (SIGABRT, 6, gives 134), or -1 if it could not be started or
// awaited.
int spawn_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into the strings of args, which is held by value and lives until the child has
  // been awaited. The list must end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Output is hidden just for the probe command, whose last argument is "true". The rerun of this
  // test ends in a gtest filter, so its messages stay visible.
  const bool quiet = args.size() > 1 && args.back() == "true";
  // posix_spawnp returns the error number itself instead of setting errno, so the check is for
  // nonzero.
  int rc = posix_spawnp(&pid, argv[0], quiet ? &actions : nullptr, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The same scenario in a network namespace that has only the loopback interface, as
// the media tests of a machine without network run.
TEST(Loopback, InNamespaceWithOnlyLoopback) {
  // An exit code agreed between child and parent; it lets the parent tell "cannot be tried here"
  // from a failed test.
  constexpr int kNoLoopback = 77;
  // This test plays both roles. With the variable set, the process is the child inside the new
  // namespace and runs the scenario; without this branch it would keep starting further copies of
  // itself.
  if (std::getenv("VOKARI_NETNS_CHILD") != nullptr) {
    // _Exit leaves at once, without gtest's own reporting and result code, so the parent receives
    // exactly 77.
    if (!loopback_up()) std::_Exit(kNoLoopback);  // the namespace may not allow it
    run_loopback_scenario();
    return;
  }
  // A trial run with a harmless command. -r maps the user to root in a new user namespace, which
  // changing interface flags requires, and -n gives a new network namespace.
  if (spawn_and_wait({"unshare", "-rn", "true"}) != 0) {
    GTEST_SKIP() << "user and network namespaces are not available here";
  }
  // Resolved here in the parent: in the spawned process, /proc/self would at first mean unshare
  // and not this test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("VOKARI_NETNS_CHILD", "1", 1);
  // The filter limits the child to this one test, and gtest turns its outcome into the exit code
  // checked below.
  const int rc = spawn_and_wait({"unshare", "-rn", self, "--gtest_filter=Loopback.InNamespaceWithOnlyLoopback"});
  ::unsetenv("VOKARI_NETNS_CHILD");
  if (rc == kNoLoopback) GTEST_SKIP() << "the loopback interface cannot be brought up in a new namespace here";
  EXPECT_EQ(rc, 0);
}

// --- single peer connections ---------------------------------------------------------------

class OnePeer : public ::testing::Test {
 protected:
  // One factory serves the whole suite. It is held by pointer so that TearDownTestSuite decides
  // when it goes, instead of static destruction at process exit.
  static void SetUpTestSuite() { factory_ = new PeerConnectionFactory(PeerConnectionFactory::create()); }
  static void TearDownTestSuite() {
    delete factory_;
    factory_ = nullptr;
  }
  // Uses EXPECT because ASSERT needs a function returning void. On failure the caller gets an
  // empty connection.
  PeerConnection make() {
    auto pc = factory_->create_peer_connection(RtcConfiguration{});
    EXPECT_TRUE(pc);
    return pc ? *pc : PeerConnection();
  }
  // The data channel gives the offer a section to describe. The awaited result has two layers: the
  // outer one says whether an answer came at all, the inner one whether it was a success. Either
  // failure yields an empty string.
  std::string offer_text(const PeerConnection& pc) {
    auto dc = pc.create_data_channel("x", {});
    EXPECT_TRUE(dc);
    auto offer = await_result<SdpResult>([&](auto done) { pc.create_offer({}, std::move(done)); });
    EXPECT_TRUE(offer && *offer);
    return offer && *offer ? offer->value().to_string() : std::string();
  }
  static PeerConnectionFactory* factory_;
};
PeerConnectionFactory* OnePeer::factory_ = nullptr;

TEST_F(OnePeer, RemoteAnswerInStableIsInvalidStateAndChangesNothing) {
  auto pc = make();
  auto other = make();
  // Another peer's offer text is parsed under the type Answer. Parsing accepts it, so the refusal
  // that follows comes from the signaling state: a stable connection has no offer to be answered.
  auto answer = session_description_parse(offer_text(other), SdpType::Answer);
  ASSERT_TRUE(answer);
  auto r = await_result<VoidResult>([&](auto done) { pc.set_remote_description(std::move(*answer), std::move(done)); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().error_type, RtcErrorType::InvalidState);
  EXPECT_FALSE(r->error().message.empty());
  EXPECT_EQ(pc.signaling_state(), SignalingState::Stable);
  EXPECT_FALSE(pc.remote_description());
}

TEST_F(OnePeer, CloneSurvivesHandingOverTheOriginal) {
  auto pc = make();
  auto offer = await_result<SdpResult>([&](auto done) {
    pc.create_data_channel("x", {});
    pc.create_offer({}, std::move(done));
  });
  ASSERT_TRUE(offer && *offer);
  SessionDescription copy = offer->value().clone();
  // The text is taken before the original is moved away below; the clone is then compared with it.
  const std::string text = offer->value().to_string();
  auto r = await_result<VoidResult>(
      [&](auto done) { pc.set_local_description(std::move(offer->value()), std::move(done)); });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(copy.to_string(), text);
  EXPECT_EQ(copy.sdp_type(), SdpType::Offer);
  EXPECT_EQ(copy.debug_string(), "SessionDescription { sdp_type: Offer }");
  EXPECT_EQ(pc.signaling_state(), SignalingState::HaveLocalOffer);
}

TEST_F(OnePeer, CandidateWithoutRemoteDescriptionIsRefused) {
  auto pc = make();
  // A well-formed candidate, so the refusal can be put down to the absent remote description and
  // not to parsing.
  auto candidate = ice_candidate_parse("0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0");
  ASSERT_TRUE(candidate);
  auto r = await_result<VoidResult>([&](auto done) { pc.add_ice_candidate(*candidate, std::move(done)); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().error_type, RtcErrorType::InvalidState);
}

TEST_F(OnePeer, OperationsOnAClosedConnectionAnswerWithErrors) {
  auto pc = make();
  pc.close();
  EXPECT_EQ(pc.signaling_state(), SignalingState::Closed);
  EXPECT_EQ(pc.connection_state(), PeerConnectionState::Closed);
  // Even on a closed connection the completion handler must be called; a missing call would leave
  // the outer result empty.
  auto offer = await_result<SdpResult>([&](auto done) { pc.create_offer({}, std::move(done)); });
  ASSERT_TRUE(offer);
  EXPECT_FALSE(*offer);
  EXPECT_FALSE(pc.create_data_channel("x", {}));
  // The library ends the process for a limit given to a closed connection (a hang-up
  // may close it while an offer is being made).
  auto limited = peer_connection_limit_send_rate(pc, 1'000'000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().error_type, RtcErrorType::InvalidState);
}

TEST_F(OnePeer, ConfigurationChangesAndRefusals) {
  auto pc = make();
  RtcConfiguration config;
  config.ice_servers = {{{"stun:127.0.0.1:3478"}, "", ""}};  // new servers, as on a resume
  auto changed = pc.set_configuration(config);
  EXPECT_TRUE(changed) << (changed ? "" : to_string(changed.error()));
  RtcConfiguration bad;
  // The same bad address is tried on an existing connection and on a new one. Both must return an
  // error value of type Internal.
  bad.ice_servers = {{{"not a server address"}, "", ""}};
  auto refused = pc.set_configuration(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_type, RtcErrorType::Internal);
  auto not_made = factory_->create_peer_connection(bad);
  ASSERT_FALSE(not_made);
  EXPECT_EQ(not_made.error().error_type, RtcErrorType::Internal);
}

// The last holder of the factory may be a channel released on the library's own
// signalling thread: the factory is still released, without the thread stopping itself.
TEST(FactoryRelease, LastHolderGoneOnTheSignallingThread) {
  // Counted relative to the start, so a factory held elsewhere in the process does not upset the
  // checks.
  const int before = detail::factories_alive();
  DataChannel channel;
  rtc::Thread* signaling = nullptr;
  {
    auto factory = PeerConnectionFactory::create();
    // A raw pointer to a thread that belongs to the factory. It stays valid after the block
    // because the channel copied out below keeps the factory alive.
    signaling = signaling_thread_of(factory);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto dc = pc->create_data_channel("x", {});
    ASSERT_TRUE(dc);
    channel = *dc;
  }
  EXPECT_EQ(detail::factories_alive(), before + 1);  // the channel keeps it
  // Moving the channel into the task leaves the test without a reference, so the last one is
  // dropped on the signaling thread. The assignment drops it while the task is running; mutable is
  // needed because a lambda's captures are otherwise const.
  signaling->PostTask([held = std::move(channel)]() mutable { held = DataChannel(); });
  auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  // The release completes on another thread, so the count is polled and not read once.
  while (detail::factories_alive() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(detail::factories_alive(), before);
}

// An operation whose answer the library drops becomes an error value, not a hang.
TEST(Completion, DroppedUnansweredBecomesCancelled) {
  for (const char* op : {"set_remote_description", "add_ice_candidate"}) {
    std::optional<VoidResult> got;
    {
      // Leaving the block destroys the callback unanswered, and the destructor then calls the
      // handler with an error naming the operation, such as "add_ice_candidate cancelled". got is
      // declared outside so it can be read afterwards.
      detail::OnceCallback<VoidResult> once([&](VoidResult r) { got = std::move(r); }, op);
    }
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), (RtcError{RtcErrorType::Internal, std::string(op) + " cancelled"}));
  }
  int calls = 0;
  {
    detail::OnceCallback<VoidResult> once([&](VoidResult) { ++calls; }, "set_local_description");
    once.answer({});
    // The second answer is ignored, so the handler runs once however often the library reports.
    once.answer({});
  }
  EXPECT_EQ(calls, 1);  // answered once; nothing more on destruction
}

}  // namespace
}  // namespace vokari::media
