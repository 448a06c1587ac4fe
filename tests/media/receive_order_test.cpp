#include "media/transform/receive_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "media/transform/frame_transformer.h"
#include "rtc_base/ref_counted_object.h"
#include "tests/media/fake_frame.h"

namespace vokari::media {
namespace {

using std::chrono::milliseconds;

struct Packet {
  uint16_t seq;
  uint32_t ts;
  milliseconds gap{20};  // since the packet before
};

// Which packets of an arrival order reach the decoder (20 ms packets at 48 kHz).
std::string admitted(const std::vector<Packet>& arrivals) {
  AudioReceiveOrder order;
  std::string out;
  milliseconds now{1000};
  for (const auto& p : arrivals) out += order.admit(p.seq, p.ts, now += p.gap) ? '+' : '-';
  return out;
}

constexpr uint32_t kTick = 960;

TEST(AudioReceiveOrder, LetsThroughWhatTheDecoderCanPlayAndDropsTheRest) {
  const struct {
    const char* what;
    std::vector<Packet> arrivals;
    const char* expected;
  } cases[] = {
      {"in order", {{10, 0}, {11, kTick}, {12, 2 * kTick}}, "+++"},
      {"one packet late", {{10, 0}, {12, 2 * kTick}, {11, kTick}}, "+++"},
      {"a retransmission most of a second late", {{100, 0}, {140, 40 * kTick}, {101, kTick}}, "+++"},
      {"a duplicate, of the newest and of an older one", {{10, 0}, {11, kTick}, {11, kTick}, {10, 0}}, "++--"},
      // A packet six seconds late: the decoder would take it for a new one.
      {"beyond the window", {{17472, 0}, {17769, 297 * kTick}, {17473, kTick}}, "++-"},
      {"within the window but too old in time", {{10, 0}, {12, 50'000}, {11, 5'000}}, "++-"},
      {"an older number with a newer time", {{10, 0}, {11, kTick}, {9, 2 * kTick}}, "++-"},
      {"a newer number with an older time", {{10, 5 * kTick}, {11, 4 * kTick}, {12, 6 * kTick}}, "+-+"},
      {"a late one whose time is not between its neighbours", {{10, kTick}, {13, 3 * kTick}, {12, kTick / 2}}, "++-"},
      {"a late one between its neighbours", {{10, 0}, {13, 3 * kTick}, {12, 2 * kTick}, {11, kTick}}, "++++"},
      {"numbers and times wrap around",
       {{65534, 0xFFFFFFFFu - kTick}, {1, 2 * kTick}, {65535, 0xFFFFFFFFu}, {0, kTick - 1}},
       "++++"},
      {"a jump ahead leaves the packets before it behind",
       {{10, 0}, {1000, 990 * kTick}, {999, 989 * kTick}, {20, 10 * kTick}},
       "+++-"},
      {"a late first-but-one packet at the start", {{11, kTick}, {10, 0}}, "++"},
      // Jumps past a quarter of the number space would let packets still in the jitter
      // buffer compare the wrong way round once the numbers wrap.
      {"a jump of 20000 numbers", {{10, 0}, {20'010, 20'000 * kTick}, {11, kTick}}, "+-+"},
      {"hops that wrap the numbers around",
       {{10, 0},
        {14'000, 14'000 * kTick},
        {28'000, 28'000 * kTick},
        {42'000, 42'000 * kTick},
        {56'000, 56'000 * kTick},
        {11, 70'000 * kTick}},
       "++----"},
      {"a jump in time of a quarter of the timestamps", {{10, 0}, {11, (1u << 30) + kTick}, {11, 2 * kTick}}, "+-+"},
      {"after half a minute with nothing let through, anything starts afresh",
       {{10, 0}, {20'010, 7, milliseconds{29'000}}, {40'000, 3, milliseconds{31'000}}, {40'001, 3 + kTick}},
       "+-++"},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(c.arrivals), c.expected) << c.what;
}

// Whatever arrives, what goes on is one order: any two packets let through near each
// other are older and newer by number just as they are by time, and never more than the late limit apart
// when the later arrival is the older one. This is what keeps the decoder from playing
// an older number after a newer one.
TEST(AudioReceiveOrder, AnyArrivalOrderLeavesSequenceAndTimeInOneOrder) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    AudioReceiveOrder order;
    std::vector<Packet> through;
    milliseconds now{0};
    uint16_t seq = static_cast<uint16_t>(random());
    uint32_t ts = random();
    for (int i = 0; i < 600; ++i) {
      Packet p{seq, ts};
      switch (random() % 8) {
        case 0: p.seq = static_cast<uint16_t>(seq - random() % 300); break;  // late or replayed
        case 1: p.ts = ts - random() % 400'000; break;                       // time runs back
        case 2: p.ts = ts + random() % 400'000; break;                       // time jumps
        case 3: p.seq = static_cast<uint16_t>(seq - random() % 40), p.ts = ts - random() % 60'000; break;
        case 4: p = {static_cast<uint16_t>(random()), static_cast<uint32_t>(random())}; break;  // hostile
        default: break;
      }
      if (order.admit(p.seq, p.ts, now += milliseconds{random() % 40})) through.push_back(p);
      seq = static_cast<uint16_t>(seq + 1 + random() % 2);
      ts += kTick * (1 + random() % 2);
    }
    for (std::size_t a = 0; a < through.size(); ++a)
      for (std::size_t b = a + 1; b < through.size(); ++b) {
        const auto dseq = static_cast<int16_t>(static_cast<uint16_t>(through[b].seq - through[a].seq));
        const auto dts = static_cast<int32_t>(through[b].ts - through[a].ts);
        // Packets let through far apart are never in the decoder's buffer together.
        if (b - a >= AudioReceiveOrder::kRecent) break;
        ASSERT_NE(dseq, 0) << "a number let through twice, round " << round;
        ASSERT_TRUE(dseq > 0 ? dts >= 0 : dts <= 0)
            << "round " << round << ": " << through[a].seq << "/" << through[a].ts << " then " << through[b].seq << "/"
            << through[b].ts;
        if (dseq < 0 && b == a + 1) {
          ASSERT_LE(static_cast<uint32_t>(-dts), AudioReceiveOrder::kMaxLateTicks) << "round " << round;
        }
      }
  }
}

struct Collect : webrtc::TransformedFrameCallback {
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    frames.push_back(frame->GetTimestamp());
  }
  std::vector<uint32_t> frames;
};

// The receiving chain holds back received audio that is out of order, per stream, and
// leaves video and sent audio alone.
TEST(AudioReceiveOrder, TheReceivingChainDropsAudioOutOfOrder) {
  auto receiving = FrameTransformerChain::detached(FrameDirection::Receive);
  auto transformer = receiving->transformer();
  auto out = rtc::make_ref_counted<Collect>();
  transformer->RegisterTransformedFrameCallback(out);
  using testkit::FakeAudioFrame;
  transformer->Transform(std::make_unique<FakeAudioFrame>(17769, 297 * kTick, 5));
  transformer->Transform(std::make_unique<FakeAudioFrame>(17472, 0, 5));  // six seconds late
  transformer->Transform(std::make_unique<FakeAudioFrame>(17472, 1, 6));  // another stream
  transformer->Transform(std::make_unique<FakeAudioFrame>(17770, 298 * kTick, 5));
  transformer->Transform(std::make_unique<testkit::FakeFrame>(std::vector<uint8_t>{1}, 2, 5));  // video
  EXPECT_EQ(out->frames, (std::vector<uint32_t>{297 * kTick, 1, 298 * kTick, 2}));
  transformer->UnregisterTransformedFrameCallback();

  auto sending = FrameTransformerChain::detached(FrameDirection::Send);
  auto send_transformer = sending->transformer();
  auto sent = rtc::make_ref_counted<Collect>();
  send_transformer->RegisterTransformedFrameCallback(sent);
  send_transformer->Transform(std::make_unique<FakeAudioFrame>(20, 2 * kTick));
  send_transformer->Transform(std::make_unique<FakeAudioFrame>(10, kTick));
  EXPECT_EQ(sent->frames.size(), 2u);
  send_transformer->UnregisterTransformedFrameCallback();
}

}  // namespace
}  // namespace vokari::media
