// User data between two engines through the Go test media server: numbering, the size
// limit, back-pressure while the server stops reading, the resend after a resume, topics,
// and a peer that joins again.
#include "tests/rtc_engine/engine_pair_fixture.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "tests/support/log_capture.h"

namespace vokari::rtc_engine::testkit {
namespace {

using ::vokari::testkit::random_hex;

// The file-transfer chunk.
constexpr std::size_t kChunk = 14'336;

class EngineData : public EnginePairFixture {
 protected:
  // A chunk whose payload starts with its index.
  static pb::DataPacket chunk(std::size_t index) {
    std::string payload = "#" + std::to_string(index) + ":";
    payload.resize(kChunk, 'x');
    return user(std::move(payload));
  }

  // A user packet of `from` that encodes to exactly `size` bytes once numbered `sequence`.
  static pb::DataPacket of_encoded_size(const Peer& from, std::size_t size, std::uint32_t sequence) {
    std::string payload(size, 'x');
    for (int round = 0; round < 8; ++round) {
      pb::DataPacket p = user(payload);
      p.set_participant_sid(from.sid);
      p.set_participant_identity(from.identity);
      p.set_kind(pb::DataPacket::RELIABLE);
      p.set_sequence(sequence);
      const std::size_t now = p.ByteSizeLong();
      if (now == size) return user(payload);
      payload.resize(payload.size() + size - now);
    }
    ADD_FAILURE() << "no packet of " << size << " bytes";
    return {};
  }

  struct Fill {
    std::vector<std::future<PublishResult>> sent;
    std::size_t answered = 0;
  };

  // Publishes chunks from `from` while the server holds its data, with at most `in_flight`
  // unanswered, until the send path holds them back: more than its threshold is buffered in
  // the channel and no answer has come for 500 ms.
  Fill fill_while_held(Peer& from, std::size_t in_flight = 40) {
    Fill f;
    const media::DataChannel channel = reliable_channel(from);
    auto answered = [&] {
      return static_cast<std::size_t>(std::ranges::count_if(
          f.sent, [](auto& s) { return s.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    };
    std::size_t last = 0;
    auto changed = std::chrono::steady_clock::now();
    while (f.sent.size() < 2000) {
      const std::size_t now = answered();
      if (now != last) {
        last = now;
        changed = std::chrono::steady_clock::now();
      }
      if (f.sent.size() - now < in_flight) {
        f.sent.push_back(publish(from, chunk(f.sent.size()), DataPacketKind::Reliable));
        continue;
      }
      if (std::chrono::steady_clock::now() - changed > 500ms && channel.buffered_amount() > kDefaultBufferedThreshold)
        break;
      std::this_thread::sleep_for(1ms);
    }
    f.answered = answered();
    return f;
  }

  static void expect_all_sent(Fill& f) {
    for (auto& s : f.sent) {
      ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
      auto r = s.get();
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
  }

  std::string a_id = random_hex(64);
  std::string b_id = random_hex(64);
};

TEST_F(EngineData, ReliablePacketsAreNumberedFromOneLossyOnesTakeNoNumberAndTopicsKeepAbsentApartFromEmpty) {
  ASSERT_TRUE(server.ok());
  Peer& a = join(a_id);
  Peer& b = join(b_id);
  ASSERT_TRUE(a.engine && b.engine);
  struct Case {
    std::string payload;
    DataPacketKind kind;
    std::optional<std::string> topic;
  };
  const std::vector<Case> cases{{"uno", DataPacketKind::Reliable, std::nullopt},
                                {"dos", DataPacketKind::Lossy, ""},
                                {"tres", DataPacketKind::Reliable, ""},
                                {"cuatro", DataPacketKind::Lossy, std::nullopt},
                                {"cinco", DataPacketKind::Reliable, "chat"}};
  for (const auto& c : cases) {
    auto sent = publish_now(a, user(c.payload, c.topic), c.kind);
    ASSERT_TRUE(sent.has_value()) << c.payload << ": " << sent.error().to_string();
  }
  auto arrived = [&](const std::string& payload) {
    const auto got = b.events->data();
    return std::ranges::any_of(
        got, [&](const event::Data& d) { return std::string(d.payload.begin(), d.payload.end()) == payload; });
  };
  // A lossy packet may be lost on a loaded machine: it is sent again (it takes no number)
  // until it arrives.
  for (int round = 0; round < 20; ++round) {
    if (eventually([&] { return std::ranges::all_of(cases, [&](const Case& c) { return arrived(c.payload); }); }, 1s)) {
      break;
    }
    for (const auto& c : cases) {
      if (c.kind == DataPacketKind::Lossy && !arrived(c.payload)) {
        ASSERT_TRUE(publish_now(a, user(c.payload, c.topic), c.kind).has_value());
      }
    }
  }
  ASSERT_TRUE(std::ranges::all_of(cases, [&](const Case& c) { return arrived(c.payload); })) << b.events->data().size();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto got = b.events->data();
    auto it = std::ranges::find_if(
        got, [&](const event::Data& d) { return std::string(d.payload.begin(), d.payload.end()) == c.payload; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->kind, c.kind);
    EXPECT_EQ(it->topic, c.topic);
    ASSERT_TRUE(it->participant_identity && it->participant_sid);
    EXPECT_EQ(it->participant_identity->value, a.identity);
    EXPECT_EQ(it->participant_sid->value, a.sid);
  }

  // At the server: reliable 1, 2, 3 with their topics; lossy ones carry no number.
  std::vector<std::uint32_t> reliable;
  std::vector<std::string> topics;
  std::set<std::string> lossy_topics;
  for (const auto& p : data_at_server(a.identity)) {
    const std::string topic = p.contains("topic") ? "[" + p["topic"].get<std::string>() + "]" : "absent";
    if (p["kind"] == "reliable") {
      reliable.push_back(p["seq"]);
      topics.push_back(topic);
    } else {
      EXPECT_EQ(p["seq"], 0) << p.dump();
      lossy_topics.insert(topic);
    }
  }
  EXPECT_EQ(reliable, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(topics, (std::vector<std::string>{"absent", "[]", "[chat]"}));
  EXPECT_EQ(lossy_topics, (std::set<std::string>{"absent", "[]"}));
}

TEST_F(EngineData, APacketAboveSixtyFourThousandEncodedBytesIsRefusedAndStillUsesItsNumber) {
  ASSERT_TRUE(server.ok());
  Peer& a = join(a_id);
  Peer& b = join(b_id);
  ASSERT_TRUE(a.engine && b.engine);
  // The server's answer announces a larger maximum: the client's own 64,000 holds.
  auto at_limit = publish_now(a, of_encoded_size(a, 64'000, 1), DataPacketKind::Reliable);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  ::vokari::testkit::LogCapture log("rtc.data_channel");
  auto refused = publish_now(a, of_encoded_size(a, 64'001, 2), DataPacketKind::Reliable);
  ASSERT_FALSE(refused.has_value());
  const std::string text = "data packet size (64001 bytes) exceeds the negotiated maximum message size (64000 bytes)";
  EXPECT_EQ(refused.error().to_string(), "internal error: " + text);
  EXPECT_EQ(log.count("internal error: " + text), 1);
  ASSERT_TRUE(publish_now(a, user("tras"), DataPacketKind::Reliable).has_value());

  ASSERT_TRUE(eventually([&] { return payloads(b, a, DataPacketKind::Reliable).size() >= 2; }));
  const auto got = payloads(b, a, DataPacketKind::Reliable);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got[0].size(), 63'000u);
  EXPECT_EQ(got[1], "tras");
  EXPECT_EQ(reliable_sequences_at_server(a.identity), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(EngineData, TwoMegabytesInTheChannelHoldTheRestUntilTheChannelsReportsReleaseIt) {
  ASSERT_TRUE(server.ok());
  Peer& a = join(a_id);
  Peer& b = join(b_id);
  ASSERT_TRUE(a.engine && b.engine);
  ASSERT_TRUE(publish_now(a, user("listo"), DataPacketKind::Reliable).has_value());
  server.post("/hold_data", {{"identity", a.identity}, {"enabled", true}});
  Fill fill = fill_while_held(a);
  const std::uint64_t buffered = reliable_channel(a).buffered_amount();
  server.post("/hold_data", {{"identity", a.identity}, {"enabled", false}});

  ASSERT_LT(fill.answered, fill.sent.size()) << "nothing was held back";
  // Held once above the threshold: one packet at most went past it.
  EXPECT_GT(buffered, kDefaultBufferedThreshold);
  EXPECT_LE(buffered, kDefaultBufferedThreshold + kChunk + 256);

  expect_all_sent(fill);
  const std::size_t n = fill.sent.size() + 1;
  ASSERT_TRUE(eventually([&] { return payloads(b, a, DataPacketKind::Reliable).size() >= n; }));
  const auto got = payloads(b, a, DataPacketKind::Reliable);
  EXPECT_EQ(got.size(), n);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), n);
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(reliable_sequences_at_server(a.identity), expected);
}

TEST_F(EngineData, AResumeResendsExactlyWhatFollowsTheServersLastNumberAheadOfNewerPackets) {
  ASSERT_TRUE(server.ok());
  Peer& a = join(a_id);
  Peer& b = join(b_id);
  ASSERT_TRUE(a.engine && b.engine);
  server.post("/hold_data", {{"identity", a.identity}, {"enabled", true}});
  Fill fill = fill_while_held(a);
  const std::uint32_t handed = static_cast<std::uint32_t>(fill.answered);  // 1..handed are in the channel
  const std::uint32_t total = static_cast<std::uint32_t>(fill.sent.size());
  ASSERT_GT(handed, 10u);
  ASSERT_LT(handed, total);

  // The server claims five fewer than the channel was given.
  const std::uint32_t last = handed - 5;
  server.post("/next_last_seq", {{"identity", a.identity}, {"last_seq", last}});
  server.post("/drop", {{"identity", a.identity}});
  // The resend is queued before the room hears SignalResumed.
  ASSERT_TRUE(eventually([&] { return a.events->saw("SignalResumed"); }));
  server.post("/hold_data", {{"identity", a.identity}, {"enabled", false}});
  expect_all_sent(fill);
  ASSERT_TRUE(eventually([&] { return a.events->saw("Resumed"); }));

  // What was in the channel, then the resent ones in order, then the newer ones. What the
  // channel held when the connection dropped is read where the numbers start again: at
  // least the fill's count, and more when the engine answered after the count (a machine
  // that stalls the engine for the fill's half second handed on up to 17 more). How exactly
  // the send path holds is the test above's.
  ASSERT_TRUE(eventually([&] {
    const auto seen = reliable_sequences_at_server(a.identity);
    return seen.size() >= total + handed - last && seen.back() == total;
  })) << reliable_sequences_at_server(a.identity).size()
      << " numbers at the server";
  const auto seen = reliable_sequences_at_server(a.identity);
  const auto again = std::ranges::adjacent_find(seen, std::ranges::greater_equal{});
  ASSERT_NE(again, seen.end()) << "nothing was resent";
  const std::uint32_t in_channel = *again;
  EXPECT_GE(in_channel, handed);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 1; s <= in_channel; ++s) expected.push_back(s);
  for (std::uint32_t s = last + 1; s <= in_channel; ++s) expected.push_back(s);
  for (std::uint32_t s = in_channel + 1; s <= total; ++s) expected.push_back(s);
  EXPECT_EQ(seen, expected) << handed << " answered before the drop, " << in_channel << " in the channel";

  // The receiver hears every packet once: a last one comes after any packet heard twice.
  ASSERT_TRUE(publish_now(a, user("listo"), DataPacketKind::Reliable).has_value());
  ASSERT_TRUE(eventually([&] {
    const auto got = payloads(b, a, DataPacketKind::Reliable);
    return !got.empty() && got.back() == "listo";
  })) << payloads(b, a, DataPacketKind::Reliable).size()
      << " of " << total + 1 << " packets heard";
  const auto got = payloads(b, a, DataPacketKind::Reliable);
  EXPECT_EQ(got.size(), total + 1);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), total + 1);
}

TEST_F(EngineData, APeerThatJoinsAgainNumbersFromOneAndIsHeardAtOnce) {
  ASSERT_TRUE(server.ok());
  Peer& b = join(b_id);
  Peer* a = &join(a_id);
  ASSERT_TRUE(a->engine && b.engine);
  for (const char* text : {"uno", "dos", "tres"})
    ASSERT_TRUE(publish_now(*a, user(text), DataPacketKind::Reliable).has_value());
  ASSERT_TRUE(eventually([&] { return payloads(b, *a, DataPacketKind::Reliable).size() == 3; }));
  const std::string old_sid = a->sid;
  close(*a);

  a = &join(a_id);
  ASSERT_TRUE(a->engine);
  ASSERT_NE(a->sid, old_sid);
  for (const char* text : {"cuatro", "cinco"})
    ASSERT_TRUE(publish_now(*a, user(text), DataPacketKind::Reliable).has_value());
  ASSERT_TRUE(eventually([&] { return payloads(b, *a, DataPacketKind::Reliable).size() >= 5; }));
  EXPECT_EQ(payloads(b, *a, DataPacketKind::Reliable),
            (std::vector<std::string>{"uno", "dos", "tres", "cuatro", "cinco"}));
  EXPECT_EQ(b.events->data().back().participant_sid->value, a->sid);
  EXPECT_EQ(reliable_sequences_at_server(a_id), (std::vector<std::uint32_t>{1, 2, 3, 1, 2}));
}

}  // namespace
}  // namespace vokari::rtc_engine::testkit
