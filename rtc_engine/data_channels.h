#pragma once
// The session's data channels and the send path of user data.
//
// Three channels on the publisher connection: "_reliable" (ordered, fully reliable),
// "_lossy" (unordered, no retransmits) and "_data_track" (unordered, no retransmits).
//
// `data_channel_task` owns the numbering, queueing and sending of the reliable and lossy
// channels (its send path): requests go on its unbounded queue, and a publisher waits for
// its one-shot reply. While the task runs, a publisher works the send path itself under
// its lock, the queue's earlier requests first, so packets of one kind leave in the order
// their requests were made and one that fits in its channel costs no hand-over. A kind's
// packets wait in the send path while more than its threshold is buffered in its
// channel; the channels' buffered-amount reports release them.
//
// Reliable packets carry sequence numbers 1, 2, ... per session. Nothing tells the sender
// that the server has passed a packet on, so each one handed to the channel stays in a
// retry buffer while it is still in the channel's buffer, or for `kUnconfirmedHold` after
// it left (at most `kUnconfirmedBytes` of such packets): a resumed session resends what the
// server says it missed (`Retry`), resent packets going out ahead of newer ones still held
// back, in sequence order. When the task ends, what is still unconfirmed (the retry
// buffer, then what waited for the channel) is left in the fields for the engine, which
// carries it into the session of a full restart (`Carry`). There it is numbered anew,
// since receivers count each session of a sender from 1, and goes out ahead of every
// newer packet.
//
// `DcSender` is the data-track channel's latest-frame sender: at most one frame waits, and
// at most its threshold of bytes is buffered in the channel, so a stale frame never delays
// a newer one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/peer/data_channel.h"
#include "media/peer/peer_connection.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/sync.h"
#include "utils/bytes.h"

namespace vokari::rtc_engine {

inline constexpr std::string_view kReliableLabel = "_reliable";
inline constexpr std::string_view kLossyLabel = "_lossy";
inline constexpr std::string_view kDataTrackLabel = "_data_track";

inline constexpr std::uint64_t kDefaultBufferedThreshold = 2 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxMessageSize = 64'000;
inline constexpr std::uint64_t kDataTrackThreshold = 8'192;
// How long a publisher waits for the send path's answer.
inline constexpr std::chrono::seconds kPublishReplyTimeout{10};
// How long a reliable packet that left the channel's buffer counts as unconfirmed: a
// media server that died is noticed within the signalling silence limit (30 s) or the
// failure of the peer connection, and what was sent meanwhile may never have been passed
// on. Beyond `kUnconfirmedBytes` the oldest such packets count as confirmed.
inline constexpr std::chrono::seconds kUnconfirmedHold{45};
inline constexpr std::uint64_t kUnconfirmedBytes = 1024 * 1024;

struct SessionDataChannels {
  media::DataChannel reliable;
  media::DataChannel lossy;
  media::DataChannel data_track;
};

// The three channels on `pc`; negotiated ones take the ids 100, 101 and 102, the others
// are announced in band. A failed creation drops the channels made before it.
std::expected<SessionDataChannels, EngineError> create_data_channels(const media::PeerConnection& pc, bool negotiated);

using PublishResult = std::expected<void, EngineError>;
using PublishReply = rt::OneshotSender<PublishResult>;

// A reliable packet a session could not confirm, as it encoded it, and its publisher when
// it was never sent (the publisher hears the outcome in the session that sends it).
struct CarriedPacket {
  Bytes bytes;
  std::optional<PublishReply> reply;
};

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
// An earlier session's unconfirmed packets, in order: each takes this session's next
// number and `local_sid` as its sender's session when it names `local_identity`. Unless
// `hold`, they go at once; held, they go ahead of the next `Publish`, or on `ReleaseCarried`.
struct Carry {
  std::vector<CarriedPacket> packets;
  std::string local_sid;
  std::string local_identity;
  bool hold = false;
};
// The carried packets held back may go now.
struct ReleaseCarried {};
}  // namespace dc_request

using DataChannelRequest = std::variant<dc_request::Publish, dc_request::BufferedAmountDecreased, dc_request::Retry,
                                        dc_request::Carry, dc_request::ReleaseCarried>;

namespace detail {
class SendPath;
}

// What the channels report to have left their buffers, counted on the library's thread as
// it comes (no lock, no hand-over); the send path takes it off its buffered amounts each
// time it sends. Only while packets of a kind wait for room does a report also wake the
// task (a `BufferedAmountDecreased` of no bytes), so a packet that goes at once costs none.
class SentReports {
 public:
  // Counts `sent` bytes of `kind`; true when packets of that kind wait for them.
  bool add(DataPacketKind kind, std::uint64_t sent);
  // The bytes counted since the last take.
  std::uint64_t take(DataPacketKind kind);
  bool pending(DataPacketKind kind) const;
  // The bytes counted and not yet taken.
  std::uint64_t peek(DataPacketKind kind) const { return sent_[at(kind)].load(); }
  void set_waiting(DataPacketKind kind, bool waiting);

 private:
  static std::size_t at(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? 1 : 0; }
  std::atomic<std::uint64_t> sent_[2]{};
  std::atomic<bool> waiting_[2]{};
};

// A channel's report that `sent` bytes of `kind` left its buffer (on the library's thread):
// counted, and the task woken through `requests` when packets of that kind wait. False
// when that wake-up found the task gone.
bool report_sent(SentReports& reports, const rt::QueueSender<DataChannelRequest>& requests, DataPacketKind kind,
                 std::uint64_t sent);

// The send path's fields that the session owns and the task reads.
struct DataSendFields {
  std::atomic<std::uint64_t> lossy_threshold{kDefaultBufferedThreshold};
  std::atomic<std::uint64_t> reliable_threshold{kDefaultBufferedThreshold};
  std::atomic<std::uint64_t> max_message_size{kDefaultMaxMessageSize};
  // Taken only by the send path.
  std::atomic<std::uint32_t> next_reliable_sequence{1};
  // Filled by the channels' buffered-amount handlers.
  const std::shared_ptr<SentReports> sent_reports = std::make_shared<SentReports>();

  // What the task left unconfirmed when it ended, in sending order; once.
  std::vector<CarriedPacket> take_unconfirmed();
  void leave_unconfirmed(std::vector<CarriedPacket> packets);

  // While the task runs, a publisher works its send path itself: what waits in the
  // task's queue first, in order, then `request`, whose reply is answered at once when
  // the channel takes the packet. False, with `request` untouched, when no task runs.
  bool publish_now(dc_request::Publish& request);

  // The reliable bytes the running task still has to get out: handed to the channel and
  // not yet reported to have left its buffer (a hand-over may still be on the library's
  // thread), and waiting for the channel. 0 when no task runs.
  std::uint64_t reliable_unsent();

 private:
  friend class detail::SendPath;
  std::mutex unconfirmed_mutex_;
  std::vector<CarriedPacket> unconfirmed_;
  // The running task's send path and queue, worked under `path_mutex_` by the task and
  // by publishers alike (never held across a wait).
  std::mutex path_mutex_;
  detail::SendPath* path_ = nullptr;
};

// Ends on the close signal (a true value, or its sender gone) or when every sender of
// `requests` is gone; what is still queued of the lossy kind is dropped with it, the
// unconfirmed reliable packets are left in `fields`. `clock` times how long a packet
// stays unconfirmed.
// Aborted: queued packets are dropped with their publishers answered "channel closed", and
// the unconfirmed reliable packets are not left in `fields` (only the close signal does that).
rt::asio::awaitable<void> data_channel_task(media::DataChannel reliable, media::DataChannel lossy,
                                            std::shared_ptr<DataSendFields> fields,
                                            rt::QueueReceiver<DataChannelRequest> requests,
                                            rt::WatchReceiver<bool> close, const rt::Clock& clock);

// The local participant as the sender of its packets.
struct LocalSender {
  ParticipantSid sid;
  ParticipantIdentity identity;
};

// Encrypts a serialised `EncryptedPacketPayload` for the local participant: the packet's
// encryption type, iv, key index and encrypted value, or the failure's text.
using DataEncryptor =
    std::function<std::expected<pb::EncryptedPacket, std::string>(std::string_view identity, ByteView plaintext)>;

// The session's part of publishing: names the local participant as sender unless
// `sender_given`, encrypts the values that travel encrypted when `encrypt` is set (data
// encryption on), queues the packet and waits at most `kPublishReplyTimeout` for the
// task's answer. With `fields` (those of the task behind `requests`) the packet goes
// through the running task's send path at once (`publish_now`); no timer is armed when
// that answers it. Holds nothing of the caller's across its wait. A packet whose
// publisher stopped waiting before the channel took it is not sent.
// Aborted: before the packet is queued nothing goes out; a queued packet that the channel
// had not taken is dropped, one it had taken may still go out.
rt::asio::awaitable<PublishResult> publish_data_packet(rt::Clock& clock, rt::QueueSender<DataChannelRequest> requests,
                                                       pb::DataPacket packet, DataPacketKind kind, bool sender_given,
                                                       LocalSender local, DataEncryptor encrypt,
                                                       DataSendFields* fields = nullptr);

// --- DcSender ----------------------------------------------------------------------------

// A data-track frame: its encoded packets, sent in order.
using DataTrackFrame = std::vector<Bytes>;

class DcSender {
 public:
  // The sender of `channel` (the data-track channel). Its task installs itself on the
  // channel's buffered-amount slot when it starts.
  static std::shared_ptr<DcSender> create(media::DataChannel channel, std::uint64_t threshold = kDataTrackThreshold);

  // Latest wins: stores `frame` and returns the frame it evicted, if one was waiting. An
  // empty frame is dropped.
  std::optional<DataTrackFrame> queue_frame(DataTrackFrame frame);

  // The send task; ends once `close` was called.
  // Aborted: the frame in the slot stays there; packets of a frame under way are lost.
  rt::asio::awaitable<void> run();
  void close();

 private:
  DcSender(media::DataChannel channel, std::uint64_t threshold);

  media::DataChannel channel_;
  const std::uint64_t threshold_;
  std::mutex slot_mutex_;
  std::optional<DataTrackFrame> slot_;
  rt::Notify frame_ready_;
  rt::WatchSender<bool> close_tx_;
  rt::WatchReceiver<bool> close_rx_;
};

}  // namespace vokari::rtc_engine
