#pragma once
// Frame metadata carried in a trailer at the end of each encoded frame, and the per
// sender / per receiver handler that appends and reads it.
//
// Trailer layout, after the encoded bytes:
//   stuffed( [user_timestamp u64 LE, if flag 1] [frame_id u32 LE, if flag 2]
//            [payload, if flag 4] flags u8 )
//   length of the stuffed part: two bytes, (n / 255 + 1), (n % 255 + 1)
//   magic "VkTr"
// The stuffing removes every zero byte, so no part of a trailer can look like a start
// code to an H.264 packetizer or depacketizer. A frame that does not end in a
// well-formed trailer is passed on unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/transform/frame_metadata.h"
#include "media/transform/frame_transformer.h"

namespace vokari::media {

class RtpSender;
class RtpReceiver;

// What a source hands over with every pushed frame, and what a receiver reads back.
struct FrameMetadataRecord {
  bool has_metadata = false;
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const FrameMetadataRecord&) const = default;
};
FrameMetadataRecord metadata_record(const std::optional<FrameMetadata>& metadata);
// Fields that are zero or empty are absent.
FrameMetadata metadata_from_record(uint64_t user_timestamp, uint32_t frame_id, std::span<const uint8_t> payload);

// Largest payload a trailer carries (the stuffed length has two base-255 digits).
inline constexpr std::size_t kMaxTrailerPayload = 60000;
inline constexpr std::size_t kTrailerFooterSize = 6;

// Appends the trailer of `record` to `frame`; false (and nothing appended) when the
// payload is too large.
bool append_trailer(std::vector<uint8_t>& frame, const FrameMetadataRecord& record);
// Reads and strips the trailer: the metadata and the length of the encoded bytes before
// it, or none when the frame carries no well-formed trailer.
struct ParsedTrailer {
  FrameMetadataRecord record;
  std::size_t content_size = 0;
};
std::optional<ParsedTrailer> parse_trailer(std::span<const uint8_t> frame);

namespace detail {
// The same into the caller's buffers (`raw` is working space), which keep their storage
// from frame to frame.
bool append_trailer(std::vector<uint8_t>& frame, const FrameMetadataRecord& record, std::vector<uint8_t>& raw);
bool parse_trailer(std::span<const uint8_t> frame, ParsedTrailer& out, std::vector<uint8_t>& raw);
}  // namespace detail

struct FrameTimingRecord {
  uint8_t stage = 0;  // 0, 1 or 2
  uint64_t time_us = 0;
  uint64_t user_timestamp = 0;
  std::optional<uint32_t> frame_id;
};
using FrameTimingCallback = std::function<void(const FrameTimingRecord&)>;

// The sender's or receiver's trailer step. Copies share one handler.
class PacketTrailerHandler {
 public:
  // The handler's stage goes on the sender's or receiver's own chain (media/peer/rtp.h).
  static PacketTrailerHandler for_sender(const RtpSender& sender);
  static PacketTrailerHandler for_receiver(const RtpReceiver& receiver);
  // A handler on a chain of its own (not installed on any sender or receiver).
  static PacketTrailerHandler detached(FrameDirection direction);

  // The enabled switch (initially on); returns the previous setting.
  bool set_enabled(bool enabled);
  void set_send_callback(std::optional<FrameTimingCallback> callback);
  void set_receive_callback(std::optional<FrameTimingCallback> callback);

  // Receiver: the metadata read for the frame with this RTP timestamp, removed by the
  // lookup.
  std::optional<FrameMetadataRecord> lookup(uint32_t rtp_timestamp);
  // Calls the receive-side callback with the current monotonic time.
  void report(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);

  // Sender: keeps the metadata of a frame that a source passed on, under the key the
  // encoder will report for it (see capture_key.h), and reports stage 0.
  void keep_for_capture(uint32_t capture_key, const FrameMetadataRecord& record);

  const std::shared_ptr<FrameTransformerChain>& chain() const;

  struct Core;
  PacketTrailerHandler(std::shared_ptr<Core> core, std::shared_ptr<FrameTransformerChain> chain);
  bool operator==(const PacketTrailerHandler& other) const { return core_ == other.core_; }

 private:
  // The chain holds the stage; the handle holds both (the stage never holds the chain).
  std::shared_ptr<Core> core_;
  std::shared_ptr<FrameTransformerChain> chain_;
};

}  // namespace vokari::media
