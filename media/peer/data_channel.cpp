#include "media/peer/data_channel.h"
#include "media/factory/native.h"
#include "media/peer/data_channel_native.h"

#include <api/data_channel_interface.h>
#include <rtc_base/thread.h>

#include <fmt/format.h>

#include <atomic>

#include "utils/utf8.h"

namespace vokari::media {

namespace {
constexpr std::string_view kStateNames[] = {"Connecting", "Open", "Closing", "Closed"};
static_assert(webrtc::DataChannelInterface::kConnecting == 0);
static_assert(webrtc::DataChannelInterface::kOpen == 1);
static_assert(webrtc::DataChannelInterface::kClosing == 2);
static_assert(webrtc::DataChannelInterface::kClosed == 3);
}  // namespace

std::string_view debug_string(DataChannelState state) { return kStateNames[static_cast<int>(state) & 3]; }

DataChannelState data_channel_state_from_code(int code) {
  return enum_from_code<DataChannelState>(code, 4, "unknown data channel state");
}

std::string to_string(const DataChannelError& error) {
  switch (error.kind) {
    case DataChannelError::Kind::Utf8: return "only utf8 strings can be sent";
    case DataChannelError::Kind::Send: return "failed to send data, dc not open? send buffer is full ?";
  }
  return {};
}

std::expected<void, DataChannelError> check_utf8(std::span<const std::uint8_t> b) {
  if (auto e = first_utf8_error(b))
    return std::unexpected(DataChannelError{DataChannelError::Kind::Utf8, e->valid_up_to, e->error_len});
  return {};
}

namespace detail {

// Each notification holds the core while it runs: a handler may drop the last copy of its
// own channel, and the core (with the slot the notification is in) then goes after the
// notification returned, not inside it.
class DataChannelCore final : public webrtc::DataChannelObserver, public std::enable_shared_from_this<DataChannelCore> {
 public:
  DataChannelCore(::rtc::scoped_refptr<webrtc::DataChannelInterface> native, std::shared_ptr<const void> keepalive,
                  ::rtc::Thread* signaling)
      : native_(std::move(native)), keepalive_(std::move(keepalive)), signaling_(keepalive_ ? signaling : nullptr) {
    if (!native_) fault_null_shared("DataChannel");
    native_->RegisterObserver(this);
    // Read after registering, so that a change in between is not missed; a channel's
    // state only moves forward, so the later of the two readings is the one kept.
    note_state(native_->state());
  }

  ~DataChannelCore() override {
    // The library holds this observer by raw pointer: stop it calling before it goes.
    // The call runs on the library's signalling thread, after any notification in flight.
    native_->UnregisterObserver();
    state_slot.clear();
    message_slot.clear();
    buffered_slot.clear();
    native_ = nullptr;
  }

  void OnStateChange() override {
    auto hold = weak_from_this().lock();
    if (!hold) return;  // the last copy is going on another thread
    const int code = native_->state();
    note_state(code);
    state_slot.deliver([&] { return std::tuple{data_channel_state_from_code(code)}; });
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    auto hold = weak_from_this().lock();
    if (!hold) return;
    message_slot.deliver([&] {
      return std::tuple<DataBuffer>{DataBuffer{std::span(buffer.data.cdata(), buffer.data.size()), buffer.binary}};
    });
  }

  void OnBufferedAmountChange(uint64_t sent_data_size) override {
    auto hold = weak_from_this().lock();
    if (!hold) return;
    buffered_slot.deliver([&] { return std::tuple{sent_data_size}; });
  }

  webrtc::DataChannelInterface& native() const { return *native_; }

  // Runs the library's send on its signalling thread, without waiting; false when that
  // thread is unknown. The task holds the channel and the threads' owner, and lets go of
  // the channel first.
  bool post_send(webrtc::DataBuffer buffer, std::move_only_function<void()> refused) const {
    if (signaling_ == nullptr) return false;
    signaling_->PostTask(
        [native = native_, keepalive = keepalive_, buffer = std::move(buffer), refused = std::move(refused)]() mutable {
          const bool taken = native->Send(buffer);
          native = nullptr;
          if (!taken && refused) refused();
          refused = nullptr;
          keepalive = nullptr;
        });
    return true;
  }

  // The state as the library last reported it. Asking the library itself is a blocking
  // call on its signalling thread, which every data packet sent would otherwise pay.
  int state_code() const { return state_code_.load(std::memory_order_acquire); }

  HandlerSlot<DataChannelState> state_slot;
  HandlerSlot<const DataBuffer&> message_slot;
  HandlerSlot<std::uint64_t> buffered_slot;

 private:
  void note_state(int code) {
    int known = state_code_.load(std::memory_order_relaxed);
    while (code > known && !state_code_.compare_exchange_weak(known, code, std::memory_order_acq_rel)) {
    }
  }

  ::rtc::scoped_refptr<webrtc::DataChannelInterface> native_;
  std::shared_ptr<const void> keepalive_;
  // Lives as long as `keepalive_`; only known together with it.
  ::rtc::Thread* const signaling_;
  std::atomic<int> state_code_{0};
};

}  // namespace detail

DataChannel data_channel_on_thread(::rtc::scoped_refptr<webrtc::DataChannelInterface> native,
                                   std::shared_ptr<const void> keepalive, ::rtc::Thread* signaling) {
  return NativeDoor::make<DataChannel>(
      std::make_shared<detail::DataChannelCore>(std::move(native), std::move(keepalive), signaling));
}

DataChannel data_channel_from_native(::rtc::scoped_refptr<webrtc::DataChannelInterface> native,
                                     std::shared_ptr<const void> keepalive) {
  return data_channel_on_thread(std::move(native), std::move(keepalive), nullptr);
}

detail::DataChannelCore& DataChannel::core() const {
  if (!core_) fault_null_shared("DataChannel");
  return *core_;
}

webrtc::DataChannelInterface& DataChannel::native() const { return core().native(); }

std::expected<void, DataChannelError> DataChannel::send(std::span<const std::uint8_t> data, bool binary) const {
  auto& n = native();
  if (!binary) {
    if (auto ok = check_utf8(data); !ok) return ok;
  }
  webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
  if (!n.Send(buffer)) return std::unexpected(DataChannelError{DataChannelError::Kind::Send, 0, std::nullopt});
  return {};
}

std::expected<void, DataChannelError> DataChannel::send_posted(std::span<const std::uint8_t> data, bool binary,
                                                               std::move_only_function<void()> refused) const {
  auto& c = core();
  if (!binary) {
    if (auto ok = check_utf8(data); !ok) return ok;
  }
  if (state() != DataChannelState::Open)
    return std::unexpected(DataChannelError{DataChannelError::Kind::Send, 0, std::nullopt});
  webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
  if (c.post_send(std::move(buffer), std::move(refused))) return {};
  return send(data, binary);
}

std::uint64_t DataChannel::max_send_queue_size() { return webrtc::DataChannelInterface::MaxSendQueueSize(); }

std::expected<void, DataChannelError> DataChannel::send_text(std::string_view text) const {
  return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}

std::string DataChannel::label() const { return native().label(); }
std::int32_t DataChannel::id() const { return native().id(); }
DataChannelState DataChannel::state() const { return data_channel_state_from_code(core().state_code()); }
std::uint64_t DataChannel::buffered_amount() const { return native().buffered_amount(); }
void DataChannel::close() const { native().Close(); }

void DataChannel::set_on_state_change(StateHandler handler) const { core().state_slot.set(std::move(handler)); }
void DataChannel::set_on_message(MessageHandler handler) const { core().message_slot.set(std::move(handler)); }
void DataChannel::set_on_buffered_amount_change(BufferedAmountHandler handler) const {
  core().buffered_slot.set(std::move(handler));
}

std::string DataChannel::debug_string() const {
  return fmt::format("DataChannel {{ id: {}, label: {}, state: {} }}", id(), quoted(label()),
                     media::debug_string(state()));
}

}  // namespace vokari::media
