#pragma once
// Data tracks: published streams of application frames on the "_data_track" channel.
//
// Packet layout (every packet of a frame; integers big-endian):
//   version u8 (1) | flags u8 (bit 0: encrypted) | handle u16 | frame sequence u32 |
//   fragment index u16 | fragment count u16 | [key index u8 | IV 12 bytes, when encrypted] |
//   payload
// A frame is split into as many packets as the channel's message size needs. The handle
// is the publisher's 16-bit publication handle on the way to the server and the
// subscriber's handle on the way from it (the server rewrites it when it relays).
//
// The local manager publishes and unpublishes tracks and packetises (and, when the room
// encrypts data, encrypts) their frames; the remote manager learns the subscriber handles
// from the server, reassembles and decrypts frames and hands them to each track's reader.
// Both report through an output queue that the room's two glue tasks carry to the engine
// and to the room's listeners.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "room/e2ee/data_track_encryption.h"
#include "room/engine_link.h"
#include "room/events.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/session.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"
#include "utils/bytes.h"

namespace vokari::room {

class Room;

inline constexpr std::size_t kDataTrackHeaderSize = 12;
inline constexpr std::size_t kDataTrackEncryptionSize = 1 + media::kIvLength;
// Bounds on what a peer can make the receiver hold for one frame.
inline constexpr std::size_t kMaxDataTrackFrameBytes = 4 * 1024 * 1024;
inline constexpr std::uint16_t kMaxDataTrackFragments = 1024;

struct DataTrackEncryption {
  std::uint8_t key_index = 0;
  std::array<std::uint8_t, media::kIvLength> iv{};
  bool operator==(const DataTrackEncryption&) const = default;
};

struct DataTrackPacket {
  std::uint16_t handle = 0;
  std::uint32_t sequence = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  std::optional<DataTrackEncryption> encryption;
  Bytes payload;
};

// The packets of one frame, each at most `max_packet_size` bytes; an error when the frame
// needs more than kMaxDataTrackFragments packets or the size leaves no room for payload.
std::expected<std::vector<Bytes>, std::string> encode_data_track_frame(
    std::uint16_t handle, std::uint32_t sequence, ByteView payload,
    const std::optional<DataTrackEncryption>& encryption, std::size_t max_packet_size);
std::expected<DataTrackPacket, std::string> parse_data_track_packet(ByteView packet);

// ---- local --------------------------------------------------------------------------------

namespace local_data_track {
struct Frame {
  std::vector<Bytes> packets;
};
struct PublishRequest {
  rarizur::PublishDataTrackRequest request;
};
struct UnpublishRequest {
  std::uint16_t handle = 0;
};
}  // namespace local_data_track
using LocalDataTrackOutput =
    std::variant<local_data_track::Frame, local_data_track::PublishRequest, local_data_track::UnpublishRequest>;

class LocalDataTrackManager {
 public:
  // Without an encryption provider frames go out in clear.
  LocalDataTrackManager(std::shared_ptr<const DataTrackEncryptionProvider> encryption,
                        rt::QueueSender<LocalDataTrackOutput> outputs, std::size_t max_packet_size = 16 * 1024);

  // A new track under a free handle (1 to 65535); its publish request goes out.
  std::expected<std::uint16_t, std::string> publish(std::string name);
  std::expected<void, std::string> unpublish(std::uint16_t handle);
  // One frame of a published track: encrypted when the room encrypts data, split, queued.
  std::expected<void, std::string> push_frame(std::uint16_t handle, ByteView frame);
  // The server's record of a published track (its sid).
  void handle_publish_response(const rarizur::DataTrackInfo& info);
  // The server refused the track published under `handle`: it is no longer published
  // (its frames are refused) and the refusal is logged as a warning.
  void handle_publish_refused(const rarizur::RequestResponse& verdict);
  // The tracks published now, for the sync state after a resume.
  std::vector<rarizur::DataTrackInfo> published() const;
  // The same as the sync state lists them.
  std::vector<rarizur::PublishDataTrackResponse> published_for_sync_state() const;
  void shutdown();

 private:
  struct Track {
    rarizur::DataTrackInfo info;
    std::uint32_t next_sequence = 0;
  };
  const std::shared_ptr<const DataTrackEncryptionProvider> encryption_;
  const std::size_t max_packet_size_;
  mutable std::mutex mutex_;
  rt::QueueSender<LocalDataTrackOutput> outputs_;
  std::map<std::uint16_t, Track> tracks_;
  std::uint16_t last_handle_ = 0;
};

// ---- remote -------------------------------------------------------------------------------

struct RemoteDataTrackInfo {
  std::uint16_t sub_handle = 0;
  std::string track_sid;
  std::string publisher_identity;
  std::string publisher_sid;
};
const RemoteDataTrackInfo& data_track_info(const RemoteDataTrackHandle& track);
// The next whole frame of the track; none once the track is gone.
// Aborted: no frame is taken.
boost::asio::awaitable<std::optional<Bytes>> next_data_track_frame(RemoteDataTrackHandle track);
// A frame when one is waiting now.
std::optional<Bytes> try_next_data_track_frame(const RemoteDataTrackHandle& track);

// A data track a remote participant's record announces.
struct RemoteDataTrackPublication {
  std::uint16_t pub_handle = 0;
  std::string sid;
  std::string name;
  bool operator==(const RemoteDataTrackPublication&) const = default;
};
using DataTrackPublications = std::map<std::string, std::vector<RemoteDataTrackPublication>>;
// The data-track records of one participant update, by participant identity; an error when
// any record is not a data track's (a publication handle of 0 or beyond 16 bits, no sid).
std::expected<DataTrackPublications, std::string> data_track_publications_from(
    const rtc_engine::DataTrackHooks::Publications& records);

namespace remote_data_track {
// A track the server now relays to us.
struct TrackAvailable {
  RemoteDataTrackHandle track;
};
// The sid of a track the server no longer relays.
struct TrackGone {
  std::string track_sid;
};
struct ServerRequest {
  rarizur::SignalRequest request;
};
}  // namespace remote_data_track
using RemoteDataTrackOutput =
    std::variant<remote_data_track::TrackAvailable, remote_data_track::TrackGone, remote_data_track::ServerRequest>;

class RemoteDataTrackManager {
 public:
  // With a decryption provider (the room encrypts data) frames that arrive in clear are
  // dropped; without one, encrypted frames are.
  RemoteDataTrackManager(std::shared_ptr<const DataTrackDecryptionProvider> decryption,
                         rt::QueueSender<RemoteDataTrackOutput> outputs);

  void set_subscribed(const std::string& track_sid, bool subscribed);
  void handle_subscriber_handles(const rarizur::DataTrackSubscriberHandles& handles);
  // What one participant update announces: the data tracks each participant it names
  // publishes now (participants it does not name keep theirs). A track relayed to us whose
  // publisher no longer lists it ends (TrackGone), and its reader with it.
  void handle_publication_update(DataTrackPublications update);
  // The data tracks every remote participant announces.
  DataTrackPublications publications() const;
  void handle_packet(ByteView packet);
  void shutdown();

 private:
  struct Track;
  const std::shared_ptr<const DataTrackDecryptionProvider> decryption_;
  mutable std::mutex mutex_;
  rt::QueueSender<RemoteDataTrackOutput> outputs_;
  std::map<std::uint16_t, std::shared_ptr<Track>> tracks_;
  DataTrackPublications publications_;
};

// ---- the room's glue tasks ------------------------------------------------------------------

// Carries the local manager's outputs to the engine until the close signal; then shuts the
// manager down.
// Aborted: the manager is not shut down; outputs not carried yet stay in the queue.
boost::asio::awaitable<void> local_data_track_task(rt::QueueReceiver<LocalDataTrackOutput> outputs,
                                                   rt::WatchReceiver<bool> close,
                                                   std::shared_ptr<LocalDataTrackManager> manager,
                                                   std::shared_ptr<EngineLink> engine);
// Carries the remote manager's outputs to the listeners (DataTrackHandleEvent,
// DataTrackTextEvent) and the server until the close signal; then shuts it down.
// Aborted: as local_data_track_task.
boost::asio::awaitable<void> remote_data_track_task(rt::QueueReceiver<RemoteDataTrackOutput> outputs,
                                                    rt::WatchReceiver<bool> close,
                                                    std::shared_ptr<RemoteDataTrackManager> manager,
                                                    std::shared_ptr<RoomListeners> listeners,
                                                    std::shared_ptr<EngineLink> engine);

// ---- a room's data tracks -----------------------------------------------------------------

// Where the engine's sessions hand a room's data-track traffic. It is made before the room
// connects (its hooks go into the session environment, so every session of the room's
// engine uses them) and attached to the room's managers once they exist; traffic before
// that, or after the managers were detached, is dropped.
class DataTrackInputs {
 public:
  // Packets waiting for the room's packet task at most; more are dropped.
  static constexpr std::size_t kMaxWaitingPackets = 4096;

  DataTrackInputs();

  void attach(std::shared_ptr<LocalDataTrackManager> local, std::shared_ptr<RemoteDataTrackManager> remote);
  void detach();

  // A packet received on a "_data_track" channel. Called on the media library's thread, it
  // only queues a copy: the remote manager (which may wait for the encryption manager's
  // lock) reads it on the room's packet task.
  void packet(ByteView packet);
  // The queued packets, taken once by the room's packet task.
  std::optional<rt::QueueReceiver<Bytes>> take_packets();
  // One queued packet handed on (by the packet task) to the remote manager, if attached.
  void deliver_packet(ByteView packet);
  // A data-track response of the server: publish answers go to the local manager,
  // subscriber handles to the remote one.
  void response(const rarizur::SignalResponse& response);
  // A participant update's data-track records go to the remote manager; an update with a
  // record that does not convert is dropped whole.
  void publications(const rtc_engine::DataTrackHooks::Publications& records);

 private:
  std::mutex mutex_;
  std::shared_ptr<LocalDataTrackManager> local_;
  std::shared_ptr<RemoteDataTrackManager> remote_;
  rt::QueueSender<Bytes> packets_;
  std::optional<rt::QueueReceiver<Bytes>> packets_rx_;
  std::atomic<std::size_t> waiting_{0};
};

// The session hooks that feed `inputs`.
rtc_engine::DataTrackHooks data_track_hooks(std::shared_ptr<DataTrackInputs> inputs);

// The data tracks of one connected room: its local and remote managers (encrypting and
// decrypting through `e2ee`'s providers when the room encrypts data) attached to `inputs`,
// the two glue tasks, which run on the room's executor until `close` and then shut the
// managers down, and the task that hands received packets to the remote manager.
struct RoomDataTracks {
  std::shared_ptr<LocalDataTrackManager> local;
  std::shared_ptr<RemoteDataTrackManager> remote;
  std::vector<rt::JoinHandle<void>> tasks;
};
RoomDataTracks start_room_data_tracks(const Room& room, const std::shared_ptr<E2eeManager>& e2ee,
                                      std::shared_ptr<DataTrackInputs> inputs, rt::WatchReceiver<bool> close);

}  // namespace vokari::room
