/*
 * Exercises the metadata trailer carried at the end of a media frame: first its byte format alone,
 * then the handler that writes it on sending and takes it off on receiving, then the stage chain.
 * A sender stores a record under a capture key, and its chain, run under a ScopedCaptureKey of the
 * same value, appends that record to the frame. The receiver's chain strips the trailer and files
 * the record under the frame's timestamp, from where one lookup takes it out. Results are checked
 * straight after run_stages or Transform returns, with no waiting.
 */
#include "media/transform/packet_trailer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/transform/capture_key.h"
#include "rtc_base/ref_counted_object.h"
#include "tests/media/fake_frame.h"

namespace vokari::media {
namespace {

using testkit::FakeFrame;

TEST(PacketTrailer, RoundTripsEveryCombinationOfFields) {
  // Fields in order: a presence flag, the user timestamp, the frame id and the payload. The rows
  // mix absent (zero) fields with payloads that strain the zero-free encoding: scattered zeros,
  // 254 bytes without a zero, 600 zeros in a row, and the largest permitted size.
  const FrameMetadataRecord cases[] = {
      {true, 0, 0, {}},
      {true, 0, 7, {}},
      {true, 1234567890123ull, 0, {}},
      {true, 5, 6, {1, 2, 3}},
      {true, 1000, 1, {0, 0, 1, 0, 0, 0, 1}},
      {true, 0, 0, std::vector<uint8_t>(254, 7)},
      {true, 0, 0, std::vector<uint8_t>(600, 0)},
      {true, 0, 0, std::vector<uint8_t>(kMaxTrailerPayload, 0xab)},
  };
  for (const auto& record : cases) {
    std::vector<uint8_t> frame = {9, 8, 7};
    ASSERT_TRUE(append_trailer(frame, record));
    auto parsed = parse_trailer(frame);
    ASSERT_TRUE(parsed.has_value());
    // The three bytes 9, 8, 7 come before the trailer, so content_size tells a receiver where to
    // cut the frame.
    EXPECT_EQ(parsed->content_size, 3u);
    EXPECT_EQ(parsed->record, record);
    // No zero byte in the trailer: nothing in it can read as an H.264 start code.
    EXPECT_EQ(std::count(frame.begin() + 3, frame.end(), 0), 0);
  }
  std::vector<uint8_t> frame;
  // One byte over the limit. The append must refuse and leave the frame as it was, so a caller can
  // still send the frame without metadata.
  FrameMetadataRecord big{true, 0, 0, std::vector<uint8_t>(kMaxTrailerPayload + 1)};
  EXPECT_FALSE(append_trailer(frame, big));
  EXPECT_TRUE(frame.empty());
}

TEST(PacketTrailer, FramesWithoutAWellFormedTrailerPassUnread) {
  std::vector<uint8_t> frame = {1, 2, 3};
  append_trailer(frame, {true, 0, 7, {}});
  // Except for the first two entries, each one ends in the magic and is spoiled in the bytes
  // before it, so a match on the magic alone is not enough to accept a trailer.
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {1, 2, 3, 4, 5, 6, 7, 8},
      // the magic, but a trailer longer than the frame
      {0xff, 0xff, 'V', 'k', 'T', 'r'},
      // a zero length digit
      {2, 8, 0, 3, 'V', 'k', 'T', 'r'},
      // unknown flag 8
      {2, 8, 1, 3, 'V', 'k', 'T', 'r'},
      // frame id flag with a 2-byte body
      {4, 1, 2, 2, 1, 5, 'V', 'k', 'T', 'r'},
      // a zero byte inside the stuffed part
      {3, 0, 2, 1, 4, 'V', 'k', 'T', 'r'},
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_trailer(b).has_value());
  // The control case: the parser does accept a sound trailer, so the refusals above come from the
  // damage.
  EXPECT_TRUE(parse_trailer(frame).has_value());
}

TEST(PacketTrailer, MetadataFromRecordLeavesZeroFieldsAbsent) {
  // Zero and an empty payload stand for "absent" in a record. The conversion back writes an absent
  // field as zero, so a real timestamp or id of 0 cannot be told from a missing one.
  FrameMetadata m = metadata_from_record(0, 5, {});
  EXPECT_FALSE(m.user_timestamp.has_value());
  EXPECT_EQ(m.frame_id, 5u);
  EXPECT_FALSE(m.payload.has_value());
  FrameMetadataRecord r = metadata_record(FrameMetadata{.user_timestamp = {}, .frame_id = 7, .payload = {}});
  EXPECT_EQ(r, (FrameMetadataRecord{true, 0, 7, {}}));
  // No metadata gives the default record, which differs from a present record whose fields happen
  // to be zero.
  EXPECT_EQ(metadata_record(std::nullopt), FrameMetadataRecord{});
}

TEST(PacketTrailer, SenderToReceiverThroughTheChains) {
  PacketTrailerHandler sender = PacketTrailerHandler::detached(FrameDirection::Send);
  PacketTrailerHandler receiver = PacketTrailerHandler::detached(FrameDirection::Receive);
  std::vector<FrameTimingRecord> sent, received;
  sender.set_send_callback([&](const FrameTimingRecord& r) { sent.push_back(r); });
  receiver.set_receive_callback([&](const FrameTimingRecord& r) { received.push_back(r); });

  // The record has to be stored before the chain runs, and under the same key the scope below
  // sets. This call also reports stage 0 to the send callback; the chain run adds stages 1 and 2,
  // which makes the three entries checked below.
  sender.keep_for_capture(capture_key_from_ntp_ms(1000), {true, 42, 3, {0xaa}});
  FakeFrame frame({1, 2, 3, 4}, 0x5000);
  {
    ScopedCaptureKey key(capture_key_from_ntp_ms(1000));
    ASSERT_TRUE(sender.chain()->run_stages(frame));
  }
  EXPECT_GT(frame.data().size(), 4u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].stage, 0);
  EXPECT_EQ(sent[1].stage, 1);
  EXPECT_EQ(sent[1].user_timestamp, 42u);
  EXPECT_EQ(sent[1].frame_id, 3u);
  EXPECT_EQ(sent[2].stage, 2);

  FakeFrame arriving(frame.data(), 0x5000);
  ASSERT_TRUE(receiver.chain()->run_stages(arriving));
  EXPECT_EQ(arriving.data(), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The receiver finds the record by 0x5000, the value the arriving frame was built with; the
  // sender's capture key plays no part on this side.
  auto found = receiver.lookup(0x5000);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (FrameMetadataRecord{true, 42, 3, {0xaa}}));
  EXPECT_FALSE(receiver.lookup(0x5000).has_value()) << "a lookup removes the entry";
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].stage, 0);
  EXPECT_EQ(received[0].user_timestamp, 42u);
  // Arguments are stage, user timestamp and frame id. Stage 7 is reported as 2, and the frame id 0
  // reaches the callback as an absent value.
  receiver.report(7, 42, 0);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].stage, 2) << "stages above 1 report as 2";
  EXPECT_FALSE(received[2].frame_id.has_value());
}

// The sender keeps an entry for every simulcast layer of its frame and forgets the frames
// before it (the encoder skipped them); the receiver keeps the newest 512 entries.
TEST(PacketTrailer, TablesKeepLayersForgetSkippedFramesAndStayBounded) {
  PacketTrailerHandler sender = PacketTrailerHandler::detached(FrameDirection::Send);
  for (uint32_t key : {90u, 180u, 270u}) sender.keep_for_capture(key, {true, key, 0, {}});
  // Runs a frame through the sender under the given key and returns the timestamp found in its
  // trailer, or 0 without a trailer. The stored timestamps equal their keys and are not zero, so 0
  // can only mean that no record was attached.
  auto sent_with = [&](uint32_t key) {
    FakeFrame frame({1, 2}, 0);
    ScopedCaptureKey mark(key);
    sender.chain()->run_stages(frame);
    auto parsed = parse_trailer(frame.data());
    return parsed ? parsed->record.user_timestamp : 0;
  };
  // Sending 180 drops the earlier 90 but keeps 180 itself for further layers, and 270, which is
  // still to come, stays untouched.
  EXPECT_EQ(sent_with(180), 180u);
  EXPECT_EQ(sent_with(180), 180u) << "a second layer of the same frame";
  EXPECT_EQ(sent_with(90), 0u) << "skipped by the encoder: forgotten";
  EXPECT_EQ(sent_with(270), 270u);

  PacketTrailerHandler receiver = PacketTrailerHandler::detached(FrameDirection::Receive);
  for (uint32_t ts = 1; ts <= 600; ++ts) {
    std::vector<uint8_t> data = {7};
    append_trailer(data, {true, ts, 0, {static_cast<uint8_t>(ts)}});
    FakeFrame arriving(data, ts);
    receiver.chain()->run_stages(arriving);
  }
  // 600 arrivals less the 512 kept leaves 88 evicted, so timestamps 1 to 88 are gone and 89 is the
  // oldest entry left.
  EXPECT_FALSE(receiver.lookup(88).has_value()) << "the oldest went past 512";
  auto kept = receiver.lookup(89);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->payload, std::vector<uint8_t>{89});
  EXPECT_EQ(receiver.lookup(600)->user_timestamp, 600u);
}

TEST(PacketTrailer, FlagAndCallbacksSwitch) {
  PacketTrailerHandler sender = PacketTrailerHandler::detached(FrameDirection::Send);
  // set_enabled returns the previous setting: a new handler is on, so the first two calls give
  // true and the third gives false.
  EXPECT_TRUE(sender.set_enabled(true));
  EXPECT_TRUE(sender.set_enabled(false));
  EXPECT_FALSE(sender.set_enabled(false));
  sender.keep_for_capture(90, {true, 1, 1, {}});
  FakeFrame frame({1}, 0);
  ScopedCaptureKey key(90);
  sender.chain()->run_stages(frame);
  EXPECT_EQ(frame.data().size(), 1u) << "disabled: no trailer";

  int calls = 0;
  sender.set_send_callback([&](const FrameTimingRecord&) { ++calls; });
  // The handler is still disabled here, yet storing a record reports to the callback: the switch
  // governs the trailer, not the reports. Passing nullopt later removes the callback, so the count
  // stays at 1.
  sender.keep_for_capture(180, {});
  EXPECT_EQ(calls, 1);
  sender.set_send_callback(std::nullopt);
  sender.keep_for_capture(270, {});
  EXPECT_EQ(calls, 1);
}

// A stage that turns every byte around and back, standing in for encryption.
struct XorStage : FrameTransformStage {
  // XOR with a constant undoes itself, so one class serves both directions and can ignore the
  // direction argument.
  bool transform(webrtc::TransformableFrameInterface& frame, FrameDirection) override {
    std::vector<uint8_t> d(frame.GetData().begin(), frame.GetData().end());
    for (auto& b : d) b ^= 0x5a;
    frame.SetData(d);
    return true;
  }
};

TEST(PacketTrailer, ChainsWithAnotherStageInFixedOrder) {
  PacketTrailerHandler sender = PacketTrailerHandler::detached(FrameDirection::Send);
  PacketTrailerHandler receiver = PacketTrailerHandler::detached(FrameDirection::Receive);
  // The sender must add the trailer before this stage and the receiver must undo this stage before
  // looking for the trailer. With the receiver's order swapped, the magic would be unreadable and
  // the lookup below would find nothing.
  sender.chain()->set_stage(FrameStageSlot::Cryptor, std::make_shared<XorStage>());
  receiver.chain()->set_stage(FrameStageSlot::Cryptor, std::make_shared<XorStage>());
  sender.keep_for_capture(900, {true, 77, 0, {}});
  FakeFrame frame({1, 2}, 1);
  {
    ScopedCaptureKey key(900);
    sender.chain()->run_stages(frame);
  }
  // The trailer is inside the encryption: no readable magic on the wire.
  EXPECT_FALSE(parse_trailer(frame.data()).has_value());
  FakeFrame arriving(frame.data(), 1);
  receiver.chain()->run_stages(arriving);
  EXPECT_EQ(arriving.data(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(receiver.lookup(1)->user_timestamp, 77u);
}

// The chain forwards frames to the callback the media library registered for their SSRC.
struct Collect : webrtc::TransformedFrameCallback {
  // Takes ownership of each forwarded frame, so the tests can count what came out of the chain.
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> f) override {
    frames.push_back(std::move(f));
  }
  std::vector<std::unique_ptr<webrtc::TransformableFrameInterface>> frames;
};

struct DropAll : FrameTransformStage {
  // Returning false tells the chain to discard the frame instead of forwarding it.
  bool transform(webrtc::TransformableFrameInterface&, FrameDirection) override { return false; }
};

TEST(FrameTransformerChain, ForwardsBySsrcAndDropsOnRequest) {
  auto chain = FrameTransformerChain::detached(FrameDirection::Receive);
  auto transformer = chain->transformer();
  auto by_ssrc = rtc::make_ref_counted<Collect>();
  auto fallback = rtc::make_ref_counted<Collect>();
  transformer->RegisterTransformedFrameSinkCallback(by_ssrc, 7);
  transformer->RegisterTransformedFrameCallback(fallback);
  // The third FakeFrame argument is the SSRC. 7 has a sink of its own; 8 has none and goes to the
  // general callback.
  transformer->Transform(std::make_unique<FakeFrame>(std::vector<uint8_t>{1}, 0, 7));
  transformer->Transform(std::make_unique<FakeFrame>(std::vector<uint8_t>{1}, 0, 8));
  EXPECT_EQ(by_ssrc->frames.size(), 1u);
  EXPECT_EQ(fallback->frames.size(), 1u);
  chain->set_stage(FrameStageSlot::Cryptor, std::make_shared<DropAll>());
  transformer->Transform(std::make_unique<FakeFrame>(std::vector<uint8_t>{1}, 0, 7));
  // Still the one frame from before: the dropped frame did not reach its sink.
  EXPECT_EQ(by_ssrc->frames.size(), 1u);
  transformer->UnregisterTransformedFrameSinkCallback(7);
  transformer->UnregisterTransformedFrameCallback();
}

}  // namespace
}  // namespace vokari::media
