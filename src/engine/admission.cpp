/*
 * Runs who may enter a room and who is in it, from opening or joining to hanging up. Commands and
 * signalling events come in through two visitors that report whether they took the item; sealed
 * messages from the relay are opened, checked for their sender and turned into changes of the
 * roster. The host owns the roster and sends it out whole, while guests adopt the one they
 * receive. Both go through the same step, which brings people, peer numbers and the displayed
 * participants into line. The record is private to this logic, while the shared state is locked in
 * short blocks that end before a function that locks it again.
 */
#include "src/engine/admission.h"

#include <algorithm>

#include "src/engine/engine_notice.h"
#include "src/engine/retry_timers.h"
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
void seal_and_send(const AdmissionLinks& links, const proto::RoomPayload& payload,
                   const PersonKey& recipient = kEveryone, std::optional<std::uint32_t> to = std::nullopt) {
  auto& keys = links.room_keys;
  if (!keys) return;
  // The counter is spent before sealing is tried, so a failed attempt leaves a gap and no number
  // is used twice.
  const std::uint64_t counter = links.seal_counter.next();
  auto sealed = proto::seal_message(*keys, links.identity, recipient, counter, unix_now_seconds(links.clock), payload);
  if (!sealed) return;
  links.ground.send_to_server(signal::Relay{.to = to, .data = std::move(*sealed)});
}

// The hosts of invitation links: the signalling server's host (with its port when not
// 443) and the second link host.
proto::LinkHosts link_hosts(const AdmissionLinks& links) {
  proto::LinkHosts hosts;
  // An address that does not parse leaves the signalling host unset; the second host is filled in
  // either way.
  if (auto address = parse_wss_address(links.server_address)) hosts.signalling_host = address->host_header;
  hosts.second_host = links.second_link_host;
  return hosts;
}

CallPhase read_phase(const AdmissionLinks& links) { return links.shared.read()->phase; }

// Read before the microphone is started or stopped, so that the record's lock is not held
// across starting a thread.
bool read_mic_open(const AdmissionLinks& links) { return links.shared.read()->mic_open; }

// A room is wanted from entering it until hanging up, a refusal or a failure.
bool room_wanted(AdmissionRecord& record, const AdmissionLinks& links) {
  if (!record.room) return false;
  const CallPhase phase = read_phase(links);
  // The room stays in the record after a refusal or a failure, so its presence alone is not enough
  // and the phase decides.
  return phase != CallPhase::Failed && phase != CallPhase::Rejected && phase != CallPhase::Idle;
}

std::vector<proto::RosterEntry>::iterator find_in_roster(AdmissionRecord& record, const PersonKey& key) {
  // The iterator lasts only until the roster is next changed; callers use it before they push or
  // erase.
  auto& roster = record.roster;
  return std::find_if(roster.begin(), roster.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
}

bool in_roster(AdmissionRecord& record, const PersonKey& key) {
  return find_in_roster(record, key) != record.roster.end();
}

void erase_from_roster(AdmissionRecord& record, const PersonKey& key) {
  std::erase_if(record.roster, [&](const proto::RosterEntry& e) { return e.key == key; });
}

// The greeting names this connection's peer number, so that only this connection can
// knock with it.
void send_hello(AdmissionRecord& record, const AdmissionLinks& links) {
  // Needs my_peer from the latest Welcome: the host refuses a greeting whose number is not the
  // relaying connection's.
  seal_and_send(links, proto::Hello{.name = record.display_name, .peer = record.my_peer});
}

// A person left the call (their Leave, or their connection ended): remembered for the
// rejoin window when they had been admitted, then forgotten.
void person_left(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& key) {
  // Must come before the erase, since being in the roster is what proves the person was admitted.
  // Someone who only knocked gets no rejoin window.
  if (in_roster(record, key)) record.recently_left[key] = links.clock.now();
  erase_from_roster(record, key);
  links.ground.remove_person(key);
  send_roster(record, links);
}

// Removes the knocks of `key` and the knock of connection `from`: each person and each
// connection knocks once, the newest greeting replacing the older one.
void erase_knocks(SharedCallState& state, const PersonKey& key, std::uint32_t from) {
  std::erase_if(state.knocking, [&](const KnockEntry& k) { return k.key == key || k.peer == from; });
}

// False when the greeting is refused because another connection than the one it names
// relayed it (or it names none).
bool on_hello(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& sender, std::uint32_t from,
              const proto::Hello& hello) {
  // Guests ignore greetings, and the host ignores its own; both count as taken, so the message's
  // replay entry stays.
  if (!record.host || sender == links.own_key) return true;
  // A greeting that names peer 7 but is relayed by peer 9 is refused before anything changes. The
  // false return makes on_server put the replay table back, so the same message can still be
  // accepted from peer 7.
  if (hello.peer != from) {
    if (hello.peer) {
      log::logger("admision").warn("saludo de la conexión {} reenviado por la {}: rechazado", *hello.peer, from);
    } else {
      log::logger("admision").warn("saludo sin conexión de la {} (cliente antiguo): rechazado", from);
    }
    return false;
  }
  const std::string cleaned = proto::clean_display_name(hello.name);

  // Already in the roster, so no new knock is needed. The new number goes into the peer map, the
  // roster entry and the person, then out to everyone with the roster, and the server is told to
  // admit the new connection.
  if (auto entry = find_in_roster(record, sender); entry != record.roster.end()) {
    // Someone admitted before, on a new connection.
    record.peers[from] = sender;
    entry->peer = from;
    if (auto person = links.people.find(sender); person != links.people.end()) person->second.peer = from;
    send_roster(record, links);
    links.ground.send_to_server(signal::Admit{.peer = from, .key = sender});
    return true;
  }

  if (auto left = record.recently_left.find(sender);
      left != record.recently_left.end() && links.clock.now() - left->second < kRejoinWindow) {
    // The window is used up by one return; leaving again after being admitted opens a new one.
    record.recently_left.erase(left);
    record.peers[from] = sender;
    {
      // Admission takes its peer and name from the knocking list, so a knock is placed there
      // without an event. The block ends the lock before admit_peer, which locks the same state
      // again in take_knock.
      auto state = links.shared.lock();
      erase_knocks(*state, sender, from);
      state->knocking.push_back({.key = sender, .peer = from, .name = cleaned});
    }
    admit_peer(record, links, sender);
    return true;
  }

  auto state = links.shared.lock();
  // A knock again from someone already in the list replaces their entry, unannounced.
  const std::size_t before = state->knocking.size();
  // The size from before the removal is what counts: 2 knocks going to 1 and back to 2 is a
  // replacement and stays quiet, while 2 going to 3 is announced. If add_knock adds nothing,
  // nothing is announced either.
  erase_knocks(*state, sender, from);
  (void)add_knock(*state, {.key = sender, .peer = from, .name = cleaned});
  if (state->knocking.size() > before) add_ui_event(*state, ui_event::Knock{.name = cleaned, .person = sender});
  return true;
}

// False when the message was refused for who relayed it.
bool on_room_message(AdmissionRecord& record, const AdmissionLinks& links, const proto::OpenedMessage& opened,
                     std::uint32_t from) {
  const PersonKey& sender = opened.sender;
  // The host is recognised by the key that sealed the message matching the room's inviter, not by
  // the peer number that relayed it.
  const bool from_host = record.room && sender == record.room->inviter;
  // Only a greeting can turn this false. A Roster or Reject from someone other than the host is
  // ignored but still counts as taken, so its replay entry stays.
  bool taken = true;
  std::visit(Overload{
                 [&](const proto::Hello& m) { taken = on_hello(record, links, sender, from, m); },
                 [&](const proto::Roster& m) {
                   if (!from_host) return;
                   const bool lists_me = std::any_of(m.entries.begin(), m.entries.end(),
                                                     [&](const auto& e) { return e.key == links.own_key; });
                   // A roster without this person means they are not admitted yet; it is ignored
                   // and the phase stays as it was.
                   if (!lists_me) return;
                   // The lock is a temporary that ends with this statement; apply_roster takes it
                   // again below.
                   links.shared.lock()->phase = CallPhase::InCall;
                   record.roster = m.entries;
                   apply_roster(record, links, m.entries);
                 },
                 [&](const proto::Reject&) {
                   if (!from_host) return;
                   // Set before the link is released: with the phase Rejected, room_wanted is
                   // false and a SignalClosed that follows starts no retry.
                   links.shared.lock()->phase = CallPhase::Rejected;
                   links.ground.release_signalling();
                 },
                 [&](const proto::Leave&) {
                   if (record.host && sender != links.own_key) person_left(record, links, sender);
                 },
                 [&](const proto::HelloRequest&) {
                   // A guest answers the host's request with a greeting that carries its current
                   // peer number; the host sends these requests after its own Welcome.
                   if (from_host && !record.host) send_hello(record, links);
                 },
                 // In-call control arrives through the media room.
                 [&](const auto&) {},
             },
             opened.payload);
  return taken;
}

void on_welcome(AdmissionRecord& record, const AdmissionLinks& links, const signal::Welcome& welcome) {
  // Peer numbers belong to a connection, so the new one must be stored before the greeting or the
  // roster below is sent with it.
  record.my_peer = welcome.you;
  // Reaching the server ends the series of failures; the next loss counts from 1 again.
  record.signalling_attempts = 0;
  if (record.host) {
    links.shared.lock()->phase = CallPhase::InCall;
    // Removing and adding again keeps exactly one entry for the host, with the number of this
    // connection.
    erase_from_roster(record, links.own_key);
    record.roster.push_back({.key = links.own_key, .peer = record.my_peer, .name = record.display_name});
    // Back on the server during a call: tell everyone who is in.
    if (record.roster.size() > 1) send_roster(record, links);
    // People already on the server may have greeted while the host was away, so they are asked to
    // greet again. Those in the roster are taken back without knocking; the others knock.
    if (!welcome.peers.empty()) seal_and_send(links, proto::HelloRequest{});
  } else {
    {
      auto state = links.shared.lock();
      // A guest who reconnects during a call stays InCall; only one not yet admitted goes to
      // waiting.
      if (state->phase != CallPhase::InCall) state->phase = CallPhase::WaitingAdmission;
    }
    send_hello(record, links);
  }
}

void on_peer_left(AdmissionRecord& record, const AdmissionLinks& links, std::uint32_t peer) {
  {
    auto state = links.shared.lock();
    const auto knocked = [&](const KnockEntry& k) { return k.peer == peer; };
    const auto& seen = state.seen().knocking;
    // The knock goes with its connection, because both admitting and rejecting are addressed to
    // that peer number.
    if (std::any_of(seen.begin(), seen.end(), knocked)) std::erase_if(state->knocking, knocked);
  }
  // Guests stop here: their roster changes only when the host sends a new one.
  if (!record.host) return;
  auto known = record.peers.find(peer);
  if (known == record.peers.end()) return;
  // Copied out because the erase on the next line destroys the entry that `known` points to.
  const PersonKey key = known->second;
  // The number goes even when the media room still holds the person. When they leave that too,
  // forget_departed_person finds no number left for them and completes the removal.
  record.peers.erase(known);
  // Still in the call through the media room.
  if (links.ground.media_room_holds(key)) return;
  person_left(record, links, key);
}

void on_server(AdmissionRecord& record, const AdmissionLinks& links, const signal::ServerMessage& message) {
  std::visit(Overload{
                 [&](const signal::Welcome& m) { on_welcome(record, links, m); },
                 [&](const signal::PeerLeft& m) { on_peer_left(record, links, m.peer); },
                 [&](const signal::Relayed& m) {
                   if (!links.room_keys) return;
                   // A message refused for who relayed it must not spend its counter:
                   // the sender's own copy may still be on its way.
                   proto::ReplayTable before = record.relay_replay;
                   // Opening records the message in relay_replay, which is why the copy is taken
                   // first and put back only after a refusal.
                   auto opened = proto::open_sealed(*links.room_keys, links.own_key, unix_now_seconds(links.clock),
                                                    record.relay_replay, m.data);
                   if (opened && !on_room_message(record, links, *opened, m.from))
                     record.relay_replay = std::move(before);
                 },
                 [&](const signal::Error& m) {
                   // A server error does not end a call in progress; before that, it fails the
                   // attempt and releases the link.
                   if (read_phase(links) == CallPhase::InCall) return;
                   fail_call(links, signal::server_error_text(m.code));
                   links.ground.release_signalling();
                 },
                 [&](const signal::MediaRoom& m) {
                   links.ground.join_media_room(MediaCredentials{.url = m.url, .token = m.token});
                 },
                 // PeerJoined, IceUpdate, Pong.
                 [&](const auto&) {},
             },
             message);
}

void on_signal_closed(AdmissionRecord& record, const AdmissionLinks& links) {
  if (!room_wanted(record, links)) return;
  // Counts losses since the last Welcome, this one included, and also sets the retry delay.
  const std::uint32_t attempts = ++record.signalling_attempts;
  // During a call the retries go on without limit. Before it, the call fails as soon as the count
  // reaches the limit, so the last loss gets no retry.
  if (read_phase(links) == CallPhase::InCall || attempts < kConnectAttemptsBeforeFailing) {
    links.ground.retry_signalling(retry_delay(attempts));
    links.ground.release_signalling();
  } else {
    fail_call(links, kCannotConnectText);
    links.ground.release_signalling();
  }
}

}  // namespace

// Changes only the shared phase and text. The link, the keys and the room stay, so a caller with
// an open link releases it itself.
void fail_call(const AdmissionLinks& links, std::string_view text) {
  log::logger("motor").warn("la llamada falló: {}", text);
  auto state = links.shared.lock();
  state->phase = CallPhase::Failed;
  state->failure_text = std::string(text);
}

void enter_room(AdmissionRecord& record, const AdmissionLinks& links, const proto::RoomSecret& secret,
                const PersonKey& inviter, std::string_view name, bool host) {
  record.display_name = proto::clean_display_name(name);
  // The old keys are wiped before the new ones are derived in the same place, so a change of room
  // does not leave them behind.
  wipe_room_keys(links.room_keys);
  links.room_keys = proto::derive_room_keys(secret);
  record.host = host;
  // Replay entries belong to the room being left; the new room starts with an empty table.
  record.relay_replay = {};
  // Only the host's record gets a link to share. It is built before the lock is taken, so the lock
  // covers plain assignments.
  std::string invite_link = host ? proto::build_invite_link(secret, inviter, link_hosts(links).signalling_host) : "";
  {
    auto state = links.shared.lock();
    // Written before connect_signalling: with an earlier Failed or Rejected still in place,
    // room_wanted would be false and a lost connection would not be retried.
    state->phase = CallPhase::Connecting;
    state->failure_text.clear();
    state->invite_link = std::move(invite_link);
    state->is_host = host;
    state->own_name = record.display_name;
  }
  record.room.reset();
  record.room.emplace(secret, inviter);
  record.signalling_attempts = 0;
  if (host) {
    // Applies when a host returns to a room it hung up from, through its own link. Restoring the
    // roster lets those people in again on their next greeting without a knock; restoring the peer
    // map lets on_peer_left recognise their old connections.
    if (auto saved = record.saved_rosters.find(links.room_keys->room_id); saved != record.saved_rosters.end()) {
      record.roster = saved->second;
      for (const auto& e : record.roster) record.peers[e.peer] = e.key;
    }
  }
  links.ground.connect_signalling();
  links.ground.apply_microphone(read_mic_open(links));
}

// Finding and removing happen under one lock, so a knock is answered once: a second admit or
// reject for the same person gets nullopt and does nothing.
std::optional<std::pair<std::uint32_t, std::string>> take_knock(const AdmissionLinks& links, const PersonKey& key) {
  auto state = links.shared.lock();
  auto it =
      std::find_if(state->knocking.begin(), state->knocking.end(), [&](const KnockEntry& k) { return k.key == key; });
  if (it == state->knocking.end()) return std::nullopt;
  // The name is moved out before the erase destroys its entry.
  auto taken = std::make_pair(it->peer, std::move(it->name));
  state->knocking.erase(it);
  return taken;
}

void admit_peer(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& key) {
  // Only the host admits, and only someone whose knock is still listed; a knock withdrawn by a
  // lost connection ends here without effect.
  if (!record.host) return;
  auto knock = take_knock(links, key);
  if (!knock) return;
  auto& [peer, name] = *knock;
  record.peers[peer] = key;
  // Drops an older entry of the same person, so the roster lists each admitted key once, with its
  // newest peer number.
  erase_from_roster(record, key);
  record.roster.push_back({.key = key, .peer = peer, .name = name});
  send_roster(record, links);
  links.ground.send_to_server(signal::Admit{.peer = peer, .key = key});
}

void send_roster(AdmissionRecord& record, const AdmissionLinks& links) {
  // Sends the whole roster and not a difference, so a guest who missed an earlier one is brought
  // up to date by the next.
  if (links.room_keys) seal_and_send(links, proto::Roster{.entries = record.roster});
  // The copy keeps the entries fixed while apply_roster runs, even if record.roster changes
  // through one of its calls.
  apply_roster(record, links, std::vector<proto::RosterEntry>(record.roster));
}

void apply_roster(AdmissionRecord& record, const AdmissionLinks& links,
                  const std::vector<proto::RosterEntry>& entries) {
  auto listed = [&](const PersonKey& key) {
    return std::any_of(entries.begin(), entries.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
  };
  // Collected first and removed afterwards, because remove_person may change links.people, which
  // the loop is walking.
  std::vector<PersonKey> gone;
  for (const auto& [key, person] : links.people) {
    if (!listed(key)) gone.push_back(key);
  }
  for (const auto& key : gone) links.ground.remove_person(key);

  for (const auto& e : entries) {
    if (e.key == links.own_key) continue;
    // Numbers are added or replaced here but not removed; that happens when a peer leaves or the
    // call is hung up.
    record.peers[e.peer] = e.key;
    links.ground.add_person(e.key);
    // Relies on add_person leaving an entry for the key, new or old; at() throws if there is none.
    auto& person = links.people.at(e.key);
    person.peer = e.peer;
    person.name = proto::clean_display_name(e.name);
  }

  {
    // Rows are rebuilt in roster order. With A and B shown and a roster of this person, B and C,
    // A's row is dropped without an event, B's is carried over with its other fields, and C gets a
    // new row and a Joined event.
    auto state = links.shared.lock();
    std::vector<ParticipantRow> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.key == links.own_key) continue;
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
    // Replaced only after the loop, which still looks up the old rows and copies from them.
    state->participants = std::move(rows);
  }
  // Told after the lock has ended, so a listener can read the shared state, which already shows
  // the new rows.
  links.notices.tell(notice::RosterApplied{});
}

void forget_departed_person(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& key) {
  const auto& peers = record.peers;
  // A person is forgotten only when no signalling connection maps to them any more. This is the
  // other half of on_peer_left, which spares people still in the media room.
  const bool still_signalled = std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.second == key; });
  if (!record.host || still_signalled) return;
  erase_from_roster(record, key);
  links.ground.remove_person(key);
  send_roster(record, links);
}

void hang_up(AdmissionRecord& record, const AdmissionLinks& links) {
  // Comes first because it needs both the room keys and the signalling link, which are given up
  // below.
  seal_and_send(links, proto::Leave{});
  if (record.host && links.room_keys) {
    // Saved without the host's own entry, which on_welcome adds with a new number: a roster of the
    // host, A and B saves A and B. With nobody else in it, an earlier saved roster for this room
    // is left as it was.
    std::vector<proto::RosterEntry> others;
    for (const auto& e : record.roster) {
      if (e.key != links.own_key) others.push_back(e);
    }
    if (!others.empty()) record.saved_rosters[links.room_keys->room_id] = std::move(others);
  }
  links.ground.release_signalling();
  // A share ends with the call, its flag and remote control included.
  links.notices.tell(notice::LeavingCall{});
  links.remote_control.gate = proto::RemoteControlGate{};
  links.ground.leave_media_room();

  // Keys are copied first for the same reason as in apply_roster: removing a person may change the
  // map being walked.
  std::vector<PersonKey> everyone;
  for (const auto& [key, person] : links.people) everyone.push_back(key);
  for (const auto& key : everyone) links.ground.remove_person(key);

  // From here on, signalling events still waiting in the queue are ignored, and neither a closed
  // link nor a late retry timer reconnects.
  record.room.reset();
  // Must follow the Leave and the saved roster, which need the keys and their room id.
  wipe_room_keys(links.room_keys);
  record.roster.clear();
  record.peers.clear();
  {
    auto state = links.shared.lock();
    *state = after_hang_up(std::move(*state));
  }
  links.notices.tell(notice::CallEnded{});
  // Without a room the microphone stops (unless its preview is wanted).
  links.ground.apply_microphone(read_mic_open(links));
}

// Returns true when the command belongs here, even if it had no effect, and false to leave it to
// another handler.
bool handle_admission_command(AdmissionRecord& record, const AdmissionLinks& links, const CallCommand& command) {
  using namespace command;
  return std::visit(Overload{
                        [&](const OpenRoom& c) {
                          // A new room is nothing more than a fresh random secret with this
                          // person's key as inviter; the server is first contacted inside
                          // enter_room.
                          proto::RoomSecret secret{};
                          random_bytes(secret);
                          enter_room(record, links, secret, links.own_key, c.name, true);
                          // enter_room has derived its keys and stored the secret with the room by
                          // now, so this local copy is wiped.
                          proto::zeroize_key(secret);
                          return true;
                        },
                        [&](const JoinLink& c) {
                          auto link = proto::parse_invite_link(c.link, link_hosts(links));
                          if (!link) {
                            // A link that does not parse shows as a failed call, and no room is
                            // entered.
                            fail_call(links, kBadLinkText);
                            return true;
                          }
                          // Opening one's own invitation makes one the host again, which is how a
                          // saved roster is found.
                          enter_room(record, links, link->secret, link->inviter, c.name,
                                     link->inviter == links.own_key);
                          proto::zeroize_key(link->secret);
                          return true;
                        },
                        [&](const HangUp&) {
                          hang_up(record, links);
                          return true;
                        },
                        [&](const AdmitPerson& c) {
                          admit_peer(record, links, c.person);
                          return true;
                        },
                        [&](const RejectPerson& c) {
                          // The knock is removed even when no answer can be sent. The refusal is
                          // sealed to that person and relayed only to the connection that knocked.
                          auto knock = take_knock(links, c.person);
                          if (knock && links.room_keys) {
                            seal_and_send(links, proto::Reject{}, c.person, knock->first);
                          }
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    command);
}

// Like the command handler, returns true for the events it owns, including those it drops because
// the room is gone.
bool handle_signalling_event(AdmissionRecord& record, const AdmissionLinks& links, const CallEvent& event) {
  return std::visit(Overload{
                        [&](const Server& e) {
                          // What an earlier connection left in the queue after a hang-up
                          // finds no room.
                          if (record.room) on_server(record, links, e.message);
                          return true;
                        },
                        [&](const SignalClosed&) {
                          on_signal_closed(record, links);
                          return true;
                        },
                        [&](const ReconnectSignal&) {
                          // The timer may fire after a hang-up, a failure or a reconnection, so
                          // both conditions are tested again now and not trusted from when it was
                          // set.
                          if (!links.ground.signalling_connected() && room_wanted(record, links))
                            links.ground.connect_signalling();
                          // A media join that gave up is tried again while the call goes on.
                          if (room_wanted(record, links)) links.ground.retry_media_join();
                          return true;
                        },
                        [&](const auto&) { return false; },
                    },
                    event);
}

}  // namespace vokari::engine
