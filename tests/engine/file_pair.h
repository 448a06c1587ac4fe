#pragma once
// Two call engines in one process that send each other files, without a media room: each
// engine's file chunks go through a loopback publisher, and the sealed control messages it
// queues for the room are opened with the room keys and handed to the other engine's file
// handling, in the order they were made. Everything engine-side runs on the thread that
// calls `pump`; only the send tasks run on the runtime.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "src/engine/admission.h"
#include "src/engine/people.h"
#include "src/engine/call_engine.h"
#include "src/engine/feature_entries.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "src/proto/sealed.h"
#include "tests/support/engine_inputs.h"
#include "utils/async/sync.h"

namespace vokari::testkit {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vokari-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that differ from one position to the next (a shifted chunk would not match).
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The media room's local participant, handing every packet to a queue. `allow` limits how
// many packets may be published; a publish past the limit waits until it is raised.
class LoopbackPublisher final : public engine::MediaDataPublisher {
 public:
  explicit LoopbackPublisher(rt::QueueSender<engine::DataPacketRequest> out) : out_(std::move(out)) {}

  boost::asio::awaitable<std::expected<void, room::RoomError>> publish_data(
      engine::DataPacketRequest request) override {
    calls_.fetch_add(1);
    for (;;) {
      auto notified = changed_.notified();
      const long limit = limit_.load();
      if (limit < 0 || published_.load() < limit) break;
      co_await rt::wait(notified);
    }
    published_.fetch_add(1);
    out_.send(std::move(request));
    co_return std::expected<void, room::RoomError>();
  }

  std::uint64_t reliable_unsent() const override {
    looks_.fetch_add(1);
    return unsent_.load();
  }
  // What the room reports still to leave it, and how often it was asked.
  void set_unsent(std::uint64_t bytes) { unsent_.store(bytes); }
  long unsent_looks() const { return looks_.load(); }

  // At most `limit` packets in all; -1: no limit.
  void allow(long limit) {
    limit_.store(limit);
    changed_.notify_all();
  }
  long published() const { return published_.load(); }
  // Publishes asked for, the one waiting for the limit included.
  long calls() const { return calls_.load(); }

 private:
  rt::QueueSender<engine::DataPacketRequest> out_;
  std::atomic<long> limit_{-1};
  std::atomic<long> published_{0};
  std::atomic<long> calls_{0};
  std::atomic<std::uint64_t> unsent_{0};
  mutable std::atomic<long> looks_{0};
  rt::Notify changed_;
};

inline proto::Identity pair_identity(std::uint8_t b) {
  proto::Key32 seed{};
  seed.fill(b);
  return proto::identity_from_seed(seed);
}

// One of the two engines with its queues and its downloads folder.
struct FileSide {
  FileSide(std::uint8_t seed, rt::Clock& clock, const boost::asio::any_io_executor& executor,
           const proto::RoomKeys& keys) {
    const proto::Identity identity = pair_identity(seed);
    shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(identity.public_key()));
    engine::EngineInputs in = test_engine_inputs(identity, "wss://127.0.0.1:1/", shared, nullptr);
    engine = std::make_unique<engine::CallEngine>(std::move(in), clock);
    engine->signalling.executor = executor;
    engine->signalling.room_keys = keys;
    connect_media();
    events = std::move(*engine->event_receiver);
    engine->event_receiver.reset();
    engine->files.downloads_folder = downloads.path() / "Descargas";
  }

  // The data paths a connected media room gives the engine (a hang-up drops them).
  void connect_media() {
    auto [control_tx, control_rx] = rt::make_queue<engine::DataPacketRequest>();
    engine->data_path.outgoing = control_tx;
    control = std::move(control_rx);
    if (!publisher) {
      auto [chunk_tx, chunk_rx] = rt::make_queue<engine::DataPacketRequest>();
      publisher = std::make_shared<LoopbackPublisher>(chunk_tx);
      chunks = std::move(chunk_rx);
    }
    engine->data_path.publisher = publisher;
  }

  engine::PersonKey key() const { return engine->own_key; }
  engine::SharedCallState state() const {
    auto guard = shared->lock();
    engine::SharedCallState copy = *guard;
    return copy;
  }
  std::filesystem::path folder() const { return *engine->files.downloads_folder; }

  engine::SharedCallHandle shared;
  std::unique_ptr<engine::CallEngine> engine;
  rt::QueueReceiver<engine::DataPacketRequest> control;
  rt::QueueReceiver<engine::DataPacketRequest> chunks;
  rt::QueueReceiver<engine::CallEvent> events;
  std::shared_ptr<LoopbackPublisher> publisher;
  proto::ReplayTable replay;  // of the messages this side receives
  TempFolder downloads;
  std::vector<std::size_t> chunk_sizes;  // payloads this side published, in order
};

class FilePair {
 public:
  FilePair(rt::Clock& clock, const boost::asio::any_io_executor& executor)
      : clock_(clock), keys_(room_keys()), a(1, clock, executor, keys_), b(2, clock, executor, keys_) {
    engine::ensure_person(*a.engine, b.key());
    engine::ensure_person(*b.engine, a.key());
    a.engine->people.at(b.key()).name = "Beatriz";
    b.engine->people.at(a.key()).name = "Ana";
  }

  // Changes a chunk on its way from A to B; the default passes it on.
  std::function<void(std::vector<std::uint8_t>&)> on_chunk_to_b;
  // Control messages from B to A that this holds for stay in `held_for_a` until
  // `release_to_a`; the default passes them all on.
  std::function<bool(const proto::RoomControl&)> hold_to_a;
  std::vector<proto::RoomControl> held_for_a;
  void release_to_a() {
    for (const auto& m : held_for_a) engine::handle_file_control(*a.engine, b.key(), m);
    held_for_a.clear();
  }

  // After a hang-up of B: B is back in a call with A.
  void rejoin_b() {
    b.engine->signalling.room_keys = keys_;
    b.connect_media();
    engine::ensure_person(*b.engine, a.key());
  }

  // Hands on everything waiting, in order (events, then chunks, then control messages),
  // until nothing moves; whether anything moved.
  bool pump() {
    bool moved = false;
    for (bool again = true; again;) {
      again = false;
      again |= handle_events(a);
      again |= handle_events(b);
      again |= deliver_chunks(a, b, true);
      again |= deliver_chunks(b, a, false);
      again |= deliver_control(a, b);
      again |= deliver_control(b, a);
      moved |= again;
    }
    return moved;
  }

  // Pumps until `done` holds; false after 20 s, which only a fault takes.
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The row of `side` for transfer `id` in that direction; an empty row when there is none.
  static engine::TransferEntry row(const FileSide& side, std::uint32_t id, bool outgoing) {
    for (const auto& t : side.state().transfers) {
      if (t.transfer_id == id && t.outgoing == outgoing) return t;
    }
    return {};
  }

  // A sends `path`; B answers; returns the transfer id.
  std::uint32_t offer(const std::filesystem::path& path) {
    const std::uint32_t id = a.engine->files.next_transfer_id;
    engine::handle_file_command(*a.engine, engine::command::SendFile{.path = path});
    pump();
    return id;
  }
  void answer(std::uint32_t id, bool accept) {
    engine::handle_file_command(
        *b.engine, engine::command::AnswerFileOffer{.person = a.key(), .transfer_id = id, .accept = accept});
  }
  // The state text B's incoming row ends with, once it is no longer "Recibiendo".
  std::string received_state(std::uint32_t id) {
    std::string text;
    pump_until([&] {
      text = row(b, id, false).state;
      return !text.empty() && text != engine::kTransferReceiving;
    });
    return text;
  }

 private:
  static proto::RoomKeys room_keys() {
    proto::RoomSecret secret{};
    secret.fill(9);
    return proto::derive_room_keys(secret);
  }

  bool handle_events(FileSide& side) {
    bool moved = false;
    while (auto event = side.events.try_take()) {
      if (!*event) break;
      engine::handle_file_event(*side.engine, **event);
      moved = true;
    }
    return moved;
  }

  bool deliver_chunks(FileSide& from, FileSide& to, bool a_to_b) {
    bool moved = false;
    for (;;) {
      auto packet = from.chunks.try_take();
      if (!packet || !*packet) break;
      auto& request = **packet;
      from.chunk_sizes.push_back(request.payload.size());
      if (a_to_b && on_chunk_to_b) on_chunk_to_b(request.payload);
      if (request.topic == "f" && request.destinations == std::vector<std::string>{engine::identity_of(to.key())}) {
        engine::receive_file_chunk(*to.engine, from.key(), request.payload);
      }
      moved = true;
    }
    return moved;
  }

  bool deliver_control(FileSide& from, FileSide& to) {
    bool moved = false;
    while (auto packet = from.control.try_take()) {
      if (!*packet) break;
      moved = true;
      const auto& request = **packet;
      if (!request.destinations.empty() &&
          request.destinations != std::vector<std::string>{engine::identity_of(to.key())}) {
        continue;
      }
      auto opened = proto::open_sealed(keys_, to.key(), static_cast<std::uint64_t>(clock_.unix_seconds()), to.replay,
                                       request.payload);
      if (!opened) continue;
      if (const auto* control = std::get_if<proto::Control>(&opened->payload)) {
        if (&to == &a && hold_to_a && hold_to_a(control->control)) {
          held_for_a.push_back(control->control);
        } else {
          engine::handle_file_control(*to.engine, opened->sender, control->control);
        }
      }
    }
    return moved;
  }

  rt::Clock& clock_;
  proto::RoomKeys keys_;

 public:
  FileSide a;
  FileSide b;
};

}  // namespace vokari::testkit
