#pragma once
// Data channels: the binding's handle on one media-library data channel with its three
// handler slots (state changes, received messages, decreases of the send buffer).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <api/scoped_refptr.h>

#include "media/core/conventions.h"

namespace webrtc {
class DataChannelInterface;
}

namespace vokari::media {

enum class DataChannelState : std::uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
std::string_view debug_string(DataChannelState state);
// Fault stop "unknown data channel state" outside 0..3.
DataChannelState data_channel_state_from_code(int code);

// A received message: a view into the media library's buffer, valid only during the call.
struct DataBuffer {
  std::span<const std::uint8_t> data;
  bool binary = false;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::int32_t> max_retransmit_time;
  std::optional<std::int32_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  std::int32_t id = -1;
};

struct DataChannelError {
  enum class Kind : std::uint8_t { Utf8, Send };
  Kind kind = Kind::Send;
  // For Utf8: bytes of valid UTF-8 before the fault, and the length of the invalid
  // sequence (absent when the input ends inside a sequence).
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  bool operator==(const DataChannelError&) const = default;
};
std::string to_string(const DataChannelError& error);

// Checks strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::expected<void, DataChannelError> check_utf8(std::span<const std::uint8_t> bytes);

namespace detail {
class DataChannelCore;
}

class DataChannel {
 public:
  using StateHandler = HandlerSlot<DataChannelState>::Handler;
  using MessageHandler = HandlerSlot<const DataBuffer&>::Handler;
  using BufferedAmountHandler = HandlerSlot<std::uint64_t>::Handler;

  DataChannel() = default;

  // Waits until the library has taken the message (a call through its signalling thread,
  // which itself waits for its network thread).
  std::expected<void, DataChannelError> send(std::span<const std::uint8_t> data, bool binary) const;
  // Hands the message to the library's signalling thread and returns at once. Messages
  // leave in the order they were handed over, `send` and `send_posted` alike. Fails at
  // once where `send` would for what is known here: text that is not UTF-8, a channel
  // whose last reported state is not Open. Should the library still refuse the message
  // (the channel closed meanwhile, or its buffer beyond `max_send_queue_size`), `refused`
  // runs on the library's thread: it must take no lock a caller of this channel can hold.
  // A channel made without the library's threads known (tests' stand-ins) sends as `send`.
  std::expected<void, DataChannelError> send_posted(std::span<const std::uint8_t> data, bool binary,
                                                    std::move_only_function<void()> refused = {}) const;
  // The most the library buffers for one channel; a send beyond it is refused.
  static std::uint64_t max_send_queue_size();
  std::expected<void, DataChannelError> send_text(std::string_view text) const;
  std::string label() const;
  std::int32_t id() const;
  DataChannelState state() const;
  // Bytes queued for sending in the media library, read now.
  std::uint64_t buffered_amount() const;
  void close() const;

  void set_on_state_change(StateHandler handler) const;
  void set_on_message(MessageHandler handler) const;
  void set_on_buffered_amount_change(BufferedAmountHandler handler) const;

  // DataChannel { id: 100, label: "_reliable", state: Open }
  std::string debug_string() const;

  bool empty() const { return core_ == nullptr; }

 private:
  friend struct NativeDoor;  // media/factory/native.h
  webrtc::DataChannelInterface& native() const;
  explicit DataChannel(std::shared_ptr<detail::DataChannelCore> core) : core_(std::move(core)) {}
  detail::DataChannelCore& core() const;
  std::shared_ptr<detail::DataChannelCore> core_;
};

}  // namespace vokari::media
