#include "src/engine/admission.h"

#include <algorithm>

#include "src/engine/engine_notice.h"
#include "src/engine/microphone.h"
#include "src/engine/retry_timers.h"
#include "src/engine/room_session.h"
#include "src/engine/signal_address.h"
#include "src/engine/signalling_link.h"
#include "src/proto/names.h"
#include "utils/async/clock.h"
#include "utils/log.h"
#include "utils/overload.h"
#include "utils/secure_random.h"

namespace vokari::engine {

namespace {

const PersonKey kEveryone{};

// Seals `payload` to `recipient` (zeros: everyone) and relays it to peer `to` (absent:
// everyone else in the room). Without room keys, or when sealing fails, nothing is sent.
void seal_and_send(CallEngine& engine, const proto::RoomPayload& payload, const PersonKey& recipient = kEveryone,
                   std::optional<std::uint32_t> to = std::nullopt) {
  auto& keys = engine.signalling.room_keys;
  if (!keys) return;
  const std::uint64_t counter = engine.seal_counter.next();
  auto sealed =
      proto::seal_message(*keys, engine.identity, recipient, counter, unix_now_seconds(engine.clock), payload);
  if (!sealed) return;
  send_client_message(engine, signal::Relay{.to = to, .data = std::move(*sealed)});
}

// The hosts of invitation links: the signalling server's host (with its port when not
// 443) and the second link host.
proto::LinkHosts link_hosts(const CallEngine& engine) {
  proto::LinkHosts hosts;
  if (auto address = parse_wss_address(engine.server_address)) hosts.signalling_host = address->host_header;
  hosts.second_host = engine.second_link_host;
  return hosts;
}

CallPhase read_phase(CallEngine& engine) { return engine.shared->lock()->phase; }

// Read before the microphone is started or stopped, so that the record's lock is not held
// across starting a thread.
bool read_mic_open(CallEngine& engine) { return engine.shared->lock()->mic_open; }

// A room is wanted from entering it until hanging up, a refusal or a failure.
bool room_wanted(CallEngine& engine) {
  if (!engine.room) return false;
  const CallPhase phase = read_phase(engine);
  return phase != CallPhase::Failed && phase != CallPhase::Rejected && phase != CallPhase::Idle;
}

std::vector<proto::RosterEntry>::iterator find_in_roster(CallEngine& engine, const PersonKey& key) {
  auto& roster = engine.signalling.roster;
  return std::find_if(roster.begin(), roster.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
}

bool in_roster(CallEngine& engine, const PersonKey& key) {
  return find_in_roster(engine, key) != engine.signalling.roster.end();
}

void erase_from_roster(CallEngine& engine, const PersonKey& key) {
  std::erase_if(engine.signalling.roster, [&](const proto::RosterEntry& e) { return e.key == key; });
}

// The greeting names this connection's peer number, so that only this connection can
// knock with it.
void send_hello(CallEngine& engine) {
  seal_and_send(engine, proto::Hello{.name = engine.display_name, .peer = engine.my_peer});
}

// A person left the call (their Leave, or their connection ended): remembered for the
// rejoin window when they had been admitted, then forgotten.
void person_left(CallEngine& engine, const PersonKey& key) {
  if (in_roster(engine, key)) engine.signalling.recently_left[key] = engine.clock.now();
  erase_from_roster(engine, key);
  remove_person(engine, key);
  send_roster(engine);
}

// Removes the knocks of `key` and the knock of connection `from`: each person and each
// connection knocks once, the newest greeting replacing the older one.
void erase_knocks(SharedCallState& state, const PersonKey& key, std::uint32_t from) {
  std::erase_if(state.knocking, [&](const KnockEntry& k) { return k.key == key || k.peer == from; });
}

// False when the greeting is refused because another connection than the one it names
// relayed it (or it names none).
bool on_hello(CallEngine& engine, const PersonKey& sender, std::uint32_t from, const proto::Hello& hello) {
  auto& s = engine.signalling;
  if (!engine.host || sender == engine.own_key) return true;
  if (hello.peer != from) {
    if (hello.peer) {
      log::logger("admision").warn("saludo de la conexión {} reenviado por la {}: rechazado", *hello.peer, from);
    } else {
      log::logger("admision").warn("saludo sin conexión de la {} (cliente antiguo): rechazado", from);
    }
    return false;
  }
  const std::string cleaned = proto::clean_display_name(hello.name);

  if (auto entry = find_in_roster(engine, sender); entry != s.roster.end()) {
    // Someone admitted before, on a new connection.
    s.peers[from] = sender;
    entry->peer = from;
    if (auto person = engine.people.find(sender); person != engine.people.end()) person->second.peer = from;
    send_roster(engine);
    send_client_message(engine, signal::Admit{.peer = from, .key = sender});
    return true;
  }

  if (auto left = s.recently_left.find(sender);
      left != s.recently_left.end() && engine.clock.now() - left->second < kRejoinWindow) {
    s.recently_left.erase(left);
    s.peers[from] = sender;
    {
      auto state = engine.shared->lock();
      erase_knocks(*state, sender, from);
      state->knocking.push_back({.key = sender, .peer = from, .name = cleaned});
    }
    admit_peer(engine, sender);
    return true;
  }

  auto state = engine.shared->lock();
  erase_knocks(*state, sender, from);
  (void)add_knock(*state, {.key = sender, .peer = from, .name = cleaned});
  return true;
}

// False when the message was refused for who relayed it.
bool on_room_message(CallEngine& engine, const proto::OpenedMessage& opened, std::uint32_t from) {
  const PersonKey& sender = opened.sender;
  const bool from_host = engine.room && sender == engine.room->inviter;
  bool taken = true;
  std::visit(Overload{
                 [&](const proto::Hello& m) { taken = on_hello(engine, sender, from, m); },
                 [&](const proto::Roster& m) {
                   if (!from_host) return;
                   const bool lists_me = std::any_of(m.entries.begin(), m.entries.end(),
                                                     [&](const auto& e) { return e.key == engine.own_key; });
                   if (!lists_me) return;
                   engine.shared->lock()->phase = CallPhase::InCall;
                   engine.signalling.roster = m.entries;
                   apply_roster(engine, m.entries);
                 },
                 [&](const proto::Reject&) {
                   if (!from_host) return;
                   engine.shared->lock()->phase = CallPhase::Rejected;
                   release_signalling(engine);
                 },
                 [&](const proto::Leave&) {
                   if (engine.host && sender != engine.own_key) person_left(engine, sender);
                 },
                 [&](const proto::HelloRequest&) {
                   if (from_host && !engine.host) send_hello(engine);
                 },
                 // In-call control arrives through the media room.
                 [&](const auto&) {},
             },
             opened.payload);
  return taken;
}

void on_welcome(CallEngine& engine, const signal::Welcome& welcome) {
  auto& s = engine.signalling;
  engine.my_peer = welcome.you;
  engine.signalling_attempts = 0;
  if (engine.host) {
    engine.shared->lock()->phase = CallPhase::InCall;
    erase_from_roster(engine, engine.own_key);
    s.roster.push_back({.key = engine.own_key, .peer = engine.my_peer, .name = engine.display_name});
    // Back on the server during a call: tell everyone who is in.
    if (s.roster.size() > 1) send_roster(engine);
    if (!welcome.peers.empty()) seal_and_send(engine, proto::HelloRequest{});
  } else {
    {
      auto state = engine.shared->lock();
      if (state->phase != CallPhase::InCall) state->phase = CallPhase::WaitingAdmission;
    }
    send_hello(engine);
  }
}

void on_peer_left(CallEngine& engine, std::uint32_t peer) {
  auto& s = engine.signalling;
  std::erase_if(engine.shared->lock()->knocking, [&](const KnockEntry& k) { return k.peer == peer; });
  if (!engine.host) return;
  auto known = s.peers.find(peer);
  if (known == s.peers.end()) return;
  const PersonKey key = known->second;
  s.peers.erase(known);
  // Still in the call through the media room.
  if (media_room_holds(engine, key)) return;
  person_left(engine, key);
}

void on_server(CallEngine& engine, const signal::ServerMessage& message) {
  auto& s = engine.signalling;
  std::visit(Overload{
                 [&](const signal::Welcome& m) { on_welcome(engine, m); },
                 [&](const signal::PeerLeft& m) { on_peer_left(engine, m.peer); },
                 [&](const signal::Relayed& m) {
                   if (!s.room_keys) return;
                   // A message refused for who relayed it must not spend its counter:
                   // the sender's own copy may still be on its way.
                   proto::ReplayTable before = s.relay_replay;
                   auto opened = proto::open_sealed(*s.room_keys, engine.own_key, unix_now_seconds(engine.clock),
                                                    s.relay_replay, m.data);
                   if (opened && !on_room_message(engine, *opened, m.from)) s.relay_replay = std::move(before);
                 },
                 [&](const signal::Error& m) {
                   if (read_phase(engine) == CallPhase::InCall) return;
                   fail_call(engine, signal::server_error_text(m.code));
                   release_signalling(engine);
                 },
                 [&](const signal::MediaRoom& m) {
                   s.media_credentials = MediaCredentials{.url = m.url, .token = m.token};
                   start_media_join(engine);
                 },
                 // PeerJoined, IceUpdate, Pong.
                 [&](const auto&) {},
             },
             message);
}

void on_signal_closed(CallEngine& engine) {
  if (!room_wanted(engine)) return;
  const std::uint32_t attempts = ++engine.signalling_attempts;
  if (read_phase(engine) == CallPhase::InCall || attempts < kConnectAttemptsBeforeFailing) {
    start_signal_retry(engine, retry_delay(attempts));
    release_signalling(engine);
  } else {
    fail_call(engine, kCannotConnectText);
    release_signalling(engine);
  }
}

}  // namespace

void fail_call(CallEngine& engine, std::string_view text) {
  log::logger("motor").warn("la llamada falló: {}", text);
  auto state = engine.shared->lock();
  state->phase = CallPhase::Failed;
  state->failure_text = std::string(text);
}

void enter_room(CallEngine& engine, const proto::RoomSecret& secret, const PersonKey& inviter, std::string_view name,
                bool host) {
  auto& s = engine.signalling;
  engine.display_name = proto::clean_display_name(name);
  s.wipe_room_keys();
  s.room_keys = proto::derive_room_keys(secret);
  engine.host = host;
  s.relay_replay = {};
  std::string invite_link = host ? proto::build_invite_link(secret, inviter, link_hosts(engine).signalling_host) : "";
  {
    auto state = engine.shared->lock();
    state->phase = CallPhase::Connecting;
    state->failure_text.clear();
    state->invite_link = std::move(invite_link);
    state->is_host = host;
    state->own_name = engine.display_name;
  }
  engine.room.reset();
  engine.room.emplace(secret, inviter);
  engine.signalling_attempts = 0;
  if (host) {
    if (auto saved = s.saved_rosters.find(s.room_keys->room_id); saved != s.saved_rosters.end()) {
      s.roster = saved->second;
      for (const auto& e : s.roster) s.peers[e.peer] = e.key;
    }
  }
  connect_signalling(engine);
  apply_mic_state(engine, read_mic_open(engine));
}

std::optional<std::pair<std::uint32_t, std::string>> take_knock(CallEngine& engine, const PersonKey& key) {
  auto state = engine.shared->lock();
  auto it =
      std::find_if(state->knocking.begin(), state->knocking.end(), [&](const KnockEntry& k) { return k.key == key; });
  if (it == state->knocking.end()) return std::nullopt;
  auto taken = std::make_pair(it->peer, std::move(it->name));
  state->knocking.erase(it);
  return taken;
}

void admit_peer(CallEngine& engine, const PersonKey& key) {
  if (!engine.host) return;
  auto knock = take_knock(engine, key);
  if (!knock) return;
  auto& [peer, name] = *knock;
  engine.signalling.peers[peer] = key;
  erase_from_roster(engine, key);
  engine.signalling.roster.push_back({.key = key, .peer = peer, .name = name});
  send_roster(engine);
  send_client_message(engine, signal::Admit{.peer = peer, .key = key});
}

void send_roster(CallEngine& engine) {
  if (engine.signalling.room_keys) seal_and_send(engine, proto::Roster{.entries = engine.signalling.roster});
  apply_roster(engine, std::vector<proto::RosterEntry>(engine.signalling.roster));
}

void apply_roster(CallEngine& engine, const std::vector<proto::RosterEntry>& entries) {
  auto listed = [&](const PersonKey& key) {
    return std::any_of(entries.begin(), entries.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
  };
  std::vector<PersonKey> gone;
  for (const auto& [key, record] : engine.people) {
    if (!listed(key)) gone.push_back(key);
  }
  for (const auto& key : gone) remove_person(engine, key);

  for (const auto& e : entries) {
    if (e.key == engine.own_key) continue;
    engine.signalling.peers[e.peer] = e.key;
    ensure_person(engine, e.key);
    auto& record = engine.people.at(e.key);
    record.peer = e.peer;
    record.name = proto::clean_display_name(e.name);
  }

  {
    auto state = engine.shared->lock();
    std::vector<ParticipantRow> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.key == engine.own_key) continue;
      std::string name = proto::clean_display_name(e.name);
      auto before = std::find_if(state->participants.begin(), state->participants.end(),
                                 [&](const ParticipantRow& r) { return r.key == e.key; });
      ParticipantRow row;
      if (before != state->participants.end()) {
        row = *before;
      } else {
        add_ui_event(*state, ui_event::Joined{.name = name});
        row.key = e.key;
      }
      row.name = std::move(name);
      rows.push_back(std::move(row));
    }
    state->participants = std::move(rows);
  }
  tell(engine, notice::RosterApplied{});
}

void forget_departed_person(CallEngine& engine, const PersonKey& key) {
  const auto& peers = engine.signalling.peers;
  const bool still_signalled = std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.second == key; });
  if (!engine.host || still_signalled) return;
  erase_from_roster(engine, key);
  remove_person(engine, key);
  send_roster(engine);
}

void hang_up(CallEngine& engine) {
  auto& s = engine.signalling;
  seal_and_send(engine, proto::Leave{});
  if (engine.host && s.room_keys) {
    std::vector<proto::RosterEntry> others;
    for (const auto& e : s.roster) {
      if (e.key != engine.own_key) others.push_back(e);
    }
    if (!others.empty()) s.saved_rosters[s.room_keys->room_id] = std::move(others);
  }
  release_signalling(engine);
  // A share ends with the call, its flag and remote control included.
  tell(engine, notice::LeavingCall{});
  engine.remote_control.gate = proto::RemoteControlGate{};
  reset_room_state(engine);

  std::vector<PersonKey> everyone;
  for (const auto& [key, record] : engine.people) everyone.push_back(key);
  for (const auto& key : everyone) remove_person(engine, key);

  engine.room.reset();
  s.wipe_room_keys();
  s.roster.clear();
  s.peers.clear();
  s.media_credentials.reset();
  {
    auto state = engine.shared->lock();
    *state = after_hang_up(std::move(*state));
  }
  tell(engine, notice::CallEnded{});
  // Without a room the microphone stops (unless its preview is wanted).
  apply_mic_state(engine, read_mic_open(engine));
}

bool handle_admission_command(CallEngine& engine, const CallCommand& command) {
  using namespace command;
  return std::visit(Overload{
                        [&](const OpenRoom& c) {
                          proto::RoomSecret secret{};
                          random_bytes(secret);
                          enter_room(engine, secret, engine.own_key, c.name, true);
                          proto::zeroize_key(secret);
                          return true;
                        },
                        [&](const JoinLink& c) {
                          auto link = proto::parse_invite_link(c.link, link_hosts(engine));
                          if (!link) {
                            fail_call(engine, kBadLinkText);
                            return true;
                          }
                          enter_room(engine, link->secret, link->inviter, c.name, link->inviter == engine.own_key);
                          proto::zeroize_key(link->secret);
                          return true;
                        },
                        [&](const HangUp&) {
                          hang_up(engine);
                          return true;
                        },
                        [&](const AdmitPerson& c) {
                          admit_peer(engine, c.person);
                          return true;
                        },
                        [&](const RejectPerson& c) {
                          auto knock = take_knock(engine, c.person);
                          if (knock && engine.signalling.room_keys) {
                            seal_and_send(engine, proto::Reject{}, c.person, knock->first);
                          }
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    command);
}

bool handle_signalling_event(CallEngine& engine, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const Server& e) {
                          // What an earlier connection left in the queue after a hang-up
                          // finds no room.
                          if (engine.room) on_server(engine, e.message);
                          return true;
                        },
                        [&](const SignalClosed&) {
                          on_signal_closed(engine);
                          return true;
                        },
                        [&](const ReconnectSignal&) {
                          if (!engine.signalling.sender && room_wanted(engine)) connect_signalling(engine);
                          // A media join that gave up is tried again while the call goes on.
                          if (room_wanted(engine)) retry_media_join(engine);
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    event);
}

}  // namespace vokari::engine
