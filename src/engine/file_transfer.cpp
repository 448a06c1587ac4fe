#include "src/engine/file_transfer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "src/engine/peer_messages.h"
#include "src/proto/names.h"
#include "utils/async/spawn_beside.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How much of a file its digest reads between two yields to the other tasks.
constexpr std::size_t kDigestBlock = 1 << 20;

// Removes the pending offer (key, id); the others keep their order.
std::optional<PendingFileOffer> take_offer(const FileTransferLinks& links, const PersonKey& key, std::uint32_t id) {
  auto state = links.shared.lock();
  auto match = [&](const PendingFileOffer& o) { return o.sender == key && o.transfer_id == id; };
  const auto& seen = state.seen().file_offers;
  if (std::none_of(seen.begin(), seen.end(), match)) return std::nullopt;
  auto& offers = state->file_offers;
  auto it = std::find_if(offers.begin(), offers.end(), match);
  PendingFileOffer offer = std::move(*it);
  offers.erase(it);
  return offer;
}

// Writes the transfer's own row; a row other transfers made is never touched.
void set_state(const FileTransferLinks& links, std::uint64_t row, TransferProgress done,
               std::optional<std::string> text = std::nullopt) {
  auto state = links.shared.lock();
  const auto& rows = state.seen().transfers;
  if (std::none_of(rows.begin(), rows.end(), [&](const TransferEntry& t) { return t.serial == row; })) return;
  set_transfer_state(*state, row, done, std::move(text));
}

void send_file(FileTransfers& files, const FileTransferLinks& links, const fs::path& path) {
  // Only a plain file is offered: a directory, a link or a device is dropped without a word.
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() != fs::file_type::regular) return;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return;
  const std::string name = proto::safe_file_name(path.filename().string());
  for (const auto& [key, record] : links.people) {
    const std::uint32_t id = files.next_transfer_id++;
    const std::uint64_t row = files.next_row++;
    files.outgoing[{key, id}] = OutgoingOffer{.path = path, .row = row, .task = nullptr};
    links.peers.send(key, proto::FileOffer{.transfer_id = id, .name = name, .size = size}, 0);
    links.shared.lock()->transfers.push_back(TransferEntry{.file_name = name,
                                                           .state = std::string(kTransferWaiting),
                                                           .peer = key,
                                                           .transfer_id = id,
                                                           .outgoing = true,
                                                           .bytes_done = 0,
                                                           .bytes_total = size,
                                                           .serial = row});
  }
}

void answer_file_offer(FileTransfers& files, const FileTransferLinks& links, const PersonKey& key, std::uint32_t id,
                       bool accept) {
  const std::optional<PendingFileOffer> offer = take_offer(links, key, id);
  if (!offer) return;
  if (!accept) {
    links.peers.send(key, proto::FileAnswer{.transfer_id = id, .accepted = false}, 0);
    return;
  }
  const fs::path folder = files.downloads_folder.value_or(default_downloads_folder());
  auto incoming = incoming_file_path(folder, offer->file_name, offer->size);
  if (!incoming) {
    show_notice(links.shared, std::string(kCannotSaveNotice) + incoming.error());
    links.peers.send(key, proto::FileAnswer{.transfer_id = id, .accepted = false}, 0);
    return;
  }
  // A row of its own, also when the sender used this id before (a finished row stays).
  const std::uint64_t row = files.next_row++;
  (*incoming)->row = row;
  files.incoming[{key, id}] = std::move(*incoming);
  links.shared.lock()->transfers.push_back(TransferEntry{.file_name = offer->file_name,
                                                         .state = std::string(kTransferReceiving),
                                                         .peer = key,
                                                         .transfer_id = id,
                                                         .outgoing = false,
                                                         .bytes_done = 0,
                                                         .bytes_total = offer->size,
                                                         .serial = row});
  links.peers.send(key, proto::FileAnswer{.transfer_id = id, .accepted = true}, 0);
}

void on_offer(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
              const proto::FileOffer& offer) {
  // An offer repeating the id of a file that is arriving would replace it: dropped.
  if (files.incoming.contains({sender, offer.transfer_id})) return;
  std::string sender_name;
  if (auto person = links.people.find(sender); person != links.people.end()) sender_name = person->second.name;
  auto state = links.shared.lock();
  const auto& seen = state.seen().file_offers;
  if (seen.size() >= kMaxFileOffers) return;
  std::size_t from_sender = 0;
  for (const PendingFileOffer& o : seen) {
    if (o.sender != sender) continue;
    if (o.transfer_id == offer.transfer_id) return;
    ++from_sender;
  }
  if (from_sender >= kMaxFileOffersPerPerson) return;
  state->file_offers.push_back(PendingFileOffer{.sender_name = std::move(sender_name),
                                                .file_name = proto::safe_file_name(offer.name),
                                                .sender = sender,
                                                .size = offer.size,
                                                .transfer_id = offer.transfer_id});
}

void on_answer(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
               const proto::FileAnswer& answer) {
  auto it = files.outgoing.find({sender, answer.transfer_id});
  if (it == files.outgoing.end()) return;
  if (!answer.accepted) {
    const std::uint64_t row = it->second.row;
    files.outgoing.erase(it);  // stops a send already under way
    set_state(links, row, std::uint64_t{0}, std::string(kTransferRefused));
    return;
  }
  // A second acceptance of the same offer starts nothing more.
  if (it->second.task || !links.room_data || !links.executor) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt::spawn_beside(*links.executor,
                                 file_send_task(it->second.path, sender, answer.transfer_id, links.room_data,
                                                links.events, links.clock, stop, it->second.acked, files.chat_seen),
                                 "archivo");
  it->second.task = std::make_unique<SendTask>(std::move(handle), std::move(stop));
}

// Checks, flushes and names a complete file on a worker of the runtime (the flush waits
// for the device: tens of milliseconds per 16 MiB), then reports to the engine.
asio::awaitable<void> finish_task(std::unique_ptr<IncomingFile> file, Sha256Digest digest,
                                  rt::QueueSender<CallEvent> events) {
  const std::uint64_t row = file->row;
  auto finished = finish_incoming_file(*file, digest);
  file.reset();  // a refused file's temporary file goes here
  FileReceived report;
  report.row = row;
  if (!finished) report.error = std::move(finished.error());
  events.send(std::move(report));
  co_return;
}

// The receiver's count only grows: a late or repeated one changes nothing.
void on_ack(FileTransfers& files, const PersonKey& sender, const proto::FileAck& ack) {
  auto it = files.outgoing.find({sender, ack.transfer_id});
  if (it == files.outgoing.end()) return;
  FileAcked& acked = *it->second.acked;
  std::uint64_t seen = acked.load(std::memory_order_relaxed);
  while (ack.bytes > seen && !acked.compare_exchange_weak(seen, ack.bytes, std::memory_order_release)) {
  }
}

void on_done(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
             const proto::FileDone& done) {
  auto node = files.incoming.extract({sender, done.transfer_id});
  if (node.empty()) return;
  auto& finishing = files.finishing;
  std::erase_if(finishing, [](const rt::JoinHandle<void>& t) { return t.finished(); });
  if (!links.executor) return;
  finishing.push_back(rt::spawn_beside(
      *links.executor, finish_task(std::move(node.mapped()), done.sha256, links.events), "archivo-recibido"));
}

void on_received(const FileTransferLinks& links, const FileReceived& received) {
  if (received.error) {
    set_state(links, received.row, std::uint64_t{0}, *received.error);
  } else {
    set_state(links, received.row, AllBytes{}, std::string(kTransferReceived));
  }
}

void on_send_done(FileTransfers& files, const FileTransferLinks& links, const FileSendDone& done) {
  auto node = files.outgoing.extract({done.person, done.transfer_id});
  if (node.empty()) return;  // refused or ended meanwhile: the report is late
  const std::uint64_t row = node.mapped().row;
  if (done.ok) {
    links.peers.send(done.person, proto::FileDone{.transfer_id = done.transfer_id, .sha256 = done.digest}, 0);
    set_state(links, row, AllBytes{}, std::string(kTransferSent));
  } else {
    set_state(links, row, std::uint64_t{0}, std::string(kTransferSendFailed));
  }
}

// The end report of a send: ok with the digest, or failed without one.
FileSendDone send_done(const PersonKey& receiver, std::uint32_t transfer_id, const Sha256Digest* digest) {
  FileSendDone done;
  done.person = receiver;
  done.transfer_id = transfer_id;
  done.ok = digest != nullptr;
  if (digest) done.digest = *digest;
  return done;
}

}  // namespace

asio::awaitable<void> file_send_task(fs::path path, PersonKey receiver, std::uint32_t transfer_id,
                                     std::shared_ptr<MediaDataPublisher> room, rt::QueueSender<CallEvent> events,
                                     rt::Clock& clock, rt::StopFlag stop, std::shared_ptr<const FileAcked> acked,
                                     std::shared_ptr<const ChatSeen> chat) {
  auto failed = [&] { events.send(send_done(receiver, transfer_id, nullptr)); };
  auto executor = co_await asio::this_coro::executor;

  // The digest of the whole file first, a block at a time between the other tasks.
  Sha256Digest digest{};
  {
    auto file = platform::open_for_reading(path);
    if (!file) co_return failed();
    Sha256 sha;
    std::vector<std::uint8_t> block(kDigestBlock);
    for (;;) {
      auto n = file->read_full(block);
      if (!n) co_return failed();
      if (*n == 0) break;
      sha.update(proto::ByteView(block.data(), *n));
      if (stop->load(std::memory_order_acquire)) co_return;
      co_await asio::post(executor, asio::use_awaitable);
    }
    digest = sha.finish();
  }

  auto file = platform::open_for_reading(path);
  if (!file) co_return failed();
  const std::string destination = identity_of(receiver);
  std::uint64_t sent = 0;
  rt::MonoTime last_progress = clock.now();
  // How far ahead of the receiver the file may be, and its pace: what it had confirmed at
  // the start of the current span; when its count last grew (or the first chunk went).
  std::uint64_t window = kFileWindowStart;
  rt::MonoTime span_start = clock.now();
  std::uint64_t span_acked = 0;
  std::uint64_t last_acked = 0;
  rt::MonoTime heard = clock.now();
  // Whether the next chunk may go as far as the receiver is concerned; measures its pace.
  const auto receiver_ready = [&] {
    const std::uint64_t confirmed = acked->load(std::memory_order_acquire);
    const rt::MonoTime now = clock.now();
    if (confirmed != last_acked || sent == 0) {
      last_acked = confirmed;
      heard = now;
    }
    if (confirmed > 0) {
      if (const auto span = now - span_start; span >= kFileRateSpan) {
        const double per_second = static_cast<double>(confirmed - std::min(confirmed, span_acked)) /
                                  std::chrono::duration<double>(span).count();
        const double ahead = per_second * std::chrono::duration<double>(kFileAhead).count();
        window = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(ahead), kFileChunkBytes, kFileWindowMax);
        span_start = now;
        span_acked = confirmed;
      }
    }
    return sent < confirmed || sent - confirmed < window || now - heard >= kFileAckPatience;
  };
  // Whether the file gives way to chat now. The receiver is not waited for meanwhile: its
  // patience and its pace count again from the end of the pause. A pause lasts
  // `kFileChatYield` at most however many lines come in it, and the file then goes as long
  // before the next may begin: lines that never stop (a busy call, or someone who writes
  // without end) slow a file to half its pace, they never stop it.
  bool yielding = false;
  rt::MonoTime pause_began{};
  rt::MonoTime free_until{};
  const auto chat_going = [&] {
    const rt::MonoTime now = clock.now();
    bool going = chat && now >= free_until && now < chat->load(std::memory_order_acquire) + kFileChatYield;
    if (going && !yielding) pause_began = now;
    if (going && now - pause_began >= kFileChatYield) {
      going = false;
      free_until = now + kFileChatYield;
    }
    if (yielding && !going) {
      heard = now;
      span_start = now;
      span_acked = acked->load(std::memory_order_acquire);
    }
    yielding = going;
    return going;
  };
  for (;;) {
    if (stop->load(std::memory_order_acquire)) co_return;
    while (room->reliable_unsent() > kFileBacklogBytes || chat_going() || !receiver_ready()) {
      asio::steady_timer look(executor, kFileBacklogLook);
      co_await look.async_wait(asio::use_awaitable);
      if (stop->load(std::memory_order_acquire)) co_return;
    }
    std::vector<std::uint8_t> payload(kFileChunkPacket);
    for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(transfer_id >> (8 * i));
    auto n = file->read_full(std::span(payload).subspan(4));
    if (!n) co_return failed();
    if (*n == 0) {
      events.send(send_done(receiver, transfer_id, &digest));
      co_return;
    }
    payload.resize(4 + *n);
    // Filled field by field (see README: GCC 12 and coroutines).
    DataPacketRequest request;
    request.payload = std::move(payload);
    request.topic = std::string(kFileChunkTopic);
    request.destinations.push_back(destination);
    auto published = co_await room->publish_data(std::move(request));
    if (!published) co_return failed();
    sent += *n;
    if (const auto now = clock.now(); now - last_progress > kFileProgressEvery) {
      events.send(FileProgress{.person = receiver, .bytes_done = sent, .transfer_id = transfer_id});
      last_progress = now;
    }
  }
}

void receive_file_chunk(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
                        std::span<const std::uint8_t> payload) {
  if (payload.size() <= 3) return;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(payload[i]) << (8 * i);
  auto it = files.incoming.find({sender, id});
  if (it == files.incoming.end()) return;
  auto written = write_incoming_chunk(*it->second, payload.subspan(4));
  const std::uint64_t row = it->second->row;
  if (written) {
    set_state(links, row, it->second->bytes_received);
    links.peers.send(sender, proto::FileAck{.transfer_id = id, .bytes = it->second->bytes_received}, 0);
    return;
  }
  files.incoming.erase(it);  // deletes the temporary file
  set_state(links, row, std::uint64_t{0}, std::move(written.error()));
}

void handle_file_control(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
                         const proto::RoomControl& message) {
  std::visit(Overload{
                 [&](const proto::FileOffer& m) { on_offer(files, links, sender, m); },
                 [&](const proto::FileAnswer& m) { on_answer(files, links, sender, m); },
                 [&](const proto::FileDone& m) { on_done(files, links, sender, m); },
                 [&](const proto::FileAck& m) { on_ack(files, sender, m); },
                 [&](const auto&) {},
             },
             message);
}

bool handle_file_command(FileTransfers& files, const FileTransferLinks& links, const CallCommand& command) {
  return std::visit(Overload{
                        [&](const command::SendFile& c) {
                          send_file(files, links, c.path);
                          return true;
                        },
                        [&](const command::AnswerFileOffer& c) {
                          answer_file_offer(files, links, c.person, c.transfer_id, c.accept);
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    command);
}

bool handle_file_event(FileTransfers& files, const FileTransferLinks& links, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const FileProgress& e) {
                          // A report that crossed the send's end (refused, the receiver gone)
                          // finds no offer and changes nothing.
                          auto it = files.outgoing.find({e.person, e.transfer_id});
                          if (it != files.outgoing.end()) set_state(links, it->second.row, e.bytes_done);
                          return true;
                        },
                        [&](const FileSendDone& e) {
                          on_send_done(files, links, e);
                          return true;
                        },
                        [&](const FileReceived& e) {
                          on_received(links, e);
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    event);
}

void receiver_left(FileTransfers& files, const FileTransferLinks& links, const PersonKey& person) {
  auto& outgoing = files.outgoing;
  for (auto it = outgoing.lower_bound({person, 0}); it != outgoing.end() && it->first.first == person;) {
    const std::uint64_t row = it->second.row;
    it = outgoing.erase(it);  // stops a send under way
    set_state(links, row, std::uint64_t{0}, std::string(kTransferReceiverLeft));
  }
}

void end_file_transfers(FileTransfers& files) {
  files.incoming.clear();
  files.outgoing.clear();
}

std::vector<TransferEntry> unfinished_transfers(const std::vector<TransferEntry>& transfers) {
  std::vector<TransferEntry> out;
  for (const auto& t : transfers) {
    const bool finished =
        t.bytes_done >= t.bytes_total && (t.state.starts_with("Enviado") || t.state.starts_with("Recibido"));
    if (!finished) out.push_back(t);
  }
  return out;
}

}  // namespace vokari::engine
