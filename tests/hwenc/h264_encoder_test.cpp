#include "src/hwenc/h264_encoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vokari::hwenc {
namespace {

// A picture with a left half of one grey and a right half of another, moving with `n`.
struct Picture {
  Picture(uint32_t w, uint32_t h, int n) : width(w), height(h), stride(w * 4 + 16), bytes(std::size_t{stride} * h) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t v = x < w / 2 ? 40 : static_cast<uint8_t>(200 + n % 8);
        uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
  }
  BgraPicture view() const { return {bytes, stride, width, height, ChangedArea{}}; }
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

struct Decoded {
  int width, height;
  uint8_t left_luma, right_luma;
};

// FFmpeg's own H.264 decoder over the packets in order; `seen` gets each picture.
void decode_each(const std::vector<EncodedPacket>& packets, const std::function<void(const AVFrame&)>& seen) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) seen(*frame);
  };
  for (const EncodedPacket& p : packets) {
    av_new_packet(pkt, static_cast<int>(p.data.size()));
    std::copy(p.data.begin(), p.data.end(), pkt->data);
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

std::vector<Decoded> decode(const std::vector<EncodedPacket>& packets) {
  std::vector<Decoded> out;
  decode_each(packets, [&](const AVFrame& frame) {
    const int row = frame.height / 2;
    out.push_back({frame.width, frame.height, frame.data[0][row * frame.linesize[0] + 2],
                   frame.data[0][row * frame.linesize[0] + frame.width - 3]});
  });
  return out;
}

std::vector<EncoderCandidate> x264() { return libav_candidates({"libx264"}, std::nullopt); }

// Each picture's packets as a share takes them: from its encode call and, while the
// picture is still in flight on the encoder's thread, from drains before the next one.
std::vector<EncodedPacket> encode_frames(HwEncoder& encoder, uint32_t w, uint32_t h, int count, int key_at = -1) {
  std::vector<EncodedPacket> all;
  for (int i = 0; i < count; ++i) {
    Picture pic(w, h, i);
    auto packets = encoder.encode(pic.view(), 1'000 + i * 33'333, i == key_at);
    EXPECT_TRUE(packets.has_value()) << (packets ? "" : packets.error());
    if (!packets) break;
    for (auto& p : *packets) all.push_back(std::move(p));
    // Only a stuck encoder takes this long; a slow machine takes milliseconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (encoder.in_flight() && std::chrono::steady_clock::now() < limit) {
      auto late = encoder.drain(std::chrono::milliseconds(100));
      EXPECT_TRUE(late.has_value()) << (late ? "" : late.error());
      if (!late) break;
      for (auto& p : *late) all.push_back(std::move(p));
    }
    EXPECT_FALSE(encoder.in_flight()) << "picture " << i << " never came out";
  }
  return all;
}

TEST(HwEncoder, SoftwareCandidateIsInThisBuild) {
  ASSERT_EQ(x264().size(), 1u) << "the FFmpeg build lacks libx264";
  EXPECT_TRUE(hw_encoder_probe());
}

TEST(HwEncoder, OutputDecodesToTheInputSize) {
  auto encoder = HwEncoder::create(320, 240, 30, 1'000'000, x264());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  EXPECT_EQ((*encoder)->name().find("libx264"), 0u);
  std::vector<EncodedPacket> packets = encode_frames(**encoder, 320, 240, 10);
  ASSERT_EQ(packets.size(), 10u) << "one access unit per picture, none held back";
  EXPECT_TRUE(packets.front().key);
  EXPECT_EQ(packets.front().timestamp_us, 1'000);
  EXPECT_EQ(packets.back().timestamp_us, 1'000 + 9 * 33'333);
  // Annex B start code.
  ASSERT_GE(packets.front().data.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(packets.front().data.begin(), packets.front().data.begin() + 3),
            (std::vector<uint8_t>{0, 0, 0}));
  std::vector<Decoded> frames = decode(packets);
  ASSERT_EQ(frames.size(), 10u);
  for (const Decoded& d : frames) {
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    // Grey 40 is luma 16 + 40 * 219 / 255 = 50 in limited range; grey 200 gives 188.
    EXPECT_NEAR(d.left_luma, 50, 6);
    EXPECT_NEAR(d.right_luma, 188, 8);
  }
}

// The software encoder is asynchronous, as a hardware one is: a picture handed over is in
// flight until its output has been taken, and a drain takes it without a next picture.
// Pictures that name only the block they changed (a screen capture's damage): every
// decoded picture shows every block as it was when it was encoded, whichever of the
// encoder's rotating input frames it went through.
TEST(HwEncoder, PicturesThatNameTheirChangeComeOutWhole) {
  constexpr uint32_t kW = 320, kH = 240, kBlockW = 80, kBlockH = 60, kStride = kW * 4;
  constexpr int kBlocks = 16;  // 4 x 4
  auto encoder = HwEncoder::create(kW, kH, 30, 4'000'000, x264());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  std::vector<uint8_t> screen(std::size_t{kStride} * kH, 40);
  std::vector<EncodedPacket> packets;
  for (int i = 0; i < kBlocks; ++i) {
    const uint32_t left = (i % 4) * kBlockW, top = (i / 4) * kBlockH;
    for (uint32_t y = top; y < top + kBlockH; ++y)
      std::fill_n(screen.begin() + y * kStride + left * 4, kBlockW * 4, uint8_t{200});
    ChangedArea changed = ChangedArea::nothing();
    changed.add(AreaRect{static_cast<int32_t>(left), static_cast<int32_t>(top), kBlockW, kBlockH});
    if (i == 0) changed.set_everything();
    auto out = (*encoder)->encode({screen, kStride, kW, kH, changed}, 1'000 + i * 33'333, false);
    ASSERT_TRUE(out.has_value()) << out.error();
    for (auto& p : *out) packets.push_back(std::move(p));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((*encoder)->in_flight() && std::chrono::steady_clock::now() < limit) {
      auto late = (*encoder)->drain(std::chrono::milliseconds(100));
      ASSERT_TRUE(late.has_value()) << late.error();
      for (auto& p : *late) packets.push_back(std::move(p));
    }
    ASSERT_FALSE((*encoder)->in_flight()) << "picture " << i << " never came out";
  }
  int picture = 0;
  decode_each(packets, [&](const AVFrame& frame) {
    for (int b = 0; b < kBlocks; ++b) {
      const int x = static_cast<int>((b % 4) * kBlockW + kBlockW / 2),
                y = static_cast<int>((b / 4) * kBlockH + kBlockH / 2);
      // Grey 200 is luma 188 in limited range, grey 40 is 50.
      EXPECT_NEAR(frame.data[0][y * frame.linesize[0] + x], b <= picture ? 188 : 50, 12)
          << "block " << b << " of picture " << picture;
    }
    ++picture;
  });
  EXPECT_EQ(picture, kBlocks);
}

TEST(HwEncoder, SoftwareEncoderEncodesOnItsOwnThread) {
  {
    // The back-end itself: handing a picture over does not encode it on the caller's thread.
    auto candidates = x264();
    ASSERT_EQ(candidates.size(), 1u);
    BackendResult backend = candidates[0].open({640, 360, 30, 1'000'000});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    ASSERT_EQ((*backend)->poll_event(), EncoderEvent::NeedInput);
    Picture pic(640, 360, 0);
    ASSERT_TRUE((*backend)->process_input(pic.view(), 1, false).has_value());
    EXPECT_TRUE((*backend)->in_flight()) << "the picture is the encoder thread's until its output is taken";
    EXPECT_NE((*backend)->poll_event(), EncoderEvent::NeedInput) << "no second credit while a picture is in flight";
  }
  auto encoder = HwEncoder::create(640, 360, 30, 1'000'000, x264());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  Picture pic(640, 360, 0);
  auto first = (*encoder)->encode(pic.view(), 5'000, false);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::vector<EncodedPacket> packets = *first;
  EXPECT_TRUE(packets.empty() == (*encoder)->in_flight()) << "taken or still in flight, never both";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (packets.empty() && std::chrono::steady_clock::now() < limit) {
    auto late = (*encoder)->drain(std::chrono::milliseconds(100));
    ASSERT_TRUE(late.has_value()) << late.error();
    packets.insert(packets.end(), late->begin(), late->end());
  }
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].timestamp_us, 5'000);
  EXPECT_FALSE((*encoder)->in_flight());
  auto idle = (*encoder)->drain(std::chrono::seconds(30));
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->empty()) << "nothing in flight: nothing is waited for";
}

TEST(HwEncoder, SizeLimits) {
  struct Case {
    uint32_t w, h;
    bool ok;
    uint32_t coded_w, coded_h;
  } cases[] = {{63, 100, false, 0, 0},
               {100, 63, false, 0, 0},
               {64, 64, true, 64, 64},
               {65, 65, true, 64, 64},
               {321, 241, true, 320, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto encoder = HwEncoder::create(c.w, c.h, 30, 500'000, x264());
    if (!c.ok) {
      ASSERT_FALSE(encoder.has_value());
      EXPECT_EQ(encoder.error(), kTooSmallText);
      continue;
    }
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    EXPECT_EQ((*encoder)->width(), c.coded_w);
    EXPECT_EQ((*encoder)->height(), c.coded_h);
    // The odd picture itself is handed over; the encoder takes its even part.
    std::vector<Decoded> frames = decode(encode_frames(**encoder, c.w, c.h, 2));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, static_cast<int>(c.coded_w));
    EXPECT_EQ(frames[0].height, static_cast<int>(c.coded_h));
  }
}

TEST(HwEncoder, KeyFrameOnRequestStartsADecoder) {
  auto encoder = HwEncoder::create(160, 120, 30, 300'000, x264());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  std::vector<EncodedPacket> packets = encode_frames(**encoder, 160, 120, 12, 7);
  ASSERT_EQ(packets.size(), 12u);
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].key, i == 7) << i;
  // A receiver that joins at the requested key frame decodes everything from there on.
  std::vector<EncodedPacket> tail(packets.begin() + 7, packets.end());
  EXPECT_EQ(decode(tail).size(), 5u);
}

TEST(HwEncoder, PictureSmallerThanTheEncoderIsAnError) {
  auto encoder = HwEncoder::create(128, 128, 30, 300'000, x264());
  ASSERT_TRUE(encoder.has_value());
  Picture small(100, 128, 0);
  EXPECT_FALSE((*encoder)->encode(small.view(), 1, false).has_value());
  Picture ok(128, 128, 0);
  BgraPicture cut = ok.view();
  cut.pixels = cut.pixels.first(cut.pixels.size() - 100);
  EXPECT_FALSE((*encoder)->encode(cut, 1, false).has_value()) << "a short pixel buffer is refused, never read";
}

// A back-end that plays a script of events and records what it was given.
struct Script {
  std::deque<EncoderEvent> events;
  std::deque<std::vector<uint8_t>> outputs;  // empty: a stream change, else a key packet
  int inputs = 0;
  int renegotiations = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rates;
  // Still encoding a picture on a thread of its own until then: no event comes before it.
  std::chrono::steady_clock::time_point busy_until{};
};

class ScriptedBackend final : public EncoderBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<EncoderEvent, std::string> poll_event() override {
    if (in_flight() || s_->events.empty()) return EncoderEvent::None;
    EncoderEvent e = s_->events.front();
    s_->events.pop_front();
    return e;
  }
  std::expected<void, std::string> process_input(const BgraPicture&, int64_t, bool) override {
    ++s_->inputs;
    return {};
  }
  std::expected<BackendOutput, std::string> process_output() override {
    std::vector<uint8_t> bytes = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    if (bytes.empty()) return StreamChange{};
    EncodedPacket packet;
    packet.data = std::move(bytes);
    packet.timestamp_us = 5;
    packet.key = true;
    return packet;
  }
  std::expected<void, std::string> renegotiate_output() override {
    ++s_->renegotiations;
    return {};
  }
  void set_bitrate(uint32_t bitrate, uint32_t buffer) override { s_->rates.emplace_back(bitrate, buffer); }
  bool in_flight() const override { return std::chrono::steady_clock::now() < s_->busy_until; }

 private:
  std::shared_ptr<Script> s_;
};

EncoderCandidate scripted(std::string name, std::shared_ptr<Script> script) {
  return {std::move(name),
          [script](const EncoderParams&) -> BackendResult { return std::make_unique<ScriptedBackend>(script); }};
}
EncoderCandidate failing(std::string error) {
  return {"roto", [error](const EncoderParams&) -> BackendResult { return std::unexpected(error); }};
}

TEST(HwEncoder, StreamChangeIsAcceptedAndEncodingGoesOn) {
  auto s = std::make_shared<Script>();
  s->events = {EncoderEvent::NeedInput, EncoderEvent::HaveOutput, EncoderEvent::HaveOutput, EncoderEvent::NeedInput};
  s->outputs.push_back({});
  s->outputs.push_back({0, 0, 1, 0x65});
  auto encoder = HwEncoder::create(64, 64, 30, 500'000, {scripted("", s)});
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ((*encoder)->name(), kDefaultEncoderName);
  Picture pic(64, 64, 0);
  auto packets = (*encoder)->encode(pic.view(), 5, false);
  ASSERT_TRUE(packets.has_value()) << packets.error();
  EXPECT_EQ(s->renegotiations, 1);
  ASSERT_EQ(packets->size(), 1u) << "the output after the change is delivered in the same call";
  EXPECT_TRUE((*packets)[0].key);
  EXPECT_EQ((*encoder)->input_credits(), 1u) << "a credit granted while draining is kept for the next picture";
  // The kept credit lets the next picture in without waiting for an event.
  ASSERT_TRUE((*encoder)->encode(pic.view(), 6, false).has_value());
  EXPECT_EQ(s->inputs, 2);
}

TEST(HwEncoder, NoInputRequestFailsAfterTheWaitLimit) {
  auto s = std::make_shared<Script>();
  auto encoder = HwEncoder::create(64, 64, 30, 500'000, {scripted("lento", s)});
  ASSERT_TRUE(encoder.has_value());
  Picture pic(64, 64, 0);
  const auto start = std::chrono::steady_clock::now();
  auto packets = (*encoder)->encode(pic.view(), 1, false);
  ASSERT_FALSE(packets.has_value());
  EXPECT_EQ(packets.error(), kStalledText);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kInputWaitLimit);
  EXPECT_EQ(s->inputs, 0);
}

// A picture in flight longer than the limit (a busy machine) is work, not a stall: the
// credit that comes after it is taken.
TEST(HwEncoder, APictureInFlightIsWaitedForPastTheLimit) {
  auto s = std::make_shared<Script>();
  s->busy_until = std::chrono::steady_clock::now() + kInputWaitLimit + std::chrono::milliseconds(150);
  s->events = {EncoderEvent::NeedInput};
  auto encoder = HwEncoder::create(64, 64, 30, 500'000, {scripted("ocupado", s)});
  ASSERT_TRUE(encoder.has_value());
  Picture pic(64, 64, 0);
  auto packets = (*encoder)->encode(pic.view(), 1, false);
  ASSERT_TRUE(packets.has_value()) << packets.error();
  EXPECT_EQ(s->inputs, 1);
}

TEST(HwEncoder, CandidatesInOrder) {
  auto s = std::make_shared<Script>();
  auto second = HwEncoder::create(64, 64, 30, 500'000, {failing("tipo rechazado"), scripted("Segundo", s)});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->name(), "Segundo");

  auto none = HwEncoder::create(64, 64, 30, 500'000, {failing("uno"), failing("dos")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "dos");

  auto empty = HwEncoder::create(64, 64, 30, 500'000, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kNoEncoderText);

  // The hardware candidate cannot open without a usable render node; the software one
  // after it is used and named.
  auto both = libav_candidates({"h264_vaapi", "libx264"}, "/nonexistent/renderD128");
  ASSERT_FALSE(both.empty());
  auto chosen = HwEncoder::create(64, 64, 30, 500'000, both);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ((*chosen)->name().find("libx264"), 0u);
}

TEST(HwEncoder, BitRateFloorAndBuffer) {
  auto s = std::make_shared<Script>();
  auto encoder = HwEncoder::create(64, 64, 0, 500'000, {scripted("x", s)});
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ((*encoder)->fps(), 1u) << "a frame rate of 0 counts as 1";
  auto at30 = HwEncoder::create(64, 64, 30, 500'000, {scripted("x", s)});
  (*at30)->set_bitrate(50'000);
  (*at30)->set_bitrate(3'000'000);
  ASSERT_EQ(s->rates.size(), 2u);
  EXPECT_EQ(s->rates[0], (std::pair<uint32_t, uint32_t>{100'000, 100'000 / 30 * 2}));
  EXPECT_EQ(s->rates[1], (std::pair<uint32_t, uint32_t>{3'000'000, 200'000}));
  EXPECT_EQ((*at30)->bitrate(), 3'000'000u);
}

}  // namespace
}  // namespace vokari::hwenc
