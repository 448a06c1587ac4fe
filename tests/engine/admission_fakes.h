/*
 * Drives the admission handlers directly and synchronously, so a test can check state as soon as a
 * call returns. Commands and server events go in through one helper each, which hands the handlers
 * a record and a fresh set of links to the fixture's own members. What the handlers ask for lands
 * in the ground's public fields, and the people map there is the same one admission reads and
 * fills in. A room has to be opened by command before a message can be relayed, since sealing
 * needs the room keys that opening leaves behind.
 */
#pragma once
// Admission without the engine: its record, the window's record, a manual clock, and a
// ground that records what admission asks of the signalling connection, the media room,
// the people and the microphone. The test seals the relayed messages itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/admission.h"
#include "src/proto/sealed.h"
#include "tests/engine/recording_links.h"
#include "utils/async/clock.h"

namespace vokari::testkit {

using namespace engine;

// Every byte of the seed is `b`, so a small number stands for one person throughout a test: 1 is
// the local user here.
inline proto::Identity seeded_identity(std::uint8_t b) {
  proto::Key32 seed{};
  seed.fill(b);
  return proto::identity_from_seed(seed);
}

// Keeps what admission hands down; the people of the call as plain records.
class RecordingGround final : public CallGround, public NoticeTeller {
 public:
  void connect_signalling() override {
    ++connects;
    connected = true;
  }
  void send_to_server(signal::ClientMessage message) override {
    // Messages sent while disconnected are dropped, so they never show up in `admits`.
    if (connected) to_server.push_back(std::move(message));
  }
  void release_signalling() override { connected = false; }
  // Only the delay is noted; nothing reconnects by itself when the clock advances.
  void retry_signalling(rt::Duration delay) override { retries.push_back(delay); }
  bool signalling_connected() override { return connected; }
  void join_media_room(MediaCredentials credentials) override { media_joins.push_back(std::move(credentials.url)); }
  void retry_media_join() override { ++media_retries; }
  // Joining does not fill this set; a test inserts the keys it wants held.
  bool media_room_holds(const PersonKey& key) override { return in_media_room.contains(key); }
  void leave_media_room() override { ++media_leaves; }
  // Adding someone already present keeps their existing record.
  void add_person(const PersonKey& key) override { people.try_emplace(key); }
  void remove_person(const PersonKey& key) override {
    people.erase(key);
    removed.push_back(key);
  }
  void apply_microphone(bool open) override { microphone.push_back(open); }
  void tell(const EngineNotice& notice) override { told.push_back(notice.index()); }

  // The Admit messages sent since the last call: (connection, person).
  std::vector<std::pair<std::uint32_t, PersonKey>> admits() {
    std::vector<std::pair<std::uint32_t, PersonKey>> out;
    // Takes the whole log, so messages of other kinds are discarded too; read `to_server` first if
    // they matter.
    for (const auto& m : std::exchange(to_server, {})) {
      if (const auto* a = std::get_if<signal::Admit>(&m)) out.emplace_back(a->peer, a->key);
    }
    return out;
  }

  bool connected = false;
  int connects = 0;
  std::vector<signal::ClientMessage> to_server;
  std::vector<rt::Duration> retries;
  std::vector<std::string> media_joins;
  int media_retries = 0;
  int media_leaves = 0;
  std::set<PersonKey> in_media_room;
  std::map<PersonKey, PersonRecord> people;
  std::vector<PersonKey> removed;
  std::vector<bool> microphone;
  std::vector<std::size_t> told;
};

class AdmissionFakes {
 public:
  AdmissionLinks links() {
    return {.clock = clock,
            .shared = *shared,
            .identity = identity,
            .own_key = own_key,
            .server_address = server_address,
            .second_link_host = second_link_host,
            .room_keys = room_keys,
            .seal_counter = seal_counter,
            .people = ground.people,
            .ground = ground,
            .notices = ground,
            .remote_control = remote};
  }

  // A failed assertion here ends only this helper, not the calling test.
  void command(const CallCommand& c) { ASSERT_TRUE(handle_admission_command(record, links(), c)); }
  void server(signal::ServerMessage m) { ASSERT_TRUE(handle_signalling_event(record, links(), Server{std::move(m)})); }

  // `payload` sealed by `who` to everyone, relayed by connection `from`.
  void relay(const proto::Identity& who, std::uint32_t from, proto::RoomPayload payload) {
    ASSERT_TRUE(room_keys);
    const auto now = static_cast<std::uint64_t>(clock.unix_seconds());
    // The counter follows the person, not the connection: a first message carries 1, the next 2,
    // even if it is relayed by another connection.
    auto sealed = proto::seal_message(*room_keys, who, PersonKey{}, ++counters[who.public_key()], now, payload);
    ASSERT_TRUE(sealed);
    server(signal::Relayed{.from = from, .data = std::move(*sealed)});
  }

  bool knocks(const PersonKey& key) {
    auto state = shared->lock();
    return std::any_of(state->knocking.begin(), state->knocking.end(),
                       [&](const KnockEntry& k) { return k.key == key; });
  }

  rt::ManualClock clock;
  // Declaration order matters from here: `own_key` is derived from `identity`, and `shared` from
  // `own_key`.
  proto::Identity identity = seeded_identity(1);
  PersonKey own_key = identity.public_key();
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(own_key));
  std::string server_address = "wss://senal.example:443/";
  std::string second_link_host = "enlace.example";
  std::optional<proto::RoomKeys> room_keys;
  MessageCounter seal_counter{clock};
  RecordingGround ground;
  RemoteControlRecord remote;
  AdmissionRecord record;
  std::map<PersonKey, std::uint64_t> counters;
};

}  // namespace vokari::testkit
