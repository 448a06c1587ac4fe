/*
 * Moves application frames between a room's users and the data channel, in both directions. On the
 * way out, push_frame seals a whole frame, cuts it into numbered packets and queues them for
 * local_data_track_task, which passes them to the engine. On the way in, received packets wait in
 * the queue of DataTrackInputs until one task feeds them to the remote manager, which rebuilds the
 * frame, decrypts it and puts it on that track's own queue. Each manager guards its track table
 * with its own mutex and queues its outputs while holding it, so outputs leave in the order of the
 * state changes behind them. start_room_data_tracks wires the parts together.
 */
#include "room/data_tracks.h"

#include <algorithm>
#include <fmt/format.h>

#include "room/data_streams.h"
#include "room/room.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& data_tracks_logger() { return log::logger("room.data_track"); }

// The parser refuses every other value, so changing this cuts off peers that still send the old
// one.
constexpr std::uint8_t kVersion = 1;
// The parser tests this bit alone and ignores the other bits of the flags byte.
constexpr std::uint8_t kEncryptedFlag = 0x01;

// Writes the high byte first: 0x1234 goes out as 0x12, 0x34. get16 reads the same order.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Neither reader checks bounds; the caller must have checked the size of the input first.
std::uint16_t get16(ByteView in, std::size_t at) { return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]); }
std::uint32_t get32(ByteView in, std::size_t at) {
  // The bytes are widened before the shift, so a first byte of 0x80 or more does not land in the
  // sign bit of an int.
  return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 | std::uint32_t{in[at + 2]} << 8 | in[at + 3];
}

}  // namespace

std::expected<std::vector<Bytes>, std::string> encode_data_track_frame(
    std::uint16_t handle, std::uint32_t sequence, ByteView payload,
    const std::optional<DataTrackEncryption>& encryption, std::size_t max_packet_size) {
  // The encryption fields are repeated in every packet of an encrypted frame, so they reduce the
  // room in each one, not just in the first.
  const std::size_t header = kDataTrackHeaderSize + (encryption ? kDataTrackEncryptionSize : 0);
  if (max_packet_size <= header) return std::unexpected(std::string("data-track packet size leaves no room for data"));
  const std::size_t room = max_packet_size - header;
  // Rounds up, and gives an empty payload one packet so that the receiver still gets a frame. With
  // 16384-byte packets in clear the room is 16372, so 40000 bytes need (40000 + 16371) / 16372 = 3
  // packets, carrying 16372, 16372 and 7256 bytes.
  const std::size_t count = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
  // The parser rejects a larger count, so such a frame could not be received. The check also keeps
  // the casts to 16 bits below from cutting anything off.
  if (count > kMaxDataTrackFragments)
    return std::unexpected("data-track frame of " + std::to_string(payload.size()) + " bytes needs " +
                           std::to_string(count) + " packets, more than " + std::to_string(kMaxDataTrackFragments));
  std::vector<Bytes> packets;
  packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto piece = payload.subspan(std::min(payload.size(), i * room),
                                       std::min(room, payload.size() - std::min(payload.size(), i * room)));
    Bytes p;
    p.reserve(header + piece.size());
    p.push_back(kVersion);
    p.push_back(encryption ? kEncryptedFlag : 0);
    put16(p, handle);
    put32(p, sequence);
    put16(p, static_cast<std::uint16_t>(i));
    put16(p, static_cast<std::uint16_t>(count));
    if (encryption) {
      p.push_back(encryption->key_index);
      p.insert(p.end(), encryption->iv.begin(), encryption->iv.end());
    }
    p.insert(p.end(), piece.begin(), piece.end());
    packets.push_back(std::move(p));
  }
  return packets;
}

// Checks everything that later code indexes or allocates by. A packet that passes has a count from
// 1 to kMaxDataTrackFragments and an index below that count.
std::expected<DataTrackPacket, std::string> parse_data_track_packet(ByteView in) {
  // Covers the fixed-offset reads below; the encryption fields need a second check because only
  // the flag tells whether they are there.
  if (in.size() < kDataTrackHeaderSize) return std::unexpected(std::string("data-track packet too short"));
  if (in[0] != kVersion) return std::unexpected("unknown data-track packet version " + std::to_string(in[0]));
  DataTrackPacket p;
  p.handle = get16(in, 2);
  p.sequence = get32(in, 4);
  p.fragment_index = get16(in, 8);
  p.fragment_count = get16(in, 10);
  if (p.fragment_count == 0 || p.fragment_count > kMaxDataTrackFragments || p.fragment_index >= p.fragment_count)
    return std::unexpected(std::string("data-track packet with a bad fragment number"));
  std::size_t at = kDataTrackHeaderSize;
  if (in[1] & kEncryptedFlag) {
    if (in.size() < at + kDataTrackEncryptionSize) return std::unexpected(std::string("data-track packet too short"));
    DataTrackEncryption e;
    e.key_index = in[at];
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at + 1), e.iv.size(), e.iv.begin());
    p.encryption = e;
    at += kDataTrackEncryptionSize;
  }
  // Whatever follows the header is payload. It may be empty, as in the single packet of an empty
  // frame.
  p.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
  return p;
}

// ---- local ----------------------------------------------------------------------------------

LocalDataTrackManager::LocalDataTrackManager(std::shared_ptr<const DataTrackEncryptionProvider> encryption,
                                             rt::QueueSender<LocalDataTrackOutput> outputs, std::size_t max_packet_size)
    : encryption_(std::move(encryption)), max_packet_size_(max_packet_size), outputs_(std::move(outputs)) {}

std::expected<std::uint16_t, std::string> LocalDataTrackManager::publish(std::string name) {
  std::lock_guard l(mutex_);
  if (!outputs_) return std::unexpected(std::string("data tracks are shut down"));
  // With all 65535 handles in use the search below would never end.
  if (tracks_.size() >= 65535) return std::unexpected(std::string("no free data-track handle"));
  std::uint16_t handle = last_handle_;
  // Searches onward from the last handle given out, so a handle just freed is not reused at once.
  // After 65535 it goes on with 1, because 0 is not a valid handle.
  do handle = static_cast<std::uint16_t>(handle == 65535 ? 1 : handle + 1);
  while (tracks_.contains(handle));
  last_handle_ = handle;
  Track track;
  track.info.set_pub_handle(handle);
  track.info.set_name(name);
  track.info.set_encryption(encryption_ ? rarizur::Encryption::GCM : rarizur::Encryption::NONE);
  rarizur::PublishDataTrackRequest request;
  request.set_pub_handle(handle);
  request.set_name(std::move(name));
  request.set_encryption(track.info.encryption());
  // The track is entered before the server has answered, so frames can be pushed right away. A
  // refusal takes it out again in handle_publish_refused.
  tracks_.emplace(handle, std::move(track));
  outputs_.send(local_data_track::PublishRequest{std::move(request)});
  return handle;
}

std::expected<void, std::string> LocalDataTrackManager::unpublish(std::uint16_t handle) {
  std::lock_guard l(mutex_);
  // After shutdown the table is empty, so this returns before the released sender could be used.
  // push_frame is covered in the same way by its lookup.
  if (tracks_.erase(handle) == 0)
    return std::unexpected("no published data track with handle " + std::to_string(handle));
  outputs_.send(local_data_track::UnpublishRequest{handle});
  return {};
}

std::expected<void, std::string> LocalDataTrackManager::push_frame(std::uint16_t handle, ByteView frame) {
  std::optional<DataTrackEncryption> encryption;
  Bytes sealed;
  ByteView payload = frame;
  // Encrypts the whole frame before it is split, so a frame has one IV however many packets it
  // takes. This runs before the mutex is taken, so a slow provider does not hold up the other
  // methods.
  if (encryption_) {
    auto e = encryption_->encrypt(frame);
    if (!e) return std::unexpected("data-track frame not sent: " + e.error());
    encryption = DataTrackEncryption{e->key_index, e->iv};
    sealed = std::move(e->payload);
    // The view points into sealed, which therefore has to live until the packets are encoded.
    payload = sealed;
  }
  // Held from reading the sequence number to queueing the packets, so two callers cannot use the
  // same number or queue their frames out of order.
  std::lock_guard l(mutex_);
  auto it = tracks_.find(handle);
  if (it == tracks_.end()) return std::unexpected("no published data track with handle " + std::to_string(handle));
  auto packets = encode_data_track_frame(handle, it->second.next_sequence, payload, encryption, max_packet_size_);
  if (!packets) return std::unexpected(packets.error());
  // Counts only frames that were encoded, so a frame refused for its size leaves no gap in the
  // sequence.
  ++it->second.next_sequence;
  outputs_.send(local_data_track::Frame{std::move(*packets)});
  return {};
}

void LocalDataTrackManager::handle_publish_response(const rarizur::DataTrackInfo& info) {
  std::lock_guard l(mutex_);
  auto it = tracks_.find(static_cast<std::uint16_t>(info.pub_handle()));
  // The lookup above used a handle cut to 16 bits: 65537 would have found track 1. The range test
  // rejects that match.
  if (info.pub_handle() > 65535 || it == tracks_.end()) {
    data_tracks_logger().warn("publish response for unknown data-track handle {}", info.pub_handle());
    return;
  }
  // Only the sid is taken over; the name, handle and encryption stay as publish set them.
  it->second.info.set_sid(info.sid());
}

void LocalDataTrackManager::handle_publish_refused(const rarizur::RequestResponse& verdict) {
  const std::uint32_t handle = verdict.publish_data_track().pub_handle();
  std::string why;
  switch (verdict.reason()) {
    case rarizur::RequestResponse::NOT_ALLOWED: why = "not allowed"; break;
    case rarizur::RequestResponse::DUPLICATE_NAME: why = "duplicate name"; break;
    case rarizur::RequestResponse::INVALID_NAME: why = "invalid name"; break;
    default: why = "SFU rejected: " + verdict.ShortDebugString(); break;
  }
  {
    std::lock_guard l(mutex_);
    // The range is tested before the erase, so that a handle such as 65537 is not cut to 1 and
    // does not remove a track the refusal never meant.
    if (handle == 0 || handle > 65535 || tracks_.erase(static_cast<std::uint16_t>(handle)) == 0) {
      data_tracks_logger().warn("publish refusal for unknown data-track handle {}", handle);
      return;
    }
  }
  data_tracks_logger().warn("data track {} not published: {}", handle, why);
}

// Returns copies in handle order. A track whose publish response has not arrived is included, with
// its sid still unset.
std::vector<rarizur::DataTrackInfo> LocalDataTrackManager::published() const {
  std::lock_guard l(mutex_);
  std::vector<rarizur::DataTrackInfo> out;
  for (const auto& [handle, track] : tracks_) out.push_back(track.info);
  return out;
}

std::vector<rarizur::PublishDataTrackResponse> LocalDataTrackManager::published_for_sync_state() const {
  std::vector<rarizur::PublishDataTrackResponse> out;
  // published takes the mutex itself. Locking it here as well would deadlock, since std::mutex is
  // not recursive.
  for (auto& info : published()) *out.emplace_back().mutable_info() = std::move(info);
  return out;
}

void LocalDataTrackManager::shutdown() {
  std::lock_guard l(mutex_);
  // From here on publish fails on the released sender, and the methods that take a handle find no
  // track.
  tracks_.clear();
  outputs_.reset();
}

// ---- remote ---------------------------------------------------------------------------------

namespace {

// The reading end of a track's frame queue, reached through the untyped state pointer of a
// RemoteDataTrackHandle. The casts in the two read functions hold only for handles made by
// handle_subscriber_handles.
struct RemoteTrackState {
  explicit RemoteTrackState(rt::QueueReceiver<Bytes> f) : frames(std::move(f)) {}
  rt::QueueReceiver<Bytes> frames;
};

}  // namespace

// The manager's side of one relayed track: the sending end of the frame queue and the reassembly
// of one frame at a time. The reassembly fields are changed only under the manager's mutex.
struct RemoteDataTrackManager::Track {
  std::shared_ptr<const RemoteDataTrackInfo> info;
  rt::QueueSender<Bytes> frames;
  RemoteDataTrackHandle handle;
  // The frame being reassembled.
  std::optional<std::uint32_t> sequence;
  // One slot per fragment of the current frame. Empty while a sequence is set means that this
  // frame was completed or given up, and the rest of its packets are dropped.
  std::vector<std::optional<DataTrackPacket>> fragments;
  std::size_t received_fragments = 0;
  // Payload bytes in the filled slots, checked against kMaxDataTrackFrameBytes and later used to
  // size the joined frame.
  std::size_t received_bytes = 0;
};

const RemoteDataTrackInfo& data_track_info(const RemoteDataTrackHandle& track) {
  return *static_cast<const RemoteDataTrackInfo*>(track.info.get());
}

// The handle is taken by value so that the coroutine keeps the queue alive while it is suspended,
// even if the caller lets go of its own copy.
boost::asio::awaitable<std::optional<Bytes>> next_data_track_frame(RemoteDataTrackHandle track) {
  auto& state = *static_cast<RemoteTrackState*>(track.state.get());
  co_return co_await state.frames.recv();
}

std::optional<Bytes> try_next_data_track_frame(const RemoteDataTrackHandle& track) {
  auto got = static_cast<RemoteTrackState*>(track.state.get())->frames.try_take();
  // The result has two layers, and an empty one at either level becomes nullopt, so the caller is
  // not told which it was.
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

RemoteDataTrackManager::RemoteDataTrackManager(std::shared_ptr<const DataTrackDecryptionProvider> decryption,
                                               rt::QueueSender<RemoteDataTrackOutput> outputs)
    : decryption_(std::move(decryption)), outputs_(std::move(outputs)) {}

// Only queues the request. The track table does not change here; a track is added when the
// server's handles reach handle_subscriber_handles.
void RemoteDataTrackManager::set_subscribed(const std::string& track_sid, bool subscribed) {
  rarizur::SignalRequest request;
  auto* update = request.mutable_update_data_subscription()->add_updates();
  update->set_track_sid(track_sid);
  update->set_subscribe(subscribed);
  std::lock_guard l(mutex_);
  outputs_.send(remote_data_track::ServerRequest{std::move(request)});
}

// Treats the message as the complete table: a track it does not list ends. With tracks 1:A and
// 2:B, a message of 1:A and 2:C keeps A, announces C as available and then reports B as gone.
void RemoteDataTrackManager::handle_subscriber_handles(const rarizur::DataTrackSubscriberHandles& handles) {
  std::lock_guard l(mutex_);
  if (!outputs_) return;
  std::map<std::uint16_t, std::shared_ptr<Track>> kept;
  for (const auto& [sub_handle, published] : handles.sub_handles()) {
    if (sub_handle == 0 || sub_handle > 65535) {
      data_tracks_logger().warn("ignoring data-track subscriber handle {}", sub_handle);
      continue;
    }
    const auto handle = static_cast<std::uint16_t>(sub_handle);
    auto it = tracks_.find(handle);
    // The same handle with the same sid keeps its Track object, so its reader carries on and a
    // half-assembled frame is not lost.
    if (it != tracks_.end() && it->second->info->track_sid == published.track_sid()) {
      kept.emplace(handle, it->second);
      continue;
    }
    auto [tx, rx] = rt::make_queue<Bytes>();
    auto track = std::make_shared<Track>();
    track->info = std::make_shared<const RemoteDataTrackInfo>(
        RemoteDataTrackInfo{handle, published.track_sid(), published.publisher_identity(), published.publisher_sid()});
    track->frames = std::move(tx);
    // The const is dropped only to fit the handle's field; data_track_info gives it back to
    // readers as const.
    track->handle = RemoteDataTrackHandle{std::const_pointer_cast<RemoteDataTrackInfo>(track->info),
                                          std::make_shared<RemoteTrackState>(std::move(rx))};
    kept.emplace(handle, track);
    outputs_.send(remote_data_track::TrackAvailable{track->handle});
  }
  for (const auto& [handle, track] : tracks_) {
    auto it = kept.find(handle);
    // Compares the track objects as well as the handles, because a handle may now belong to
    // another sid, in which case the old track has to be reported as gone.
    if (it == kept.end() || it->second != track) outputs_.send(remote_data_track::TrackGone{track->info->track_sid});
  }
  tracks_.swap(kept);
}

void RemoteDataTrackManager::handle_publication_update(DataTrackPublications update) {
  std::lock_guard l(mutex_);
  for (auto& [identity, listed] : update) {
    for (auto it = tracks_.begin(); it != tracks_.end();) {
      // Matched by sid and publisher identity, since the table is keyed by the subscriber handle
      // and the update carries publication handles.
      const RemoteDataTrackInfo& info = *it->second->info;
      const bool still_listed =
          std::ranges::any_of(listed, [&](const RemoteDataTrackPublication& p) { return p.sid == info.track_sid; });
      if (info.publisher_identity != identity || still_listed) {
        ++it;
        continue;
      }
      // info refers into the track, so its sid is copied to the output before the erase can free
      // it.
      if (outputs_) outputs_.send(remote_data_track::TrackGone{info.track_sid});
      it = tracks_.erase(it);  // its reader sees the end
    }
    // A participant with no tracks left is removed, not kept with an empty list. This comes after
    // the loop above because the move below empties listed.
    if (listed.empty()) {
      publications_.erase(identity);
    } else {
      publications_[identity] = std::move(listed);
    }
  }
}

DataTrackPublications RemoteDataTrackManager::publications() const {
  std::lock_guard l(mutex_);
  return publications_;
}

// Works in three stages: parsing without the lock, reassembly under it, then decryption and
// delivery without it again, so that a slow decryption does not block the other methods.
void RemoteDataTrackManager::handle_packet(ByteView bytes) {
  auto packet = parse_data_track_packet(bytes);
  if (!packet) {
    data_tracks_logger().debug("dropping data-track packet: {}", packet.error());
    return;
  }
  std::shared_ptr<Track> track;
  Bytes frame;
  {
    std::lock_guard l(mutex_);
    auto it = tracks_.find(packet->handle);
    if (it == tracks_.end()) return;
    track = it->second;
    auto& t = *track;
    // A newer frame replaces one still incomplete; older fragments are late and dropped.
    if (!t.sequence || packet->sequence != *t.sequence) {
      // The signed difference orders sequence numbers across the wrap. With 0xFFFFFFFF current, 0
      // gives +1 and counts as newer; with 5 current, 4 gives -1 and is dropped.
      if (t.sequence && static_cast<std::int32_t>(packet->sequence - *t.sequence) < 0) return;
      t.sequence = packet->sequence;
      t.fragments.assign(packet->fragment_count, std::nullopt);
      t.received_fragments = 0;
      t.received_bytes = 0;
    }
    // The parser only checked the index against the packet's own count, so the count must match
    // the slots before the index is used. A repeated fragment is dropped here, and so is a late
    // one of a finished frame, whose slots are gone while a count is at least 1.
    if (packet->fragment_count != t.fragments.size() || t.fragments[packet->fragment_index]) return;
    if (t.received_bytes + packet->payload.size() > kMaxDataTrackFrameBytes) {
      data_tracks_logger().warn("data-track frame {} of {} exceeds {} bytes; dropped", packet->sequence,
                                t.info->track_sid, kMaxDataTrackFrameBytes);
      // The sequence stays set, so the remaining fragments of this frame fail the count check
      // above and do not start it anew.
      t.fragments.clear();
      return;
    }
    t.received_bytes += packet->payload.size();
    ++t.received_fragments;
    t.fragments[packet->fragment_index] = std::move(*packet);
    // Repeats were turned away above, so equal numbers mean that every slot is filled and the loop
    // below can read each one.
    if (t.received_fragments != t.fragments.size()) return;
    frame.reserve(t.received_bytes);
    // Joins by fragment index, whatever order the packets arrived in.
    for (const auto& f : t.fragments) frame.insert(frame.end(), f->payload.begin(), f->payload.end());
    // packet was moved into its slot above, so it is refilled here. The first fragment stands for
    // the frame in the encryption checks below, as the sender writes the same key index and IV
    // into each packet.
    packet = std::move(*t.fragments.front());
    t.fragments.clear();
  }
  // The shared pointer keeps the track alive here even if another call has removed it from the
  // table since the lock was released.
  const auto& info = *track->info;
  if (decryption_) {
    if (!packet->encryption) {
      data_tracks_logger().warn(
          "dropping data-track frame of {} from {}: it arrived unencrypted in a room that encrypts data",
          info.track_sid, media::quoted(info.publisher_identity));
      return;
    }
    // Decrypts the joined frame in one go, the counterpart of push_frame encrypting before the
    // split.
    auto plain =
        decryption_->decrypt(frame, packet->encryption->iv, packet->encryption->key_index, info.publisher_identity);
    if (!plain) {
      data_tracks_logger().warn("dropping data-track frame of {}: {}", info.track_sid, plain.error());
      return;
    }
    frame = std::move(*plain);
  } else if (packet->encryption) {
    data_tracks_logger().warn("dropping encrypted data-track frame of {}: this room does not decrypt data",
                              info.track_sid);
    return;
  }
  track->frames.send(std::move(frame));
}

void RemoteDataTrackManager::shutdown() {
  std::lock_guard l(mutex_);
  tracks_.clear();  // each track's reader sees its end
  publications_.clear();
  outputs_.reset();
}

// ---- glue tasks -----------------------------------------------------------------------------

boost::asio::awaitable<void> local_data_track_task(rt::QueueReceiver<LocalDataTrackOutput> outputs,
                                                   rt::WatchReceiver<bool> close,
                                                   std::shared_ptr<LocalDataTrackManager> manager,
                                                   std::shared_ptr<EngineLink> engine) {
  bool ended = false;
  // Handles one output at a time and waits for each to finish, so frames of a new track do not
  // reach the engine before its publish request was tried.
  while (auto output = co_await detail::next_or_close(outputs, close, ended)) {
    if (auto* frame = std::get_if<local_data_track::Frame>(&*output)) {
      if (!frame->packets.empty()) engine->queue_data_track_frame(std::move(frame->packets));
    } else if (auto* publish = std::get_if<local_data_track::PublishRequest>(&*output)) {
      // A failure here is logged and the request is still sent. Outputs queued behind it wait
      // until this returns.
      if (auto usable = co_await engine->ensure_publisher_connected(); !usable)
        data_tracks_logger().error("Failed to open data track publish transport: {}", usable.error().to_string());
      rarizur::SignalRequest request;
      *request.mutable_publish_data_track() = std::move(publish->request);
      if (auto sent = co_await engine->send_request(std::move(request)); !sent)
        data_tracks_logger().error("could not send a data-track publish request: {}", sent.error().to_string());
    } else if (auto* unpublish = std::get_if<local_data_track::UnpublishRequest>(&*output)) {
      rarizur::SignalRequest request;
      request.mutable_unpublish_data_track()->set_pub_handle(unpublish->handle);
      if (auto sent = co_await engine->send_request(std::move(request)); !sent)
        data_tracks_logger().error("could not send a data-track unpublish request: {}", sent.error().to_string());
    }
  }
  // Once the loop ends this queue is no longer read, so the manager is stopped from adding to it.
  manager->shutdown();
}

boost::asio::awaitable<void> remote_data_track_task(rt::QueueReceiver<RemoteDataTrackOutput> outputs,
                                                    rt::WatchReceiver<bool> close,
                                                    std::shared_ptr<RemoteDataTrackManager> manager,
                                                    std::shared_ptr<RoomListeners> listeners,
                                                    std::shared_ptr<EngineLink> engine) {
  bool ended = false;
  while (auto output = co_await detail::next_or_close(outputs, close, ended)) {
    if (auto* available = std::get_if<remote_data_track::TrackAvailable>(&*output)) {
      listeners->dispatch(event::DataTrackHandleEvent{available->track});
    } else if (auto* gone = std::get_if<remote_data_track::TrackGone>(&*output)) {
      listeners->dispatch(event::DataTrackTextEvent{gone->track_sid});
    } else if (auto* request = std::get_if<remote_data_track::ServerRequest>(&*output)) {
      if (auto sent = co_await engine->send_request(std::move(request->request)); !sent)
        data_tracks_logger().error("could not send a data-track subscription update: {}", sent.error().to_string());
    }
  }
  // Dropping the tracks also ends their frame queues, which releases readers waiting in
  // next_data_track_frame.
  manager->shutdown();
}

// ---- a room's data tracks -----------------------------------------------------------------

DataTrackInputs::DataTrackInputs() {
  // The queue exists from the start and packet does not look at the managers, so packets that
  // arrive before the room's task takes the queue wait in it.
  auto [tx, rx] = rt::make_queue<Bytes>();
  packets_ = std::move(tx);
  packets_rx_ = std::move(rx);
}

void DataTrackInputs::attach(std::shared_ptr<LocalDataTrackManager> local,
                             std::shared_ptr<RemoteDataTrackManager> remote) {
  std::lock_guard l(mutex_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

void DataTrackInputs::detach() {
  // Declared before the lock, so they are destroyed after it is released. If these are the last
  // references, the managers are torn down without the mutex held.
  std::shared_ptr<LocalDataTrackManager> local;
  std::shared_ptr<RemoteDataTrackManager> remote;
  std::lock_guard l(mutex_);
  local.swap(local_);
  remote.swap(remote_);
}

void DataTrackInputs::packet(ByteView packet) {
  // Takes a place first and gives it back when there was none, so that several threads calling at
  // once cannot exceed the limit. With 4096 waiting, the next call sees 4096, undoes its count and
  // drops the packet.
  if (waiting_.fetch_add(1) >= kMaxWaitingPackets) {
    waiting_.fetch_sub(1);
    data_tracks_logger().warn("dropping a data-track packet: {} are waiting already", kMaxWaitingPackets);
    return;
  }
  // If the queue did not take the packet, deliver_packet will never see it, so its place is given
  // back here.
  if (!packets_.send(Bytes(packet.begin(), packet.end()))) waiting_.fetch_sub(1);
}

std::optional<rt::QueueReceiver<Bytes>> DataTrackInputs::take_packets() {
  std::lock_guard l(mutex_);
  // Leaves nullopt behind, so a second caller gets nothing and the queue has a single reader.
  return std::exchange(packets_rx_, std::nullopt);
}

void DataTrackInputs::deliver_packet(ByteView packet) {
  // Gives back the place taken in packet, whether or not a manager is attached. It must be called
  // exactly once per queued packet, or the count drifts.
  waiting_.fetch_sub(1);
  std::shared_ptr<RemoteDataTrackManager> remote;
  {
    std::lock_guard l(mutex_);
    // Copies the pointer under the lock and makes the call without it, so a long handle_packet
    // does not block attach or detach. response and publications do the same.
    remote = remote_;
  }
  if (remote) remote->handle_packet(packet);
}

void DataTrackInputs::response(const rarizur::SignalResponse& response) {
  std::shared_ptr<LocalDataTrackManager> local;
  std::shared_ptr<RemoteDataTrackManager> remote;
  {
    std::lock_guard l(mutex_);
    local = local_;
    remote = remote_;
  }
  switch (response.message_case()) {
    case rarizur::SignalResponse::kPublishDataTrackResponse:
      if (local) local->handle_publish_response(response.publish_data_track_response().info());
      break;
    case rarizur::SignalResponse::kDataTrackSubscriberHandles:
      if (remote) remote->handle_subscriber_handles(response.data_track_subscriber_handles());
      break;
    case rarizur::SignalResponse::kRequestResponse:
      // This message type can answer other requests too; only one that carries a data-track
      // publish request concerns the local manager.
      if (local && response.request_response().has_publish_data_track())
        local->handle_publish_refused(response.request_response());
      break;
    default:
      data_tracks_logger().debug("data-track response without a use here: {}",
                                 static_cast<int>(response.message_case()));
      break;
  }
}

void DataTrackInputs::publications(const rtc_engine::DataTrackHooks::Publications& records) {
  std::shared_ptr<RemoteDataTrackManager> remote;
  {
    std::lock_guard l(mutex_);
    remote = remote_;
  }
  if (!remote) return;
  auto update = data_track_publications_from(records);
  if (update) remote->handle_publication_update(std::move(*update));
}

std::expected<DataTrackPublications, std::string> data_track_publications_from(
    const rtc_engine::DataTrackHooks::Publications& records) {
  DataTrackPublications out;
  for (const auto& [identity, tracks] : records) {
    // Creates the entry even when the participant lists no tracks. That empty list is what tells
    // handle_publication_update that the participant's last track is gone.
    auto& converted = out[identity];
    for (const auto& t : tracks) {
      // Checked before the cast below, which would turn 65537 into 1.
      if (t.pub_handle() == 0 || t.pub_handle() > 65535)
        return std::unexpected(fmt::format("data-track publication handle {} out of range", t.pub_handle()));
      if (t.sid().empty()) return std::unexpected(std::string("data-track publication without a sid"));
      converted.push_back({static_cast<std::uint16_t>(t.pub_handle()), t.sid(), t.name()});
    }
  }
  return out;
}

// Each hook holds a shared pointer, so the inputs live at least as long as any copy of the hooks.
rtc_engine::DataTrackHooks data_track_hooks(std::shared_ptr<DataTrackInputs> inputs) {
  rtc_engine::DataTrackHooks hooks;
  hooks.packet = [inputs](ByteView packet) { inputs->packet(packet); };
  hooks.response = [inputs](const rarizur::SignalResponse& response) { inputs->response(response); };
  hooks.publications = [inputs](const rtc_engine::DataTrackHooks::Publications& records) {
    inputs->publications(records);
  };
  return hooks;
}

namespace {

// Hands the packets the sessions queued to the remote manager until the close signal.
boost::asio::awaitable<void> data_track_packet_task(rt::QueueReceiver<Bytes> packets, rt::WatchReceiver<bool> close,
                                                    std::shared_ptr<DataTrackInputs> inputs) {
  bool ended = false;
  while (auto packet = co_await detail::next_or_close(packets, close, ended)) inputs->deliver_packet(*packet);
}

}  // namespace

RoomDataTracks start_room_data_tracks(const Room& room, const std::shared_ptr<E2eeManager>& e2ee,
                                      std::shared_ptr<DataTrackInputs> inputs, rt::WatchReceiver<bool> close) {
  std::shared_ptr<const DataTrackEncryptionProvider> encryption;
  std::shared_ptr<const DataTrackDecryptionProvider> decryption;
  // Without an E2EE manager both providers stay null, which makes the local manager send in clear
  // and the remote one drop encrypted frames.
  if (e2ee) {
    encryption =
        data_track_encryption_provider(e2ee, std::make_shared<const std::string>(room.local_participant().identity()));
    decryption = data_track_decryption_provider(e2ee);
  }
  auto [local_tx, local_rx] = rt::make_queue<LocalDataTrackOutput>();
  auto [remote_tx, remote_rx] = rt::make_queue<RemoteDataTrackOutput>();
  RoomDataTracks out;
  out.local = std::make_shared<LocalDataTrackManager>(std::move(encryption), std::move(local_tx));
  out.remote = std::make_shared<RemoteDataTrackManager>(std::move(decryption), std::move(remote_tx));
  // Attached before the packet task is started, so packets already waiting find a manager when
  // that task begins to deliver them.
  inputs->attach(out.local, out.remote);
  // Only the first room to use these inputs gets the packet queue. For a later one the managers
  // and glue tasks still start, but no packet task does.
  if (auto packets = inputs->take_packets()) {
    out.tasks.push_back(rt::spawn(room->executor, data_track_packet_task(std::move(*packets), close, inputs),
                                  "data_track_packet_task"));
  } else {
    data_tracks_logger().error("the data-track inputs serve another room already; received frames are dropped");
  }
  out.tasks.push_back(rt::spawn(room->executor,
                                local_data_track_task(std::move(local_rx), close, out.local, room->engine),
                                "local_data_track_task"));
  // The last task to need close, so it is moved in; the tasks above were given copies.
  out.tasks.push_back(rt::spawn(
      room->executor,
      remote_data_track_task(std::move(remote_rx), std::move(close), out.remote, room->listeners, room->engine),
      "remote_data_track_task"));
  return out;
}

}  // namespace vokari::room
