#include "rtc_engine/data_channels.h"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <limits>

#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::rtc_engine {
namespace {

namespace asio = rt::asio;

spdlog::logger& data_channels_lg() { return log::logger("rtc.data_channel"); }
spdlog::logger& data_channels_sender_lg() { return log::logger("rtc.dc_sender"); }

ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

// One encoded packet waiting for its channel.
struct SendItem {
  Bytes bytes;
  std::uint32_t sequence = 0;
  std::optional<PublishReply> reply;
  rt::MonoTime handed_at{};  // when the channel took it (retry buffer entries)
};

struct KindQueue {
  const char* name;  // for the log lines
  DataPacketKind kind;
  media::DataChannel channel;
  const std::atomic<std::uint64_t>* threshold;
  std::deque<SendItem> queue;
  std::uint64_t buffered = 0;
};

}  // namespace

namespace detail {

// The task's state: per kind a queue and a buffered amount, and the reliable retry buffer.
// While the task runs it is installed in the fields, where the task and publishers work it
// under the fields' path lock, taking the task's queue in order first.
class SendPath {
 public:
  SendPath(media::DataChannel reliable, media::DataChannel lossy, std::shared_ptr<DataSendFields> fields,
           rt::QueueReceiver<DataChannelRequest>& requests, const rt::Clock& clock)
      : clock_(clock),
        fields_(std::move(fields)),
        requests_(requests),
        reliable_{"reliable", DataPacketKind::Reliable, std::move(reliable), &fields_->reliable_threshold, {}, 0},
        lossy_{"lossy", DataPacketKind::Lossy, std::move(lossy), &fields_->lossy_threshold, {}, 0} {
    std::lock_guard lock(fields_->path_mutex_);
    fields_->path_ = this;
  }

  // Uninstalled before it goes, also when the task is aborted.
  ~SendPath() { uninstall(); }

  void uninstall() {
    std::lock_guard lock(fields_->path_mutex_);
    if (fields_->path_ == this) fields_->path_ = nullptr;
  }

  bool take_queued_locked() {
    std::lock_guard lock(fields_->path_mutex_);
    return take_queued();
  }

  // Under the path lock: every request queued so far, in order. False once the queue has
  // ended (every sender gone).
  bool take_queued() {
    while (auto next = requests_.try_take()) {
      if (!*next) return false;
      std::visit([&](auto& r) { handle(r); }, **next);
    }
    return true;
  }

  std::uint64_t reliable_unsent() const {
    const std::uint64_t left = fields_->sent_reports->peek(DataPacketKind::Reliable);
    std::uint64_t out = reliable_.buffered > left ? reliable_.buffered - left : 0;
    for (const auto& item : reliable_.queue) out += item.bytes.size();
    return out;
  }

  void handle(dc_request::Publish& r) {
    auto& packet = r.packet;
    const bool reliable = r.kind == DataPacketKind::Reliable;
    if (reliable) packet.set_sequence(fields_->next_reliable_sequence.fetch_add(1));
    packet.set_kind(reliable ? pb::DataPacket::RELIABLE : pb::DataPacket::LOSSY);
    std::string encoded = packet.SerializeAsString();
    const std::uint64_t max = fields_->max_message_size.load();
    if (max != 0 && encoded.size() > max) {
      auto error = EngineError::internal(fmt::format(
          "data packet size ({} bytes) exceeds the negotiated maximum message size ({} bytes)", encoded.size(), max));
      data_channels_lg().warn("{}", error.to_string());
      r.reply.send(std::unexpected(std::move(error)));
      return;
    }
    SendItem item{Bytes(encoded.begin(), encoded.end()), packet.sequence(), std::move(r.reply)};
    // An earlier session's packets go first: they carry the lower numbers.
    if (reliable) release_carried();
    auto& q = queue_of(r.kind);
    q.queue.push_back(std::move(item));
    flush(q);
  }

  void handle(const dc_request::BufferedAmountDecreased& r) {
    auto& q = queue_of(r.kind);
    decrease(q, r.sent);
    flush(q);
    if (r.kind == DataPacketKind::Reliable) trim_retry();
  }

  void handle(const dc_request::Retry& r) {
    if (retry_.empty()) return;
    const std::uint64_t first = retry_.front().sequence;
    const std::uint64_t expected = std::uint64_t{r.last_sequence} + 1;
    if (first > expected) {
      data_channels_lg().warn("Wrong packet sequence while retrying: {} > {}, {} packets missing", first, expected,
                              first - expected);
    }
    std::vector<SendItem> resend;
    for (auto& entry : retry_) {
      if (entry.sequence > r.last_sequence) resend.push_back(std::move(entry));
    }
    retry_.clear();
    retry_total_ = 0;
    // Ahead of newer packets still held back, so receivers see the numbers in order.
    std::ranges::stable_sort(resend, {}, &SendItem::sequence);
    reliable_.queue.insert(reliable_.queue.begin(), std::make_move_iterator(resend.begin()),
                           std::make_move_iterator(resend.end()));
    flush(reliable_);
  }

  void handle(dc_request::Carry& r) {
    for (auto& packet : r.packets) {
      pb::DataPacket decoded;
      if (!decoded.ParseFromArray(packet.bytes.data(), static_cast<int>(packet.bytes.size()))) {
        data_channels_lg().error("dropping a carried data packet that does not decode");
        continue;
      }
      // Receivers count this session's packets from its first number on.
      decoded.set_sequence(fields_->next_reliable_sequence.fetch_add(1));
      if (decoded.participant_identity() == r.local_identity) decoded.set_participant_sid(r.local_sid);
      const std::string encoded = decoded.SerializeAsString();
      carried_.push_back(SendItem{Bytes(encoded.begin(), encoded.end()), decoded.sequence(), std::move(packet.reply)});
    }
    if (!carried_.empty())
      data_channels_lg().info("carrying {} unconfirmed reliable data packet(s) into this session", carried_.size());
    if (!r.hold) release_carried();
  }

  void handle(const dc_request::ReleaseCarried&) { release_carried(); }

  // What is still unconfirmed, in number order: the retry buffer, the carried packets
  // held back and the reliable packets that waited for the channel (unless their
  // publisher stopped waiting).
  std::vector<CarriedPacket> take_unconfirmed() {
    trim_retry();
    std::vector<SendItem> items;
    for (auto& e : retry_) items.push_back(std::move(e));
    for (auto& e : carried_) items.push_back(std::move(e));
    for (auto& e : reliable_.queue) {
      if (!e.reply || e.reply->receiver_alive()) items.push_back(std::move(e));
    }
    retry_.clear();
    retry_total_ = 0;
    carried_.clear();
    reliable_.queue.clear();
    std::ranges::stable_sort(items, {}, &SendItem::sequence);
    std::vector<CarriedPacket> out;
    out.reserve(items.size());
    for (auto& e : items) out.push_back(CarriedPacket{std::move(e.bytes), std::move(e.reply)});
    return out;
  }

 private:
  void release_carried() {
    if (carried_.empty()) return;
    for (auto& item : carried_) reliable_.queue.push_back(std::move(item));
    carried_.clear();
    flush(reliable_);
  }

  // Drops from the front of the retry buffer what has left the channel's buffer and is no
  // longer unconfirmed: older than the hold, or beyond the byte limit.
  void trim_retry() {
    const rt::MonoTime now = clock_.now();
    while (!retry_.empty() && retry_total_ > reliable_.buffered) {
      const SendItem& front = retry_.front();
      if (now - front.handed_at < kUnconfirmedHold && retry_total_ <= kUnconfirmedBytes) break;
      retry_total_ -= front.bytes.size();
      retry_.pop_front();
    }
  }

  KindQueue& queue_of(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? reliable_ : lossy_; }

  static void decrease(KindQueue& q, std::uint64_t sent) {
    if (q.buffered < sent) {
      data_channels_lg().error("unexpected buffer size detected: {}_buffered_amount={}, sent={}", q.name, q.buffered,
                               sent);
      q.buffered = 0;
    } else {
      q.buffered -= sent;
    }
  }

  // Sends what fits. The channel's reports are taken first; while packets wait, a report
  // that comes wakes the task (the flag is set before the last look at the reports, so
  // one that came in between is seen here or wakes it).
  void flush(KindQueue& q) {
    SentReports& reports = *fields_->sent_reports;
    for (;;) {
      if (const std::uint64_t sent = reports.take(q.kind)) decrease(q, sent);
      send_what_fits(q);
      const bool waiting = !q.queue.empty();
      reports.set_waiting(q.kind, waiting);
      if (!waiting || !reports.pending(q.kind)) break;
    }
    if (&q == &reliable_) trim_retry();
  }

  void send_what_fits(KindQueue& q) {
    const bool reliable = &q == &reliable_;
    while (q.buffered <= q.threshold->load() && !q.queue.empty()) {
      SendItem item = std::move(q.queue.front());
      q.queue.pop_front();
      if (item.reply && !item.reply->receiver_alive()) {
        // Its publisher was told it failed: sending it now would make that a lie.
        data_channels_lg().debug("dropping a {} data packet whose publisher stopped waiting", q.name);
        continue;
      }
      const std::uint64_t size = item.bytes.size();
      q.buffered += size;
      auto sent = hand_over(q, item.bytes);
      PublishResult outcome;
      if (!sent) {
        // Never reached the channel's buffer, so no report will take it off.
        q.buffered -= size;
        outcome =
            std::unexpected(EngineError::internal("failed to send data packet: " + media::to_string(sent.error())));
        if (!item.reply) data_channels_lg().error("{}", outcome.error().to_string());
      }
      const bool handed = outcome.has_value();
      if (item.reply) item.reply->send(std::move(outcome));
      // Only what the channel took waits to be resent: a packet whose publisher was told
      // it failed must not reach anybody in a resumed session.
      if (reliable && handed) {
        retry_total_ += size;
        retry_.push_back(SendItem{std::move(item.bytes), item.sequence, std::nullopt, clock_.now()});
      }
    }
  }

  // The channel takes the packet without the caller waiting for the library's threads;
  // the lock stays a short one. Only a packet that could take the library's buffer past
  // its limit (which our count never falls below) waits for its verdict. A packet
  // refused after all (the channel closed meanwhile) counts as having left the buffer.
  std::expected<void, media::DataChannelError> hand_over(const KindQueue& q, const Bytes& bytes) {
    const std::uint64_t size = bytes.size();
    if (q.buffered > media::DataChannel::max_send_queue_size()) return q.channel.send(view(bytes), true);
    return q.channel.send_posted(view(bytes), true, [reports = fields_->sent_reports, kind = q.kind, size] {
      reports->add(kind, size);
      data_channels_lg().error("the data channel refused a data packet of {} bytes", size);
    });
  }

  const rt::Clock& clock_;
  std::shared_ptr<DataSendFields> fields_;
  rt::QueueReceiver<DataChannelRequest>& requests_;
  KindQueue reliable_;
  KindQueue lossy_;
  std::deque<SendItem> retry_;
  std::uint64_t retry_total_ = 0;
  // An earlier session's packets, numbered, held back until released.
  std::vector<SendItem> carried_;
};

}  // namespace detail

namespace {

// Ready when requests wait in the queue, or once it has ended; takes nothing, so that
// what is queued is taken under the path lock only.
struct QueuedRequests {
  using value_type = std::monostate;
  rt::QueueReceiver<DataChannelRequest>* queue;
  std::optional<value_type> try_take() {
    if (queue->size() > 0 || queue->senders_gone()) return std::monostate{};
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { queue->subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) { queue->unsubscribe(w); }
};

// The payload form of the values that travel encrypted; none for the others.
std::optional<pb::EncryptedPacketPayload> take_encryptable(pb::DataPacket& packet) {
  pb::EncryptedPacketPayload payload;
  switch (packet.value_case()) {
    case pb::DataPacket::kUser: payload.set_allocated_user(packet.release_user()); break;
    case pb::DataPacket::kChatMessage: payload.set_allocated_chat_message(packet.release_chat_message()); break;
    case pb::DataPacket::kRpcRequest: payload.set_allocated_rpc_request(packet.release_rpc_request()); break;
    case pb::DataPacket::kRpcAck: payload.set_allocated_rpc_ack(packet.release_rpc_ack()); break;
    case pb::DataPacket::kRpcResponse: payload.set_allocated_rpc_response(packet.release_rpc_response()); break;
    case pb::DataPacket::kStreamHeader: payload.set_allocated_stream_header(packet.release_stream_header()); break;
    case pb::DataPacket::kStreamChunk: payload.set_allocated_stream_chunk(packet.release_stream_chunk()); break;
    case pb::DataPacket::kStreamTrailer: payload.set_allocated_stream_trailer(packet.release_stream_trailer()); break;
    default: return std::nullopt;
  }
  return payload;
}

}  // namespace

bool SentReports::add(DataPacketKind kind, std::uint64_t sent) {
  sent_[at(kind)].fetch_add(sent);
  return waiting_[at(kind)].load();
}

std::uint64_t SentReports::take(DataPacketKind kind) { return sent_[at(kind)].exchange(0); }
bool SentReports::pending(DataPacketKind kind) const { return sent_[at(kind)].load() != 0; }
void SentReports::set_waiting(DataPacketKind kind, bool waiting) { waiting_[at(kind)].store(waiting); }

bool report_sent(SentReports& reports, const rt::QueueSender<DataChannelRequest>& requests, DataPacketKind kind,
                 std::uint64_t sent) {
  if (!reports.add(kind, sent)) return true;
  return requests.send(dc_request::BufferedAmountDecreased{kind, 0});
}

bool DataSendFields::publish_now(dc_request::Publish& request) {
  std::lock_guard lock(path_mutex_);
  if (!path_) return false;
  // A queue that has ended leaves the rest to the task, which is about to stop.
  if (!path_->take_queued()) return false;
  path_->handle(request);
  return true;
}

std::vector<CarriedPacket> DataSendFields::take_unconfirmed() {
  std::lock_guard lock(unconfirmed_mutex_);
  return std::exchange(unconfirmed_, {});
}

std::uint64_t DataSendFields::reliable_unsent() {
  std::lock_guard lock(path_mutex_);
  return path_ ? path_->reliable_unsent() : 0;
}

void DataSendFields::leave_unconfirmed(std::vector<CarriedPacket> packets) {
  std::lock_guard lock(unconfirmed_mutex_);
  for (auto& p : packets) unconfirmed_.push_back(std::move(p));
}

std::expected<SessionDataChannels, EngineError> create_data_channels(const media::PeerConnection& pc, bool negotiated) {
  auto make = [&](std::string_view label, bool ordered, std::optional<std::int32_t> max_retransmits, std::int32_t id) {
    media::DataChannelInit init;
    init.ordered = ordered;
    init.max_retransmits = max_retransmits;
    init.negotiated = negotiated;
    init.id = negotiated ? id : -1;
    return pc.create_data_channel(label, init);
  };
  SessionDataChannels out;
  auto reliable = make(kReliableLabel, true, std::nullopt, 100);
  if (!reliable) return std::unexpected(EngineError(reliable.error()));
  out.reliable = std::move(*reliable);
  auto lossy = make(kLossyLabel, false, 0, 101);
  if (!lossy) return std::unexpected(EngineError(lossy.error()));
  out.lossy = std::move(*lossy);
  auto data_track = make(kDataTrackLabel, false, 0, 102);
  if (!data_track) return std::unexpected(EngineError(data_track.error()));
  out.data_track = std::move(*data_track);
  return out;
}

asio::awaitable<void> data_channel_task(media::DataChannel reliable, media::DataChannel lossy,
                                        std::shared_ptr<DataSendFields> fields,
                                        rt::QueueReceiver<DataChannelRequest> requests, rt::WatchReceiver<bool> close,
                                        const rt::Clock& clock) {
  std::shared_ptr<DataSendFields> shared_fields = fields;
  detail::SendPath path(std::move(reliable), std::move(lossy), std::move(fields), requests, clock);
  QueuedRequests queued{&requests};
  for (;;) {
    if (close.get()) break;
    auto next = co_await rt::select(queued, close);
    if (next.index() == 1) {
      if (!std::get<1>(next) || close.get()) break;
      continue;
    }
    if (!path.take_queued_locked()) break;
  }
  // No publisher reaches the path from here on.
  path.uninstall();
  shared_fields->leave_unconfirmed(path.take_unconfirmed());
  data_channels_lg().debug("closing data_channel_task");
}

asio::awaitable<PublishResult> publish_data_packet(rt::Clock& clock, rt::QueueSender<DataChannelRequest> requests,
                                                   pb::DataPacket packet, DataPacketKind kind, bool sender_given,
                                                   LocalSender local, DataEncryptor encrypt, DataSendFields* fields) {
  if (!sender_given) {
    packet.set_participant_sid(local.sid.value);
    packet.set_participant_identity(local.identity.value);
  }
  if (encrypt) {
    if (auto payload = take_encryptable(packet)) {
      const std::string plain = payload->SerializeAsString();
      auto sealed =
          encrypt(local.identity.value, ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      if (!sealed) co_return std::unexpected(EngineError::internal(sealed.error()));
      *packet.mutable_encrypted_packet() = std::move(*sealed);
    }
  }
  auto [reply_tx, reply_rx] = rt::make_oneshot<PublishResult>();
  dc_request::Publish publish{kind, std::move(packet), std::move(reply_tx)};
  const bool queued = (fields && fields->publish_now(publish)) || requests.send(std::move(publish));
  // This copy must not keep the task's queue open while it waits.
  requests.reset();
  if (!queued) {
    co_return std::unexpected(EngineError::internal("Failed to enqueue publish packet request: channel closed"));
  }
  // Taken by the channel at once: no timer for it.
  if (auto answered = reply_rx.try_take()) {
    if (!*answered)
      co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: channel closed"));
    co_return std::move(**answered);
  }
  rt::Sleep deadline(clock, kPublishReplyTimeout);
  auto got = co_await rt::select(reply_rx, deadline);
  if (got.index() == 1) {
    co_return std::unexpected(EngineError::internal(
        fmt::format("failed to receive data from dc_task: no answer within {} s", kPublishReplyTimeout.count())));
  }
  auto& reply = std::get<0>(got);
  if (!reply) co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: channel closed"));
  co_return std::move(*reply);
}

// --- DcSender ----------------------------------------------------------------------------

DcSender::DcSender(media::DataChannel channel, std::uint64_t threshold)
    : channel_(std::move(channel)), threshold_(threshold) {
  auto [tx, rx] = rt::make_watch(false);
  close_tx_ = std::move(tx);
  close_rx_ = std::move(rx);
}

std::shared_ptr<DcSender> DcSender::create(media::DataChannel channel, std::uint64_t threshold) {
  return std::shared_ptr<DcSender>(new DcSender(std::move(channel), threshold));
}

std::optional<DataTrackFrame> DcSender::queue_frame(DataTrackFrame frame) {
  if (frame.empty()) return std::nullopt;
  std::optional<DataTrackFrame> evicted;
  {
    std::lock_guard lock(slot_mutex_);
    evicted = std::exchange(slot_, std::move(frame));
  }
  frame_ready_.notify_one();
  return evicted;
}

void DcSender::close() { close_tx_.send(true); }

asio::awaitable<void> DcSender::run() {
  const std::string label = channel_.label();
  data_channels_sender_lg().debug("Send task started for data channel '{}'", label);
  auto [decrease_tx, decreases] = rt::make_queue<std::uint64_t>();
  channel_.set_on_buffered_amount_change([tx = std::move(decrease_tx)](std::uint64_t sent) { tx.send(sent); });
  auto close = close_rx_;
  std::deque<Bytes> packets;
  std::uint64_t buffered = 0;

  auto send_some = [&] {
    while (buffered <= threshold_ && !packets.empty()) {
      Bytes packet = std::move(packets.front());
      packets.pop_front();
      buffered += packet.size();
      if (auto sent = channel_.send(view(packet), true); !sent) {
        buffered -= packet.size();
        data_channels_sender_lg().error("Failed to send data: {}", media::to_string(sent.error()));
      }
    }
  };
  auto take_frame = [&] {
    std::optional<DataTrackFrame> frame;
    {
      std::lock_guard lock(slot_mutex_);
      frame = std::exchange(slot_, std::nullopt);
    }
    if (frame) {
      for (auto& p : *frame) packets.push_back(std::move(p));
    }
  };

  for (;;) {
    if (close.get()) break;
    const bool frames_wanted = packets.empty() && buffered <= threshold_;
    std::optional<std::uint64_t> decrease;
    bool closing = false;
    if (frames_wanted) {
      auto ready = frame_ready_.notified();
      auto next = co_await rt::select(decreases, ready, close);
      if (next.index() == 0) {
        decrease = std::get<0>(next).value_or(0);
      } else if (next.index() == 1) {
        take_frame();
      } else {
        closing = !std::get<2>(next) || close.get();
      }
    } else {
      auto next = co_await rt::select(decreases, close);
      if (next.index() == 0) {
        decrease = std::get<0>(next).value_or(0);
      } else {
        closing = !std::get<1>(next) || close.get();
      }
    }
    if (closing) break;
    if (decrease) {
      if (buffered < *decrease) {
        data_channels_sender_lg().error("Unexpected buffer amount");
        buffered = 0;
      } else {
        buffered -= *decrease;
      }
    }
    send_some();
  }

  channel_.set_on_buffered_amount_change(nullptr);
  std::uint64_t left = 0;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) {
      for (const auto& p : *slot_) left += p.size();
    }
    slot_.reset();
  }
  if (left > 0) data_channels_sender_lg().info("{} byte(s) remain in queue", left);
  data_channels_sender_lg().debug("Send task ended for data channel '{}'", label);
}

}  // namespace vokari::rtc_engine
