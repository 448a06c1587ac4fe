#pragma once
// What the data-channel task is asked to do. The task, which numbers, queues and sends
// the packets of the reliable and lossy channels, comes with the data path.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "rtc_engine/rtc_events.h"
#include "utils/async/queue.h"

namespace vokari::rtc_engine {

inline constexpr std::string_view kReliableLabel = "_reliable";
inline constexpr std::string_view kLossyLabel = "_lossy";
inline constexpr std::string_view kDataTrackLabel = "_data_track";

inline constexpr std::uint64_t kDefaultBufferedThreshold = 2 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxMessageSize = 64'000;
inline constexpr std::uint64_t kDataTrackThreshold = 8'192;

using PublishResult = std::expected<void, EngineError>;
using PublishReply = rt::OneshotSender<PublishResult>;

namespace dc_request {
// A packet to number, encode and send; the reply carries the outcome.
struct Publish {
  DataPacketKind kind;
  pb::DataPacket packet;
  PublishReply reply;
};
// The channel of `kind` has passed `sent` bytes out of its buffer.
struct BufferedAmountDecreased {
  DataPacketKind kind;
  std::uint64_t sent = 0;
};
// Resend the reliable packets after `last_sequence` (the last one the server received).
struct Retry {
  std::uint32_t last_sequence = 0;
};
}  // namespace dc_request

using DataChannelRequest =
    std::variant<dc_request::Publish, dc_request::BufferedAmountDecreased, dc_request::Retry>;

}  // namespace vokari::rtc_engine
