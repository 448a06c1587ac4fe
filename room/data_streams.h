#pragma once
// Data streams between participants: a header packet, chunk packets and a trailer, all on
// the reliable channel.
//
// Incoming: `IncomingStreams` assembles the packets the room task hands it, per sender and
// stream id, and reports notices (a stream opened with its reader, a chunk, an end) on its
// notice queue; `route_data_stream` routes those notices to the RPC tasks or to the room's
// listeners. A stream may carry at most the incoming limit (16 MiB unless the room options
// say otherwise) and a sender may keep at most kMaxOpenStreamsPerSender streams open; a
// stream over either bound fails, and its reader reports why. No chunk is lost in silence:
// a chunk out of order, a trailer short of the announced length, or a packet of the sender
// that could not be read (a key this client lacks) fails the stream instead of letting it
// end short.
//
// Outgoing: a text or byte stream becomes one batch of packets (header, chunks of at most
// kStreamChunkSize bytes, trailer) that `publish_stream_packets` publishes in order.
//
// Field use on the wire (ours where the protocol leaves it open): the header names the
// stream, its topic, MIME type ("text/plain" for text), total length in bytes, attributes
// and whether it is text (`text_header`) or bytes (`byte_header`, with a file name); chunks
// are numbered from 0 and carry at most kStreamChunkSize bytes, a text stream never split
// inside a UTF-8 character; the trailer's reason is empty for a complete stream.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "room/e2ee/e2ee_manager.h"
#include "room/engine_link.h"
#include "room/options.h"
#include "room/events.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/wait.h"
#include "utils/bytes.h"

namespace vokari::room {

struct RpcContext;

inline constexpr std::uint64_t kIncomingStreamLimit = 16ull * 1024 * 1024;
inline constexpr std::size_t kMaxOpenStreamsPerSender = 16;
inline constexpr std::size_t kStreamChunkSize = 15000;

// The two topics of RPC streams; a topic matches only when it is exactly one of them.
inline constexpr std::string_view kRpcRequestTopic = "rz.rpc_request";
inline constexpr std::string_view kRpcResponseTopic = "rz.rpc_response";
bool is_rpc_topic(std::string_view topic);

// The room options' limit, or kIncomingStreamLimit when they set none.
std::uint64_t incoming_stream_limit(const RoomOptions& options);

// ---- readers --------------------------------------------------------------------------------

// The header the stream was opened with, and its sender.
const StreamHeader& stream_header(const TextStreamReader& reader);
const StreamHeader& stream_header(const ByteStreamReader& reader);
const std::string& stream_sender(const TextStreamReader& reader);
const std::string& stream_sender(const ByteStreamReader& reader);
// The stream's attributes, from its header.
std::map<std::string, std::string> stream_attributes(const TextStreamReader& reader);

// The whole content, once the trailer has arrived; an error text when the stream failed
// (over the limit, out of order, its sender gone, the room closed, ended early), when the
// content was read already, or (text) when it is not UTF-8.
// Aborted: the chunks read so far are lost; a later read of the stream gives "stream was
// read already".
boost::asio::awaitable<std::expected<std::string, std::string>> read_all(TextStreamReader reader);
boost::asio::awaitable<std::expected<Bytes, std::string>> read_all(ByteStreamReader reader);

// ---- incoming -------------------------------------------------------------------------------

namespace stream_notice {
struct TextOpened {
  TextStreamReader reader;
  std::string topic;
  std::string participant_identity;
};
struct ByteOpened {
  ByteStreamReader reader;
  std::string topic;
  std::string participant_identity;
};
// A header of neither kind; the room has no use for it.
struct OtherOpened {
  std::string stream_id;
};
struct Chunk {
  StreamPart<rarizur::DataStream::Chunk> chunk;
};
struct End {
  StreamPart<rarizur::DataStream::Trailer> trailer;
};
}  // namespace stream_notice

using StreamNotice = std::variant<stream_notice::TextOpened, stream_notice::ByteOpened, stream_notice::OtherOpened,
                                  stream_notice::Chunk, stream_notice::End>;

class IncomingStreams {
 public:
  IncomingStreams(std::uint64_t limit, rt::QueueSender<StreamNotice> notices);
  ~IncomingStreams();

  void handle_header(const StreamHeader& header, const std::string& participant_identity);
  void handle_chunk(const rarizur::DataStream::Chunk& chunk, const std::string& participant_identity);
  void handle_trailer(const rarizur::DataStream::Trailer& trailer, const std::string& participant_identity);
  // Fails every open stream of the participant ("participant disconnected").
  void participant_gone(const std::string& participant_identity);
  // A packet of the participant could not be read (`reason`): it may have been a chunk of
  // any of its open streams, which fail rather than end short.
  void packet_unreadable(const std::string& participant_identity, const std::string& reason);
  // Fails every open stream ("room closed"); later packets are ignored.
  void shutdown();
  std::size_t open_streams() const;

 private:
  struct Open;
  using Key = std::pair<std::string, std::string>;  // (sender, stream id)
  void fail(Open& open, std::string error);
  // Fails and closes every open stream of the participant with the error made for its id.
  void fail_sender(const std::string& participant_identity,
                   const std::function<std::string(const std::string& stream_id)>& error);

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  rt::QueueSender<StreamNotice> notices_;
  std::map<Key, Open> open_;
  bool shut_down_ = false;
};

// The room task's entry points for stream packets: while the room encrypts data, a packet
// that arrived in clear is dropped with a warning; the others go to the assembler.
void handle_data_stream_header(IncomingStreams& incoming, const E2eeManager& e2ee,
                               const rtc_engine::event::DataStreamHeader& packet);
void handle_data_stream_chunk(IncomingStreams& incoming, const E2eeManager& e2ee,
                              const rtc_engine::event::DataStreamChunk& packet);
void handle_data_stream_trailer(IncomingStreams& incoming, const E2eeManager& e2ee,
                                const rtc_engine::event::DataStreamTrailer& packet);

// ---- outgoing -------------------------------------------------------------------------------

// One outgoing stream's packets with the reply channel for the outcome.
struct StreamBatch {
  std::vector<rarizur::DataPacket> packets;
  rt::OneshotSender<std::expected<void, EngineError>> reply;
};
using StreamBatchSender = rt::QueueSender<StreamBatch>;
using StreamBatchReceiver = rt::QueueReceiver<StreamBatch>;

struct StreamSendOptions {
  std::string topic;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> destination_identities;  // empty: everybody
  std::optional<std::string> stream_id;             // none: a fresh random id
  std::string name;                                 // byte streams: the file name
  std::string mime_type;                            // empty: text/plain or application/octet-stream
};

// The packets of one stream (header, chunks, trailer), addressed and reliable.
std::vector<rarizur::DataPacket> text_stream_packets(std::string_view text, const StreamSendOptions& options,
                                                     std::int64_t timestamp_ms);
std::vector<rarizur::DataPacket> byte_stream_packets(ByteView bytes, const StreamSendOptions& options,
                                                     std::int64_t timestamp_ms);

// Queues the stream, stamped with `clock`'s wall time, for `publish_stream_packets` and
// waits for its outcome; the error is the engine's text, or "stream publisher is gone".
// Aborted: the queued stream is still published in full; only its outcome is not waited for.
boost::asio::awaitable<std::expected<void, std::string>> send_text_stream(const StreamBatchSender& batches,
                                                                          std::string_view text,
                                                                          StreamSendOptions options,
                                                                          const rt::Clock& clock);
boost::asio::awaitable<std::expected<void, std::string>> send_byte_stream(const StreamBatchSender& batches,
                                                                          ByteView bytes, StreamSendOptions options,
                                                                          const rt::Clock& clock);

// ---- room tasks -----------------------------------------------------------------------------

namespace detail {
// The next item of `queue`, or none once the close signal is set (or its sender gone). After
// the queue has ended only the close signal is waited for. Shared by the room's loops.
// Aborted: nothing is taken from the queue.
template <class T>
boost::asio::awaitable<std::optional<T>> next_or_close(rt::QueueReceiver<T>& queue, rt::WatchReceiver<bool>& close,
                                                       bool& queue_ended) {
  for (;;) {
    if (close.get()) co_return std::nullopt;
    if (queue_ended) {
      if (!co_await close.changed()) co_return std::nullopt;
      continue;
    }
    auto got = co_await rt::select(queue, close);
    if (got.index() == 1) {
      if (!std::get<1>(got)) co_return std::nullopt;  // the room that would close it is gone
      continue;
    }
    if (auto& item = std::get<0>(got)) co_return std::move(*item);
    queue_ended = true;
  }
}
}  // namespace detail

// Publishes each batch's packets in order as reliable packets, stopping at the first
// failure, and replies with the outcome. Ends on the close signal (checked between
// batches).
// Aborted: a batch under way stops where it is and its sender sees "stream publisher is gone".
boost::asio::awaitable<void> publish_stream_packets(StreamBatchReceiver batches, rt::WatchReceiver<bool> close,
                                                    std::shared_ptr<EngineLink> engine);

// Routes notices: RPC text streams to the RPC tasks (started through the engine), other
// streams, chunks and ends to the listeners as room events; RPC byte streams and RPC chunk
// and end notices are dropped. On the close signal it shuts `incoming` down and ends.
// Aborted: `incoming` is not shut down; tasks it started run on under the engine.
boost::asio::awaitable<void> route_data_stream(rt::QueueReceiver<StreamNotice> notices, rt::WatchReceiver<bool> close,
                                               std::shared_ptr<RoomListeners> listeners, RpcContext rpc,
                                               std::shared_ptr<IncomingStreams> incoming);

}  // namespace vokari::room
