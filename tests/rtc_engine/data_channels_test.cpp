// The send path over two real sets of data channels on loopback: the session's channels
// on one peer connection, their negotiated twins on the other, where the test reads what
// arrived. Buffered-amount reports are the test's to give, so back-pressure is exact.
#include "rtc_engine/data_channels.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "tests/support/log_capture.h"
#include "utils/async/spawn.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

namespace asio = rt::asio;
using media::testkit::EventLog;
using namespace std::chrono_literals;

const LocalSender kLocal{ParticipantSid{"PA_local"}, ParticipantIdentity{"ana"}};

pb::DataPacket user_packet(std::size_t payload_size, std::string topic = "t") {
  pb::DataPacket p;
  p.mutable_user()->set_payload(std::string(payload_size, 'x'));
  p.mutable_user()->set_topic(std::move(topic));
  return p;
}

// A user packet whose encoded form is exactly `size` bytes once numbered `sequence`.
pb::DataPacket packet_of_encoded_size(std::size_t size, std::uint32_t sequence) {
  for (std::size_t n = size; n > 0; --n) {
    auto p = user_packet(n);
    p.set_participant_sid(kLocal.sid.value);
    p.set_participant_identity(kLocal.identity.value);
    p.set_kind(pb::DataPacket::RELIABLE);
    p.set_sequence(sequence);
    if (p.ByteSizeLong() == size) return user_packet(n);
  }
  ADD_FAILURE() << "no packet of " << size << " bytes";
  return {};
}

void wait_open(const media::DataChannel& c) {
  const auto end = std::chrono::steady_clock::now() + media::testkit::kWait;
  while (c.state() != media::DataChannelState::Open && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c.state(), media::DataChannelState::Open) << c.debug_string();
}

// Each case runs with publishers that work the running task's send path themselves (as the
// engine's do) and with publishers that only queue their packets.
class SendPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    auto sent = create_data_channels(pair_.a, true);
    auto seen = create_data_channels(pair_.b, true);
    ASSERT_TRUE(sent && seen);
    local_ = *sent;
    remote_ = *seen;
    remote_.reliable.set_on_message([log = reliable_in_](const media::DataBuffer& m) { log->push(decode(m)); });
    remote_.lossy.set_on_message([log = lossy_in_](const media::DataBuffer& m) { log->push(decode(m)); });
    ASSERT_TRUE(pair_.negotiate());
    ASSERT_TRUE(pair_.wait_connected());
    for (auto* c : {&local_.reliable, &local_.lossy, &remote_.reliable, &remote_.lossy}) {
      ASSERT_NO_FATAL_FAILURE(wait_open(*c));
    }
    auto [tx, rx] = rt::make_queue<DataChannelRequest>();
    requests_ = std::move(tx);
    auto [close_tx, close_rx] = rt::make_watch(false);
    close_ = std::move(close_tx);
    task_ =
        rt::spawn(io_.get_executor(),
                  data_channel_task(local_.reliable, local_.lossy, fields_, std::move(rx), std::move(close_rx), clock_),
                  "data_channel_task");
  }

  void TearDown() override {
    close_.send(true);
    if (task_) {
      EXPECT_TRUE(run(task_.join()).has_value());
    }
    remote_.reliable.set_on_message(nullptr);
    remote_.lossy.set_on_message(nullptr);
    work_.reset();
    runner_.join();
  }

  static pb::DataPacket decode(const media::DataBuffer& m) {
    pb::DataPacket p;
    EXPECT_TRUE(p.ParseFromArray(m.data.data(), static_cast<int>(m.data.size())));
    return p;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    // A wait that never ends fails the test instead of hanging it.
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no result within 20 s");
    return f.get();
  }

  asio::awaitable<PublishResult> publish_call(pb::DataPacket p, DataPacketKind kind) {
    return publish_data_packet(clock_, requests_, std::move(p), kind, false, kLocal, nullptr,
                               GetParam() ? fields_.get() : nullptr);
  }
  PublishResult publish(pb::DataPacket p, DataPacketKind kind = DataPacketKind::Reliable) {
    return run(publish_call(std::move(p), kind));
  }
  rt::JoinHandle<PublishResult> publish_later(pb::DataPacket p, DataPacketKind kind = DataPacketKind::Reliable) {
    auto h = rt::spawn(io_.get_executor(), publish_call(std::move(p), kind), "publish");
    return h;
  }
  // Requests go behind what is queued: a publish made after this has been handled.
  void request(DataChannelRequest r) { ASSERT_TRUE(requests_.send(std::move(r))); }
  void sync() { ASSERT_TRUE(publish(user_packet(1), DataPacketKind::Lossy).has_value()); }

  std::vector<std::uint32_t> reliable_sequences(std::size_t n) {
    EXPECT_TRUE(reliable_in_->wait_for_count(n));
    std::vector<std::uint32_t> out;
    for (const auto& p : reliable_in_->items()) out.push_back(p.sequence());
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  media::testkit::LoopbackPair pair_;
  SessionDataChannels local_, remote_;
  std::shared_ptr<EventLog<pb::DataPacket>> reliable_in_ = std::make_shared<EventLog<pb::DataPacket>>();
  std::shared_ptr<EventLog<pb::DataPacket>> lossy_in_ = std::make_shared<EventLog<pb::DataPacket>>();
  std::shared_ptr<DataSendFields> fields_ = std::make_shared<DataSendFields>();
  rt::ManualClock clock_;
  rt::QueueSender<DataChannelRequest> requests_;
  rt::WatchSender<bool> close_;
  rt::JoinHandle<void> task_;
};

TEST_P(SendPathTest, ChannelsCarryTheirLabelsAndNegotiatedIds) {
  EXPECT_EQ(local_.reliable.label(), "_reliable");
  EXPECT_EQ(local_.reliable.id(), 100);
  EXPECT_EQ(local_.lossy.label(), "_lossy");
  EXPECT_EQ(local_.lossy.id(), 101);
  EXPECT_EQ(local_.data_track.label(), "_data_track");
  EXPECT_EQ(local_.data_track.id(), 102);
}

TEST_P(SendPathTest, ReliablePacketsAreNumberedFromOneAndLossyOnesConsumeNoNumber) {
  ASSERT_TRUE(publish(user_packet(10)).has_value());
  ASSERT_TRUE(publish(user_packet(10), DataPacketKind::Lossy).has_value());
  ASSERT_TRUE(publish(user_packet(10)).has_value());
  auto given = user_packet(10);
  given.set_participant_identity("bea");
  given.set_participant_sid("PA_bea");
  ASSERT_TRUE(
      run(publish_data_packet(clock_, requests_, given, DataPacketKind::Reliable, true, kLocal, nullptr, fields_.get()))
          .has_value());

  EXPECT_EQ(reliable_sequences(3), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(lossy_in_->wait_for_count(1));
  const auto lossy = lossy_in_->items()[0];
  EXPECT_EQ(lossy.sequence(), 0u);
  EXPECT_EQ(lossy.kind(), pb::DataPacket::LOSSY);
  const auto first = reliable_in_->items()[0];
  EXPECT_EQ(first.participant_identity(), "ana");
  EXPECT_EQ(first.participant_sid(), "PA_local");
  EXPECT_EQ(first.kind(), pb::DataPacket::RELIABLE);
  EXPECT_EQ(reliable_in_->items()[2].participant_identity(), "bea");  // the sender was given
}

TEST_P(SendPathTest, APacketAboveTheMaximumIsRefusedAndStillUsesItsNumber) {
  testkit::LogCapture log("rtc.data_channel");
  auto refused = publish(packet_of_encoded_size(64'001, 1));
  ASSERT_FALSE(refused.has_value());
  const std::string text =
      "internal error: data packet size (64001 bytes) exceeds the negotiated maximum message size (64000 bytes)";
  EXPECT_EQ(refused.error().to_string(), text);
  EXPECT_EQ(log.count(text), 1);
  EXPECT_TRUE(publish(packet_of_encoded_size(64'000, 2)).has_value());

  fields_->max_message_size = 0;  // no check at all
  EXPECT_TRUE(publish(packet_of_encoded_size(64'001, 3)).has_value());
  EXPECT_EQ(reliable_sequences(2), (std::vector<std::uint32_t>{2, 3}));
}

TEST_P(SendPathTest, TwoMegabytesBufferedHoldTheNextPacketUntilADecreaseReleasesIt) {
  testkit::LogCapture log("rtc.data_channel");
  const auto packet = packet_of_encoded_size(60'000, 1);
  // 35 packets: the 35th is handed over at 34 x 60,000 <= 2 MiB, leaving 2,100,000 bytes.
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(publish(packet).has_value());
  auto held = publish_later(packet);
  // The other kind is not held back.
  EXPECT_TRUE(publish(user_packet(5), DataPacketKind::Lossy).has_value());
  EXPECT_FALSE(held.finished());

  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 60'000});
  EXPECT_TRUE(run(held.join())->has_value());
  EXPECT_EQ(reliable_sequences(36).back(), 36u);

  // More than tracked: the amount restarts from 0.
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 10'000'000});
  sync();
  EXPECT_EQ(log.count("unexpected buffer size detected: reliable_buffered_amount=2100000, sent=10000000"), 1);
}

TEST_P(SendPathTest, RetryResendsWhatFollowsTheServersLastNumberAndWarnsOfAGap) {
  testkit::LogCapture log("rtc.data_channel");
  const auto packet = packet_of_encoded_size(1'000, 1);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(publish(packet).has_value());
  // 15,000 buffered; once they no longer count as unconfirmed, 7,000 leave: the retry
  // buffer keeps the last 8,000 bytes, 8..15.
  clock_.advance(kUnconfirmedHold);
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 7'000});
  request(dc_request::Retry{10});
  sync();
  auto seen = reliable_sequences(20);
  EXPECT_EQ(std::vector<std::uint32_t>(seen.begin() + 15, seen.end()),
            (std::vector<std::uint32_t>{11, 12, 13, 14, 15}));

  // Now 13,000 buffered and 11..15 held for retry; 9,000 leave: 12..15 remain.
  clock_.advance(kUnconfirmedHold);
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 9'000});
  request(dc_request::Retry{10});
  sync();
  seen = reliable_sequences(24);
  EXPECT_EQ(std::vector<std::uint32_t>(seen.begin() + 20, seen.end()), (std::vector<std::uint32_t>{12, 13, 14, 15}));
  EXPECT_EQ(log.count("Wrong packet sequence while retrying: 12 > 11, 1 packets missing"), 1);

  // Nothing after the last number: nothing is sent, and the buffer is emptied.
  request(dc_request::Retry{15});
  request(dc_request::Retry{0});
  sync();
  ASSERT_TRUE(publish(packet).has_value());
  EXPECT_EQ(reliable_sequences(25).back(), 16u);
  EXPECT_EQ(reliable_in_->items().size(), 25u);
}

TEST_P(SendPathTest, ResentPacketsGoAheadOfNewerOnesStillHeldBack) {
  const auto packet = packet_of_encoded_size(1'000, 1);
  fields_->reliable_threshold = 3'000;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish(packet).has_value());  // 4,000 buffered
  auto held = publish_later(packet);                                     // number 5 waits
  sync();
  EXPECT_FALSE(held.finished());
  request(dc_request::Retry{2});
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 4'000});
  EXPECT_TRUE(run(held.join())->has_value());
  EXPECT_EQ(reliable_sequences(7), (std::vector<std::uint32_t>{1, 2, 3, 4, 3, 4, 5}));
}

// Nothing confirms that the server passed a packet on: one that left the channel's buffer
// stays in the retry buffer for the hold, within the byte limit.
TEST_P(SendPathTest, PacketsThatLeftTheChannelStayUnconfirmedForTheHoldWithinTheByteLimit) {
  const auto small = packet_of_encoded_size(1'000, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(small).has_value());
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 3'000});  // all left
  request(dc_request::Retry{1});
  sync();
  EXPECT_EQ(reliable_sequences(5), (std::vector<std::uint32_t>{1, 2, 3, 2, 3}));

  // Past the hold, a packet that left counts as passed on.
  clock_.advance(kUnconfirmedHold);
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 2'000});
  request(dc_request::Retry{0});
  sync();
  ASSERT_TRUE(publish(small).has_value());
  EXPECT_EQ(reliable_sequences(6).back(), 4u);
  EXPECT_EQ(reliable_in_->items().size(), 6u);

  // Beyond the byte limit, the oldest go: 18 of 60,000 bytes pass it, 17 stay.
  const auto big = packet_of_encoded_size(60'000, 10);
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(publish(big).has_value());  // 5..22
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 18 * 60'000 + 1'000});
  request(dc_request::Retry{0});
  sync();
  const auto seen = reliable_sequences(6 + 18 + 17);
  EXPECT_EQ(std::vector<std::uint32_t>(seen.end() - 17, seen.end()), [] {
    std::vector<std::uint32_t> v;
    for (std::uint32_t n = 6; n <= 22; ++n) v.push_back(n);
    return v;
  }());
}

// When the task ends, what is unconfirmed is left for the next session in number order:
// what the channel took within the hold, then what waited for the channel.
TEST_P(SendPathTest, WhatIsUnconfirmedWhenTheTaskEndsIsLeftInOrder) {
  const auto packet = packet_of_encoded_size(1'000, 1);
  ASSERT_TRUE(publish(packet).has_value());  // 1: it leaves the channel past the hold
  clock_.advance(kUnconfirmedHold);
  fields_->reliable_threshold = 2'000;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(publish(packet).has_value());  // 2, 3
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 1'000});
  ASSERT_TRUE(publish(packet).has_value());  // 4
  auto waiting = publish_later(packet);      // 5 waits: 3,000 buffered
  sync();
  EXPECT_FALSE(waiting.finished());
  close_.send(true);
  ASSERT_TRUE(run(task_.join()).has_value());
  task_ = {};
  auto left = fields_->take_unconfirmed();
  std::vector<std::uint32_t> numbers;
  for (const auto& p : left) {
    pb::DataPacket decoded;
    ASSERT_TRUE(decoded.ParseFromArray(p.bytes.data(), static_cast<int>(p.bytes.size())));
    numbers.push_back(decoded.sequence());
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  ASSERT_EQ(left.size(), 4u);
  EXPECT_FALSE(left[0].reply.has_value());
  EXPECT_TRUE(left[3].reply.has_value());  // its publisher hears in the session that sends it
  EXPECT_TRUE(fields_->take_unconfirmed().empty());
  left.clear();
  EXPECT_FALSE(run(waiting.join())->has_value());
}

// Carried packets take this session's next numbers (receivers count each session of a
// sender on its own) and the new session as sender; held, they go ahead of the next
// reliable packet, or when released.
TEST_P(SendPathTest, CarriedPacketsTakeTheNextNumbersAndGoAheadOfAnythingNewer) {
  ASSERT_TRUE(publish(user_packet(10)).has_value());  // 1
  const auto carried = [](std::string identity, std::uint32_t old_sequence, std::string topic) {
    pb::DataPacket p = user_packet(10, std::move(topic));
    p.set_participant_identity(std::move(identity));
    p.set_participant_sid("PA_old");
    p.set_kind(pb::DataPacket::RELIABLE);
    p.set_sequence(old_sequence);
    const std::string bytes = p.SerializeAsString();
    return CarriedPacket{Bytes(bytes.begin(), bytes.end()), std::nullopt};
  };
  std::vector<CarriedPacket> first;
  first.push_back(carried("ana", 40, "a"));
  first.push_back(carried("bea", 41, "b"));  // a stream packet that named its own sender
  request(dc_request::Carry{std::move(first), "PA_new", "ana", true});
  sync();
  ASSERT_TRUE(lossy_in_->wait_for_count(1));
  EXPECT_EQ(reliable_in_->items().size(), 1u);  // held back
  auto newer = user_packet(10, "n");
  ASSERT_TRUE(publish(newer).has_value());
  ASSERT_TRUE(reliable_in_->wait_for_count(4));
  const auto items = reliable_in_->items();
  EXPECT_EQ(reliable_sequences(4), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(items[1].user().topic(), "a");
  EXPECT_EQ(items[1].participant_sid(), "PA_new");
  EXPECT_EQ(items[2].user().topic(), "b");
  EXPECT_EQ(items[2].participant_sid(), "PA_old");
  EXPECT_EQ(items[3].user().topic(), "n");

  std::vector<CarriedPacket> second;
  second.push_back(carried("ana", 7, "c"));
  request(dc_request::Carry{std::move(second), "PA_new", "ana", true});
  request(dc_request::ReleaseCarried{});
  EXPECT_EQ(reliable_sequences(5).back(), 5u);
  EXPECT_EQ(reliable_in_->items()[4].user().topic(), "c");
  std::vector<CarriedPacket> third;
  third.push_back(carried("ana", 8, "d"));
  request(dc_request::Carry{std::move(third), "PA_new", "ana", false});  // not held: at once
  EXPECT_EQ(reliable_sequences(6).back(), 6u);
}

TEST_P(SendPathTest, FailedSendsAreReportedAndLeaveTheBufferedAmountAsItWas) {
  fields_->lossy_threshold = 100;
  local_.lossy.close();
  const auto end = std::chrono::steady_clock::now() + media::testkit::kWait;
  while (local_.lossy.state() != media::DataChannelState::Closed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(local_.lossy.state(), media::DataChannelState::Closed);
  // Each failure would have left 1,000 bytes counted and held every later packet.
  for (int i = 0; i < 3; ++i) {
    auto r = publish(user_packet(1'000), DataPacketKind::Lossy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "internal error: failed to send data packet: failed to send data, dc not open? send buffer is full ?");
  }
}

// A reliable packet the closed channel refused was reported as failed: it is not among
// what a resumed session sends again.
TEST_P(SendPathTest, AReliablePacketTheChannelRefusedIsNotResentLater) {
  local_.reliable.close();
  const auto end = std::chrono::steady_clock::now() + media::testkit::kWait;
  while (local_.reliable.state() != media::DataChannelState::Closed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(local_.reliable.state(), media::DataChannelState::Closed);
  ASSERT_FALSE(publish(packet_of_encoded_size(1'000, 1)).has_value());
  close_.send(true);
  ASSERT_TRUE(run(task_.join()).has_value());
  task_ = {};
  EXPECT_TRUE(fields_->take_unconfirmed().empty());
}

TEST_P(SendPathTest, AWaitForTheReplyEndsAfterTenSecondsAndItsPacketIsNotSentLater) {
  fields_->reliable_threshold = 0;
  ASSERT_TRUE(publish(user_packet(100)).has_value());  // number 1; the channel is now "full"
  auto held = publish_later(user_packet(100));         // number 2
  sync();
  clock_.advance(9s);
  sync();
  EXPECT_FALSE(held.finished());
  clock_.advance(1s);
  auto r = run(held.join());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(), "internal error: failed to receive data from dc_task: no answer within 10 s");

  auto later = publish_later(user_packet(100));  // number 3
  request(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, 1'000});
  EXPECT_TRUE(run(later.join())->has_value());
  EXPECT_EQ(reliable_sequences(2), (std::vector<std::uint32_t>{1, 3}));
}

TEST_P(SendPathTest, AClosedTaskFailsPublishersAtOnce) {
  close_.send(true);
  ASSERT_TRUE(run(task_.join()).has_value());
  task_ = {};
  auto r = publish(user_packet(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "internal error: Failed to enqueue publish packet request: channel closed");
}

// A publisher that works the send path itself takes what waits in the task's queue
// first: a carried packet queued before it keeps the lower number and goes first, though
// the task never ran in between. Such a publisher needs no hand-over at all.
TEST_P(SendPathTest, APublisherTakesWhatWaitsInTheQueueFirst) {
  std::promise<void> entered;
  std::promise<void> release;
  asio::post(io_, [&, go = release.get_future().share()] {
    entered.set_value();
    go.wait();
  });
  entered.get_future().wait();  // the task's thread is held from here on

  pb::DataPacket old = user_packet(10, "carried");
  old.set_participant_identity(kLocal.identity.value);
  old.set_kind(pb::DataPacket::RELIABLE);
  old.set_sequence(40);
  const std::string bytes = old.SerializeAsString();
  std::vector<CarriedPacket> carried;
  carried.push_back(CarriedPacket{Bytes(bytes.begin(), bytes.end()), std::nullopt});
  request(dc_request::Carry{std::move(carried), "PA_new", kLocal.identity.value, false});

  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  auto newer =
      asio::co_spawn(other, publish_call(user_packet(10, "newer"), DataPacketKind::Reliable), asio::use_future);
  if (GetParam()) {
    EXPECT_EQ(newer.wait_for(10s), std::future_status::ready);  // while the task is held
  }
  release.set_value();
  ASSERT_EQ(newer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(newer.get().has_value());
  work.reset();
  runner.join();

  EXPECT_EQ(reliable_sequences(2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(reliable_in_->items()[0].user().topic(), "carried");
  EXPECT_EQ(reliable_in_->items()[1].user().topic(), "newer");
}

// The channel's report of what left its buffer (counted on the library's thread) releases
// a packet held back for room: it wakes the task, since no publisher comes to take it.
TEST_P(SendPathTest, AReportFromTheChannelReleasesAHeldPacket) {
  fields_->reliable_threshold = 0;
  const auto packet = packet_of_encoded_size(1'000, 1);
  ASSERT_TRUE(publish(packet).has_value());  // the channel is now "full"
  auto held = publish_later(packet);
  sync();
  EXPECT_FALSE(held.finished());
  EXPECT_TRUE(report_sent(*fields_->sent_reports, requests_, DataPacketKind::Reliable, 1'000));
  EXPECT_TRUE(run(held.join())->has_value());
  EXPECT_EQ(reliable_sequences(2), (std::vector<std::uint32_t>{1, 2}));
  // Counted but not yet taken: the next packet goes at once.
  EXPECT_TRUE(report_sent(*fields_->sent_reports, requests_, DataPacketKind::Reliable, 1'000));
  EXPECT_TRUE(publish(packet).has_value());
}

// What the send path still has to get out: handed over and not reported to have left the
// channel, counted reports not yet taken off, and packets held back for room.
TEST_P(SendPathTest, TheReliableBytesStillToLeaveCountHandedOverHeldBackAndNotYetReported) {
  fields_->reliable_threshold = 0;
  EXPECT_EQ(fields_->reliable_unsent(), 0u);
  const auto packet = packet_of_encoded_size(1'000, 1);
  ASSERT_TRUE(publish(packet).has_value());
  EXPECT_EQ(fields_->reliable_unsent(), 1'000u);
  EXPECT_TRUE(publish(user_packet(5), DataPacketKind::Lossy).has_value());
  EXPECT_EQ(fields_->reliable_unsent(), 1'000u) << "lossy packets do not count";
  auto held = publish_later(packet);
  sync();
  EXPECT_EQ(fields_->reliable_unsent(), 2'000u);
  EXPECT_TRUE(report_sent(*fields_->sent_reports, requests_, DataPacketKind::Reliable, 1'000));
  EXPECT_TRUE(run(held.join())->has_value());
  EXPECT_EQ(fields_->reliable_unsent(), 1'000u);
  // Counted and not yet taken off.
  EXPECT_TRUE(report_sent(*fields_->sent_reports, requests_, DataPacketKind::Reliable, 1'000));
  EXPECT_EQ(fields_->reliable_unsent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Publishers, SendPathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Queued"; });

// --- The publisher's side, without channels ---------------------------------------------

TEST(PublishDataPacket, EncryptsTheValuesThatTravelEncryptedAndReportsAFailure) {
  asio::io_context io;
  rt::ManualClock clock;
  auto [tx, rx] = rt::make_queue<DataChannelRequest>();
  std::vector<std::string> seen_identities;
  bool refuse = false;
  DataEncryptor encrypt = [&](std::string_view identity,
                              ByteView plain) -> std::expected<pb::EncryptedPacket, std::string> {
    seen_identities.emplace_back(identity);
    if (refuse) return std::unexpected("nothing to seal");
    pb::EncryptedPacket e;
    e.set_encryption_type(pb::Encryption::GCM);
    e.set_key_index(3);
    e.set_iv("123456789012");
    e.set_encrypted_value(std::string(plain.begin(), plain.end()));  // the test's "cipher"
    return e;
  };
  auto start = [&](pb::DataPacket p) {
    return rt::spawn(io.get_executor(),
                     publish_data_packet(clock, tx, std::move(p), DataPacketKind::Reliable, false, kLocal, encrypt));
  };
  auto pump = [&] {
    io.restart();
    io.poll();
  };
  auto take = [&]() -> dc_request::Publish {
    pump();
    auto r = rx.try_take();
    EXPECT_TRUE(r && *r);
    auto publish = std::move(std::get<dc_request::Publish>(**r));
    return publish;
  };

  auto chat = start([] {
    pb::DataPacket p;
    p.mutable_chat_message()->set_message("hola");
    return p;
  }());
  auto sealed = take();
  ASSERT_TRUE(sealed.packet.has_encrypted_packet());
  EXPECT_EQ(sealed.packet.encrypted_packet().key_index(), 3u);
  pb::EncryptedPacketPayload inner;
  ASSERT_TRUE(inner.ParseFromString(sealed.packet.encrypted_packet().encrypted_value()));
  EXPECT_EQ(inner.chat_message().message(), "hola");
  EXPECT_EQ(sealed.packet.participant_identity(), "ana");
  sealed.reply.send({});
  pump();
  EXPECT_TRUE(chat.finished());

  auto dtmf = start([] {
    pb::DataPacket p;
    p.mutable_sip_dtmf()->set_digit("5");
    return p;
  }());
  auto plain = take();
  EXPECT_TRUE(plain.packet.has_sip_dtmf());  // not among the encrypted values
  plain.reply.send({});

  refuse = true;
  auto refused = start([] {
    pb::DataPacket p;
    p.mutable_rpc_ack()->set_request_id("r1");
    return p;
  }());
  pump();
  EXPECT_EQ(rx.size(), 0u);  // refused before queueing
  auto r = refused.try_take();
  ASSERT_TRUE(r && r->has_value());
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().to_string(), "internal error: nothing to seal");
  EXPECT_EQ(seen_identities, (std::vector<std::string>{"ana", "ana"}));

  // A task that drops the request without answering.
  refuse = false;
  auto dropped = start(user_packet(1));
  { auto gone = take(); }
  pump();
  auto d = dropped.try_take();
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ(d->value().error().to_string(), "internal error: failed to receive data from dc_task: channel closed");
}

// --- DcSender ----------------------------------------------------------------------------

class DcSenderTest : public SendPathTest {};

TEST_F(DcSenderTest, LatestFrameWinsAndItsPacketsGoOutInOrder) {
  auto in = std::make_shared<EventLog<std::string>>();
  remote_.data_track.set_on_message(
      [in](const media::DataBuffer& m) { in->push(std::string(m.data.begin(), m.data.end())); });
  ASSERT_NO_FATAL_FAILURE(wait_open(local_.data_track));
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };

  auto sender = DcSender::create(local_.data_track);
  EXPECT_FALSE(sender->queue_frame({bytes("old-1")}).has_value());
  auto evicted = sender->queue_frame({bytes("new-1"), bytes(std::string(9'000, 'b')), bytes("new-3")});
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, DataTrackFrame{bytes("old-1")});
  EXPECT_FALSE(sender->queue_frame({}).has_value());  // dropped, evicts nothing

  auto task = rt::spawn(
      io_.get_executor(), [sender] { return sender->run(); }, "dc_send_task");
  // The second packet fills the channel past 8,192 bytes: the third waits for the report.
  ASSERT_TRUE(in->wait_for_count(3));
  auto got = in->items();
  EXPECT_EQ(got[0], "new-1");
  EXPECT_EQ(got[1].size(), 9'000u);
  EXPECT_EQ(got[2], "new-3");

  sender->close();
  EXPECT_TRUE(run(task.join()).has_value());
  remote_.data_track.set_on_message(nullptr);
}

TEST_F(DcSenderTest, AFrameLeftAtCloseIsCounted) {
  testkit::LogCapture log("rtc.dc_sender");
  auto sender = DcSender::create(local_.data_track);
  sender->queue_frame({Bytes(10, 1), Bytes(5, 2)});
  sender->close();
  ASSERT_TRUE(run(rt::spawn(io_.get_executor(), [sender] { return sender->run(); }).join()).has_value());
  EXPECT_EQ(log.count("15 byte(s) remain in queue"), 1);
  EXPECT_EQ(log.count("Send task ended for data channel '_data_track'"), 1);
}

}  // namespace
}  // namespace vokari::rtc_engine
