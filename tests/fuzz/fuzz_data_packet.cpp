// Data packets from peers, as a session receives them and the room assembles them: the
// input is a run of messages, each a kind byte (0 lossy, 1 reliable, 2 a "_data_track"
// packet), a 16-bit little-endian length and the message. Data-channel messages go
// through the session's incoming path (decoding of `DataPacket`, de-duplication, the
// `EncryptedPacketPayload` of encrypted packets: the test's decryptor hands back the
// encrypted bytes as the plaintext, so the payload decoder sees the fuzzer's bytes), and
// the stream packets and RPC attributes they yield go on to the room's stream assembler
// and RPC readers; data-track packets go to the remote data-track manager, which knows
// three subscriber handles.
// Invariants: at most one session event per message; an assembled stream that reads
// whole holds no more than the limit and, when its header announced a total, exactly that
// many bytes (text streams being UTF-8); no sender keeps more streams open than allowed;
// the RPC attribute readers agree with a plain reading of the text; a data-track packet
// that parses describes the bytes it came from, and a reassembled frame stays within the
// frame bound.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "room/data_streams.h"
#include "room/data_tracks.h"
#include "room/rpc.h"
#include "rtc_engine/data_packets.h"
#include "utils/async/clock.h"
#include "utils/async/spawn.h"
#include "utils/utf8.h"

using namespace vokari;
using namespace vokari::rtc_engine;

namespace {

constexpr std::uint64_t kLimit = 64 * 1024;

std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void check_rpc_attributes(const pb::DataStream::Header& header) {
  const auto& a = header.attributes();
  auto get = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = a.find(std::string(key));
    if (it == a.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const auto timeout = get(room::kRpcResponseTimeoutAttribute);
  const auto expected_timeout = (timeout ? plain_number(*timeout, UINT64_MAX) : std::nullopt).value_or(15000);
  if (static_cast<std::uint64_t>(room::parse_rpc_timeout(timeout).count()) != expected_timeout) std::abort();
  const auto version = get(room::kRpcVersionAttribute);
  const auto expected_version = (version ? plain_number(*version, UINT32_MAX) : std::nullopt).value_or(0);
  if (room::parse_rpc_version(version) != expected_version) std::abort();
}

struct Run {
  boost::asio::io_context io;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::QueueReceiver<SessionEvent> events;
  std::shared_ptr<IncomingDataPackets> incoming;
  rt::QueueReceiver<room::StreamNotice> notices;
  std::shared_ptr<room::IncomingStreams> streams;
  rt::QueueReceiver<room::RemoteDataTrackOutput> track_outputs;
  std::shared_ptr<room::RemoteDataTrackManager> tracks;
  std::vector<room::RemoteDataTrackHandle> handles;

  Run() {
    auto [tx, rx] = rt::make_queue<SessionEvent>();
    events = std::move(rx);
    incoming = std::make_shared<IncomingDataPackets>(
        *clock, std::move(tx), [](std::string_view, const pb::EncryptedPacket& p) -> std::optional<Bytes> {
          if (p.key_index() != 0) return std::nullopt;  // "no key"
          return Bytes(p.encrypted_value().begin(), p.encrypted_value().end());
        });
    auto [ntx, nrx] = rt::make_queue<room::StreamNotice>();
    notices = std::move(nrx);
    streams = std::make_shared<room::IncomingStreams>(kLimit, std::move(ntx));
    auto [ttx, trx] = rt::make_queue<room::RemoteDataTrackOutput>();
    track_outputs = std::move(trx);
    tracks = std::make_shared<room::RemoteDataTrackManager>(nullptr, std::move(ttx));
    pb::DataTrackSubscriberHandles table;
    for (std::uint32_t h = 1; h <= 3; ++h) {
      auto& published = (*table.mutable_sub_handles())[h];
      published.set_track_sid("DTR_" + std::to_string(h));
      published.set_publisher_identity("peer");
    }
    tracks->handle_subscriber_handles(table);
    while (auto out = track_outputs.try_take()) {
      if (!*out) break;
      if (auto* available = std::get_if<room::remote_data_track::TrackAvailable>(&**out))
        handles.push_back(available->track);
    }
    if (handles.size() != 3) std::abort();
  }

  void session_events() {
    std::size_t n = 0;
    while (auto item = events.try_take()) {
      if (!*item) break;
      if (++n > 1) std::abort();
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::DataStreamHeader>) {
              check_rpc_attributes(e.header);
              streams->handle_header(e.header, e.participant_identity);
            } else if constexpr (std::is_same_v<T, event::DataStreamChunk>) {
              streams->handle_chunk(e.chunk, e.participant_identity);
            } else if constexpr (std::is_same_v<T, event::DataStreamTrailer>) {
              streams->handle_trailer(e.trailer, e.participant_identity);
            } else if constexpr (std::is_same_v<T, event::UnreadableData>) {
              streams->packet_unreadable(e.participant_identity, e.reason);
            }
          },
          **item);
    }
  }

  void data_track(ByteView bytes) {
    if (auto packet = room::parse_data_track_packet(bytes)) {
      const std::size_t header = room::kDataTrackHeaderSize + (packet->encryption ? room::kDataTrackEncryptionSize : 0);
      if (packet->payload.size() + header != bytes.size()) std::abort();
      if (packet->fragment_count == 0 || packet->fragment_index >= packet->fragment_count ||
          packet->fragment_count > room::kMaxDataTrackFragments)
        std::abort();
      // A one-packet frame written again is the same packet (flag bits other than
      // "encrypted" are not kept).
      if (packet->fragment_count == 1 && !packet->payload.empty() && bytes[1] <= 1) {
        auto again = room::encode_data_track_frame(packet->handle, packet->sequence, packet->payload,
                                                   packet->encryption, bytes.size());
        if (!again || again->size() != 1 || (*again)[0] != Bytes(bytes.begin(), bytes.end())) std::abort();
      }
    }
    tracks->handle_packet(bytes);
  }

  // After the last message: every stream the sender finished reads whole (the open ones
  // fail with "room closed"), and every reassembled frame is within bounds.
  void finish() {
    if (streams->open_streams() > room::kMaxOpenStreamsPerSender * 64) std::abort();
    streams->shutdown();
    std::vector<std::pair<std::variant<room::TextStreamReader, room::ByteStreamReader>, std::optional<std::uint64_t>>>
        readers;
    while (auto notice = notices.try_take()) {
      if (!*notice) break;
      if (auto* t = std::get_if<room::stream_notice::TextOpened>(&**notice)) {
        const auto& h = room::stream_header(t->reader);
        readers.emplace_back(t->reader, h.has_total_length() ? std::optional(h.total_length()) : std::nullopt);
      } else if (auto* b = std::get_if<room::stream_notice::ByteOpened>(&**notice)) {
        const auto& h = room::stream_header(b->reader);
        readers.emplace_back(b->reader, h.has_total_length() ? std::optional(h.total_length()) : std::nullopt);
      }
    }
    for (auto& [reader, total] : readers) {
      bool done = false;
      auto reading = rt::spawn(
          io.get_executor(),
          [&, total = total, r = std::move(reader)]() mutable -> boost::asio::awaitable<void> {
            std::optional<std::size_t> size;
            if (auto* text = std::get_if<room::TextStreamReader>(&r)) {
              auto all = co_await room::read_all(std::move(*text));
              if (all) {
                if (!is_valid_utf8(*all)) std::abort();
                size = all->size();
              }
            } else {
              auto all = co_await room::read_all(std::move(std::get<room::ByteStreamReader>(r)));
              if (all) size = all->size();
            }
            if (size && (*size > kLimit || (total && *total != *size))) std::abort();
            done = true;
          },
          "read stream");
      io.run();
      io.restart();
      if (!done) std::abort();  // a finished or failed stream never leaves its reader waiting
    }
    for (auto& handle : handles)
      while (auto frame = room::try_next_data_track_frame(handle))
        if (frame->size() > room::kMaxDataTrackFrameBytes) std::abort();
    tracks->shutdown();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at] % 3;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const ByteView message(data + at + 3, length);
    at += 3 + length;
    if (kind == 2) {
      run.data_track(message);
      continue;
    }
    const auto channel = kind == 0 ? DataPacketKind::Lossy : DataPacketKind::Reliable;
    (void)run.incoming->on_message(channel, message, true);
    run.session_events();
    run.clock->advance(std::chrono::seconds(1));
  }
  run.finish();
  return 0;
}
