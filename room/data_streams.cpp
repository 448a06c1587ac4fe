/*
 * Carries data streams in both directions between the wire packets and the callers that read or
 * send whole streams. Incoming headers, chunks and trailers pass an encryption check, then feed an
 * assembler that keeps one entry per open stream under a single mutex, pushes content into that
 * stream's queue and posts notices, which the routing task turns into RPC tasks or room events. A
 * reader shares the queue's receiving end and an outcome record with the assembler; the error goes
 * into the record before the queue closes, so a read that sees the end also sees why. Outgoing
 * content is cut into one batch of packets, queued to the publishing task and answered through a
 * oneshot reply.
 */
#include "room/data_streams.h"

#include <chrono>
#include <utility>

#include "room/binding.h"
#include "room/rpc.h"
#include "utils/async/wait.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace vokari::room {

namespace {

spdlog::logger& data_streams_logger() { return log::logger("room.data_stream"); }

}  // namespace

bool is_rpc_topic(std::string_view topic) { return topic == kRpcRequestTopic || topic == kRpcResponseTopic; }

// A limit explicitly set to 0 counts as set: it then refuses a stream that announces any bytes and
// fails one on its first non-empty chunk.
std::uint64_t incoming_stream_limit(const RoomOptions& options) {
  return options.incoming_stream_limit.value_or(kIncomingStreamLimit);
}

// ---- readers --------------------------------------------------------------------------------

namespace detail {

// How a stream ended, written by the assembler before it closes the chunk queue.
struct StreamOutcome {
  // Shared by the assembler's entry and the reader's state, so it outlives whichever of them goes
  // first. An error still absent once the queue has closed means the stream completed.
  std::mutex mutex;
  std::optional<std::string> error;
};

// What a reader handle holds.
struct StreamReaderState {
  StreamReaderState(StreamHeader h, std::string s, rt::QueueReceiver<Bytes> c, std::shared_ptr<StreamOutcome> o)
      : header(std::move(h)), sender(std::move(s)), chunks(std::move(c)), outcome(std::move(o)) {}
  // The header and sender are fixed at construction, so the accessors read them without the mutex,
  // which guards only `chunks`.
  const StreamHeader header;
  const std::string sender;
  std::mutex mutex;
  std::optional<rt::QueueReceiver<Bytes>> chunks;  // taken by the one read
  const std::shared_ptr<StreamOutcome> outcome;
};

}  // namespace detail

namespace {

// The handle is type-erased and the cast is unchecked: it must hold the StreamReaderState that
// `handle_header` creates.
detail::StreamReaderState& state_of(const std::shared_ptr<void>& state) {
  return *static_cast<detail::StreamReaderState*>(state.get());
}

// Drains the chunk queue until its sender is reset, then looks at the outcome. Bytes collected
// before a failure are discarded, so the caller gets the complete content or an error, not a
// partial result. Taking `handle` by value keeps the state behind the reference alive across the
// suspensions.
boost::asio::awaitable<std::expected<Bytes, std::string>> read_bytes(std::shared_ptr<void> handle) {
  auto& state = state_of(handle);
  std::optional<rt::QueueReceiver<Bytes>> chunks;
  {
    // Swapping with an empty optional claims the receiver in one step. Of two reads on copies of
    // the same reader, the second finds nothing and gets the error below. The lock is released
    // before the first co_await.
    std::lock_guard l(state.mutex);
    chunks.swap(state.chunks);
  }
  if (!chunks) co_return std::unexpected(std::string("stream was read already"));
  Bytes all;
  while (auto chunk = co_await chunks->recv()) all.insert(all.end(), chunk->begin(), chunk->end());
  // Read only after the queue has ended: `fail` writes the error before it resets the sender, so
  // checking earlier could miss it.
  std::lock_guard l(state.outcome->mutex);
  if (state.outcome->error) co_return std::unexpected(*state.outcome->error);
  co_return all;
}

}  // namespace

// The accessors return references into the shared state, valid only while some copy of the reader
// keeps that state alive.
const StreamHeader& stream_header(const TextStreamReader& reader) { return state_of(reader.state).header; }
const StreamHeader& stream_header(const ByteStreamReader& reader) { return state_of(reader.state).header; }
const std::string& stream_sender(const TextStreamReader& reader) { return state_of(reader.state).sender; }
const std::string& stream_sender(const ByteStreamReader& reader) { return state_of(reader.state).sender; }

std::map<std::string, std::string> stream_attributes(const TextStreamReader& reader) {
  const auto& a = stream_header(reader).attributes();
  return {a.begin(), a.end()};
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_all(TextStreamReader reader) {
  auto bytes = co_await read_bytes(std::move(reader.state));
  if (!bytes) co_return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  // Validates the joined bytes rather than single chunks, so a character that a sender split
  // across two chunks is still accepted.
  if (!is_valid_utf8(text)) co_return std::unexpected(std::string("text stream is not valid UTF-8"));
  co_return text;
}

boost::asio::awaitable<std::expected<Bytes, std::string>> read_all(ByteStreamReader reader) {
  co_return co_await read_bytes(std::move(reader.state));
}

// ---- incoming -------------------------------------------------------------------------------

struct IncomingStreams::Open {
  rt::QueueSender<Bytes> chunks;
  std::shared_ptr<detail::StreamOutcome> outcome;
  std::string topic;
  // None when the header announced no length; the trailer then has nothing to compare `received`
  // with.
  std::optional<std::uint64_t> total_length;
  // Content bytes accepted so far. It stays at or below `limit_`, which the size check in
  // `handle_chunk` relies on.
  std::uint64_t received = 0;
  std::uint64_t next_index = 0;
};

IncomingStreams::IncomingStreams(std::uint64_t limit, rt::QueueSender<StreamNotice> notices)
    : limit_(limit), notices_(std::move(notices)) {}

// Readers own their share of the queue and the outcome, so a read still waiting ends with "room
// closed" even though the assembler is gone.
IncomingStreams::~IncomingStreams() { shutdown(); }

// Ends a stream with an error; the caller holds `mutex_` and removes the entry. The first error is
// kept. The error must be stored before the sender is reset, because the reset wakes the reader,
// which then takes an absent error as success.
void IncomingStreams::fail(Open& open, std::string error) {
  {
    std::lock_guard l(open.outcome->mutex);
    if (!open.outcome->error) open.outcome->error = std::move(error);
  }
  open.chunks.reset();
}

// Opens a stream and announces its reader. The notice is sent under the same lock that registers
// the entry, so it is queued ahead of the notices for the stream's chunks and its end.
void IncomingStreams::handle_header(const StreamHeader& header, const std::string& participant_identity) {
  std::lock_guard l(mutex_);
  if (shut_down_) return;
  const Key key{participant_identity, header.stream_id()};
  // The stream already open keeps its reader and its progress. Once a stream has ended its entry
  // is erased, so the same sender may use the id again.
  if (open_.contains(key)) {
    data_streams_logger().warn("ignoring a second header of stream {} from {}", header.stream_id(),
                               participant_identity);
    return;
  }
  // No entry is made, so later chunks and the trailer of this stream produce notices without a
  // topic.
  if (!header.has_text_header() && !header.has_byte_header()) {
    notices_.send(stream_notice::OtherOpened{header.stream_id()});
    return;
  }
  // Counted over this sender's entries only, so one sender's streams do not use up another's
  // allowance. With 16 already open, the seventeenth is refused.
  std::size_t of_sender = 0;
  for (const auto& [k, open] : open_) of_sender += k.first == participant_identity ? 1 : 0;

  auto [tx, rx] = rt::make_queue<Bytes>();
  auto outcome = std::make_shared<detail::StreamOutcome>();
  Open open{std::move(tx), outcome, header.topic(), std::nullopt};
  if (header.has_total_length()) open.total_length = header.total_length();
  auto reader = std::make_shared<detail::StreamReaderState>(header, participant_identity, std::move(rx), outcome);

  // A stream that cannot be taken is still announced: its reader tells why it failed.
  std::optional<std::string> refused;
  if (of_sender >= kMaxOpenStreamsPerSender)
    refused = "too many open streams from " + participant_identity + " (at most " +
              std::to_string(kMaxOpenStreamsPerSender) + ")";
  else if (open.total_length && *open.total_length > limit_)
    refused = "stream " + header.stream_id() + " announces " + std::to_string(*open.total_length) +
              " bytes, more than the limit of " + std::to_string(limit_) + " bytes";
  // A refused stream never enters `open_`: it does not count towards the sender's bound, and its
  // later chunks are not stored. Its reader's queue is closed at once, so a read returns the
  // refusal without waiting.
  if (refused) {
    data_streams_logger().warn("refusing incoming stream: {}", *refused);
    fail(open, *refused);
  } else {
    open_.emplace(key, std::move(open));
  }

  if (header.has_text_header())
    notices_.send(stream_notice::TextOpened{TextStreamReader{reader}, header.topic(), participant_identity});
  else
    notices_.send(stream_notice::ByteOpened{ByteStreamReader{reader}, header.topic(), participant_identity});
}

// Adds a chunk to its stream, or fails the stream and drops its entry. The notice goes out in
// either case, and also for a chunk that belongs to no open stream.
void IncomingStreams::handle_chunk(const rarizur::DataStream::Chunk& chunk, const std::string& participant_identity) {
  std::lock_guard l(mutex_);
  if (shut_down_) return;
  std::optional<std::string> topic;
  auto it = open_.find({participant_identity, chunk.stream_id()});
  if (it != open_.end()) {
    auto& open = it->second;
    // Copied because the failing branches erase the entry, while the notice at the end still needs
    // the topic.
    topic = open.topic;
    const auto size = chunk.content().size();
    // Indexes must run 0, 1, 2 without gaps or repeats. After chunks 0 and 1, `next_index` is 2,
    // so both a chunk 3 and a second chunk 1 fail the stream.
    if (chunk.chunk_index() != open.next_index) {
      fail(open, "chunk " + std::to_string(chunk.chunk_index()) + " of stream " + chunk.stream_id() +
                     " arrived out of order (expected " + std::to_string(open.next_index) + ")");
      open_.erase(it);
    } else if (size > limit_ - open.received) {
      // Comparing with the room left avoids the overflow that adding `size` to `received` could
      // cause, and the subtraction cannot wrap while `received` is within the limit. With a limit
      // of 100 and 90 received, 10 more bytes fit and 11 fail.
      fail(open, "stream " + chunk.stream_id() + " exceeds the limit of " + std::to_string(limit_) + " bytes");
      data_streams_logger().warn("stream {} from {} exceeds the limit of {} bytes; dropped", chunk.stream_id(),
                                 participant_identity, limit_);
      open_.erase(it);
    } else {
      open.received += size;
      ++open.next_index;
      open.chunks.send(Bytes(chunk.content().begin(), chunk.content().end()));
    }
  }
  notices_.send(stream_notice::Chunk{{chunk, std::move(topic), participant_identity}});
}

// Settles how the stream ended: a reason given by the sender comes first, then a length mismatch,
// and otherwise the queue closes without an error. The mismatch test also catches too many bytes:
// with 300 announced, both 250 and 310 fail.
void IncomingStreams::handle_trailer(const rarizur::DataStream::Trailer& trailer,
                                     const std::string& participant_identity) {
  std::lock_guard l(mutex_);
  if (shut_down_) return;
  std::optional<std::string> topic;
  auto it = open_.find({participant_identity, trailer.stream_id()});
  if (it != open_.end()) {
    auto& open = it->second;
    topic = open.topic;
    if (!trailer.reason().empty())
      fail(open, "stream ended by its sender: " + trailer.reason());
    else if (open.total_length && *open.total_length != open.received)
      fail(open, "stream " + trailer.stream_id() + " ended after " + std::to_string(open.received) + " of " +
                     std::to_string(*open.total_length) + " bytes");
    else
      open.chunks.reset();
    open_.erase(it);
  }
  notices_.send(stream_notice::End{{trailer, std::move(topic), participant_identity}});
}

// Runs `error` while `mutex_` is held, so the callback must not call back into this object: the
// mutex is not recursive.
void IncomingStreams::fail_sender(const std::string& participant_identity,
                                  const std::function<std::string(const std::string& stream_id)>& error) {
  std::lock_guard l(mutex_);
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->first.first != participant_identity) {
      ++it;
      continue;
    }
    // The message is made before the erase because the stream id lives in the map key. `erase`
    // returns the next entry, which keeps the loop valid.
    fail(it->second, error(it->first.second));
    it = open_.erase(it);
  }
}

void IncomingStreams::participant_gone(const std::string& participant_identity) {
  fail_sender(participant_identity, [](const std::string&) { return std::string("participant disconnected"); });
}

void IncomingStreams::packet_unreadable(const std::string& participant_identity, const std::string& reason) {
  fail_sender(participant_identity, [&](const std::string& stream_id) {
    data_streams_logger().warn("stream {} from {} fails: a packet of its sender could not be read ({})", stream_id,
                               participant_identity, reason);
    return "stream " + stream_id + " lost a packet that could not be read (" + reason + ")";
  });
}

// Can run more than once, since both the routing task and the destructor call it; a second call
// finds no entries. The flag matters after the notice sender is reset: the handlers test it before
// they touch `notices_`.
void IncomingStreams::shutdown() {
  std::lock_guard l(mutex_);
  shut_down_ = true;
  for (auto& [key, open] : open_) fail(open, "room closed");
  open_.clear();
  notices_.reset();
}

// Refused, failed and finished streams are not counted, as they have no entry.
std::size_t IncomingStreams::open_streams() const {
  std::lock_guard l(mutex_);
  return open_.size();
}

namespace {
// Converts by numeric code, so the engine's enum values must agree with the codes the room's
// conversion expects.
EncryptionType arrived_as(rtc_engine::EncryptionType type) { return encryption_type_from_code(static_cast<int>(type)); }
}  // namespace

void handle_data_stream_header(IncomingStreams& incoming, const E2eeManager& e2ee,
                               const rtc_engine::event::DataStreamHeader& packet) {
  if (e2ee_accept_incoming_data(e2ee, arrived_as(packet.encryption_type), "a stream header",
                                packet.participant_identity))
    incoming.handle_header(packet.header, packet.participant_identity);
}

// A chunk dropped here leaves a gap in the numbering, so the next accepted chunk of that stream
// fails it. If the dropped chunk was the last one, the trailer's length check catches it when a
// length was announced.
void handle_data_stream_chunk(IncomingStreams& incoming, const E2eeManager& e2ee,
                              const rtc_engine::event::DataStreamChunk& packet) {
  if (e2ee_accept_incoming_data(e2ee, arrived_as(packet.encryption_type), "a stream chunk",
                                packet.participant_identity))
    incoming.handle_chunk(packet.chunk, packet.participant_identity);
}

void handle_data_stream_trailer(IncomingStreams& incoming, const E2eeManager& e2ee,
                                const rtc_engine::event::DataStreamTrailer& packet) {
  if (e2ee_accept_incoming_data(e2ee, arrived_as(packet.encryption_type), "a stream trailer",
                                packet.participant_identity))
    incoming.handle_trailer(packet.trailer, packet.participant_identity);
}

// ---- outgoing -------------------------------------------------------------------------------

namespace {

// Base for each packet of a stream. Header, chunks and trailer each carry the destinations
// themselves, so they all reach the same participants.
rarizur::DataPacket addressed(const StreamSendOptions& options) {
  rarizur::DataPacket packet;
  packet.set_kind(rarizur::DataPacket::RELIABLE);
  for (const auto& identity : options.destination_identities) packet.add_destination_identities(identity);
  return packet;
}

// Splits at most `size` bytes off the front; for text never inside a UTF-8 character.
std::size_t piece_length(ByteView rest, bool text) {
  // For text, the cut moves back until the next piece would start on a character's first byte. If
  // a three-byte character starts at offset 14999, `rest[15000]` is a continuation byte, so n
  // drops to 14999 and the whole character goes into the next chunk. When everything left fits, no
  // adjustment is needed.
  std::size_t n = std::min(rest.size(), kStreamChunkSize);
  if (text && n < rest.size())
    while (n > 0 && (rest[n] & 0xC0) == 0x80) --n;  // rest[n] continues a character
  return n;
}

// Builds header, chunks and trailer in sending order. 32000 bytes give chunks 0, 1 and 2 of 15000,
// 15000 and 2000 bytes, five packets in all; empty content gives just header and trailer with a
// total length of 0. The content is copied into the packets, so the view is not needed afterwards.
std::vector<rarizur::DataPacket> stream_packets(ByteView content, bool text, const StreamSendOptions& options,
                                                std::int64_t timestamp_ms) {
  // Chosen once for the whole stream: receivers match chunks and trailer to the header by this id.
  const std::string id = options.stream_id.value_or(create_random_id());
  std::vector<rarizur::DataPacket> packets;

  auto head = addressed(options);
  auto* header = head.mutable_stream_header();
  header->set_stream_id(id);
  header->set_timestamp(timestamp_ms);
  header->set_topic(options.topic);
  header->set_mime_type(!options.mime_type.empty() ? options.mime_type
                        : text                     ? "text/plain"
                                                   : "application/octet-stream");
  header->set_total_length(content.size());
  for (const auto& [k, v] : options.attributes) (*header->mutable_attributes())[k] = v;
  // Calling `mutable_text_header` marks the field as present even though nothing is set in it; the
  // receiving side tells text from bytes by that presence.
  if (text)
    header->mutable_text_header();
  else
    header->mutable_byte_header()->set_name(options.name);
  packets.push_back(std::move(head));

  std::uint64_t index = 0;
  for (ByteView rest = content; !rest.empty();) {
    const auto n = piece_length(rest, text);
    auto packet = addressed(options);
    auto* chunk = packet.mutable_stream_chunk();
    chunk->set_stream_id(id);
    chunk->set_chunk_index(index++);
    chunk->set_content(rest.data(), n);
    packets.push_back(std::move(packet));
    rest = rest.subspan(n);
  }

  // The reason stays unset, which the receiver reads as a complete stream.
  auto tail = addressed(options);
  tail.mutable_stream_trailer()->set_stream_id(id);
  packets.push_back(std::move(tail));
  return packets;
}

ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Hands the batch over and waits for its single reply. The publisher can be gone at two points:
// the queue refuses the batch, or the reply sender is destroyed unused after the batch was queued.
// Both give the same text, while an engine error is passed on as its own.
boost::asio::awaitable<std::expected<void, std::string>> send_batch(const StreamBatchSender& batches,
                                                                    std::vector<rarizur::DataPacket> packets) {
  auto [tx, rx] = rt::make_oneshot<std::expected<void, EngineError>>();
  if (!batches.send(StreamBatch{std::move(packets), std::move(tx)}))
    co_return std::unexpected(std::string("stream publisher is gone"));
  auto outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(std::string("stream publisher is gone"));
  if (!*outcome) co_return std::unexpected(outcome->error().to_string());
  co_return std::expected<void, std::string>{};
}

std::int64_t now_ms(const rt::Clock& clock) { return static_cast<std::int64_t>(clock.unix_millis()); }

}  // namespace

std::vector<rarizur::DataPacket> text_stream_packets(std::string_view text, const StreamSendOptions& options,
                                                     std::int64_t timestamp_ms) {
  return stream_packets(bytes_of(text), true, options, timestamp_ms);
}

std::vector<rarizur::DataPacket> byte_stream_packets(ByteView bytes, const StreamSendOptions& options,
                                                     std::int64_t timestamp_ms) {
  return stream_packets(bytes, false, options, timestamp_ms);
}

// `text` is only viewed, so it must stay valid until the coroutine has started and built the
// packets; the wait for the outcome no longer uses it. The same holds for `bytes` below.
boost::asio::awaitable<std::expected<void, std::string>> send_text_stream(const StreamBatchSender& batches,
                                                                          std::string_view text,
                                                                          StreamSendOptions options,
                                                                          const rt::Clock& clock) {
  co_return co_await send_batch(batches, text_stream_packets(text, options, now_ms(clock)));
}

boost::asio::awaitable<std::expected<void, std::string>> send_byte_stream(const StreamBatchSender& batches,
                                                                          ByteView bytes, StreamSendOptions options,
                                                                          const rt::Clock& clock) {
  co_return co_await send_batch(batches, byte_stream_packets(bytes, options, now_ms(clock)));
}

// ---- room tasks -----------------------------------------------------------------------------

boost::asio::awaitable<void> publish_stream_packets(StreamBatchReceiver batches, rt::WatchReceiver<bool> close,
                                                    std::shared_ptr<EngineLink> engine) {
  bool ended = false;
  while (auto batch = co_await detail::next_or_close(batches, close, ended)) {
    // Starts as success, so a batch without packets is answered as published.
    std::expected<void, EngineError> outcome;
    for (auto& packet : batch->packets) {
      // Read before the packet is moved into the call. The stream packets built above leave the
      // identity empty, so for them this is false.
      const bool sender_given = !packet.participant_identity().empty();
      outcome = co_await engine->publish_data(std::move(packet), DataPacketKind::Reliable, sender_given);
      // Packets already published are not taken back: receivers may hold an open stream whose
      // trailer does not come from this batch.
      if (!outcome) break;
    }
    batch->reply.send(std::move(outcome));
  }
}

boost::asio::awaitable<void> route_data_stream(rt::QueueReceiver<StreamNotice> notices, rt::WatchReceiver<bool> close,
                                               std::shared_ptr<RoomListeners> listeners, RpcContext rpc,
                                               std::shared_ptr<IncomingStreams> incoming) {
  // Set by `next_or_close` when the notice queue ends. The loop then stays until the close signal,
  // so the end of the queue alone does not shut the assembler down.
  bool ended = false;
  while (auto notice = co_await detail::next_or_close(notices, close, ended)) {
    // A header of neither kind matches no branch and is dropped here.
    if (auto* text = std::get_if<stream_notice::TextOpened>(&*notice)) {
      if (text->topic == kRpcResponseTopic) {
        // The task captures its own copies of the context and the reader, because the notice is
        // destroyed when the loop moves on while the task may still be reading.
        rpc.engine->start_task("rpc response stream",
                               [rpc, reader = text->reader]() { return rpc_handle_response_stream(rpc, reader); });
      } else if (text->topic == kRpcRequestTopic) {
        rpc.engine->start_task("rpc request stream", [rpc, reader = text->reader, from = text->participant_identity]() {
          return rpc_v2_serve_request(rpc, reader, from);
        });
      } else {
        listeners->dispatch(event::TextStreamOpened{text->reader, text->topic, text->participant_identity});
      }
    } else if (auto* bytes = std::get_if<stream_notice::ByteOpened>(&*notice)) {
      if (!is_rpc_topic(bytes->topic))
        listeners->dispatch(event::ByteStreamOpened{bytes->reader, bytes->topic, bytes->participant_identity});
    } else if (auto* chunk = std::get_if<stream_notice::Chunk>(&*notice)) {
      // A chunk without a topic had no open stream when it arrived; it cannot be matched to RPC
      // and goes to the listeners.
      if (!chunk->chunk.topic || !is_rpc_topic(*chunk->chunk.topic))
        listeners->dispatch(event::StreamChunkReceived{std::move(chunk->chunk)});
    } else if (auto* end = std::get_if<stream_notice::End>(&*notice)) {
      if (!end->trailer.topic || !is_rpc_topic(*end->trailer.topic))
        listeners->dispatch(event::StreamTrailerReceived{std::move(end->trailer)});
    }
  }
  // Ends reads that still wait for chunks or a trailer: with routing over, they finish with "room
  // closed".
  incoming->shutdown();
}

}  // namespace vokari::room
