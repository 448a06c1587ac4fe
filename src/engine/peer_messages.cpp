// Sealing and sending messages to the others of the call, keeping them while no room can
// take them, and handing the kept ones to the room's queue once it can.
#include "src/engine/peer_messages.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/engine/room_session.h"
#include "src/proto/sealed.h"
#include "utils/log.h"

namespace vokari::engine {

void mark_chat_line(SharedCall& shared, std::uint64_t serial, ChatDelivery delivery) {
  if (serial == 0) return;
  auto state = shared.lock();
  // The user's own lines are numbered in the order they were added, so the search goes
  // back from the newest (where the marks land) and stops at an older own line. Only the
  // line's own chunk is copied, and only when a view holds it; a line already marked so
  // (or gone) changes nothing.
  const ChatLines& lines = state.seen().chat;
  for (std::size_t i = lines.size(); i-- > 0;) {
    const ChatEntry& entry = lines[i];
    if (!entry.mine) continue;
    if (entry.serial < serial) return;
    if (entry.serial != serial) continue;
    if (entry.delivery != delivery) state->chat.mutable_at(i).delivery = delivery;
    return;
  }
}

void mark_chat_line(CallEngine& engine, std::uint64_t serial, ChatDelivery delivery) {
  mark_chat_line(*engine.shared, serial, delivery);
}

RoomListing EngineControlRoom::listing() {
  auto identities = media_room_identities(engine_);
  if (!identities) return {};
  RoomListing out{.listed = std::move(*identities), .missing = {}};
  std::set<PersonKey> present;
  for (const auto& identity : out.listed) {
    if (auto key = key_from_identity(identity)) present.insert(*key);
  }
  for (const auto& [key, person] : engine_.people) {
    if (!present.contains(key)) out.missing.push_back(key);
  }
  return out;
}

void EngineControlRoom::release_carried_data() { release_carried_room_data(engine_); }

ControlQueueLinks control_queue_links(CallEngine& engine, ControlRoom& room) {
  return {.clock = engine.clock, .shared = *engine.shared, .room = room};
}

bool control_path_open(const DataPathRecord& record, SharedCall& shared) {
  return record.outgoing && record.draining.empty() && !shared.read()->reconnecting;
}

bool control_path_open(const CallEngine& engine) { return control_path_open(engine.data_path, *engine.shared); }

namespace {

// Whether new messages must wait behind kept ones (or for a room).
bool control_must_wait(const DataPathRecord& record, SharedCall& shared) {
  return !record.waiting.empty() || !control_path_open(record, shared);
}

// Whether chat line `serial` waits for receipts.
bool awaits_receipts(const DataPathRecord& record, std::uint64_t serial) {
  return std::any_of(record.awaited_lines.begin(), record.awaited_lines.end(),
                     [&](const auto& entry) { return entry.second.chat_line == serial; });
}

// Chat line `serial` got as far as `delivery`: no receipt of it is awaited any more.
void settle_line(DataPathRecord& record, SharedCall& shared, std::uint64_t serial, ChatDelivery delivery) {
  if (serial == 0) return;
  std::erase_if(record.awaited_lines, [&](const auto& entry) { return entry.second.chat_line == serial; });
  mark_chat_line(shared, serial, delivery);
}

// Lines whose receipts did not all come while receivers could still take them.
void give_up_receipts(DataPathRecord& record, SharedCall& shared, std::uint64_t now) {
  for (auto it = record.awaited_lines.begin(); it != record.awaited_lines.end();) {
    if (now <= it->second.sealed_at + kReceiptWaitSeconds) {
      ++it;
      continue;
    }
    mark_chat_line(shared, it->second.chat_line, ChatDelivery::NotSent);
    it = record.awaited_lines.erase(it);
  }
}

// Keeps `request` for `person` alone, among what is kept for them in the order it was
// sealed. A chat line that cannot be kept for them shows as not sent: it would not reach
// everyone.
void keep_for(DataPathRecord& record, SharedCall& shared, const PersonKey& person,
              const std::shared_ptr<const DataPacketRequest>& request) {
  auto& kept = record.kept_for[person];
  if (kept.size() >= kMaxWaitingControl) {
    settle_line(record, shared, request->chat_line, ChatDelivery::NotSent);
    return;
  }
  const auto later =
      std::upper_bound(kept.begin(), kept.end(), request->counter,
                       [](std::uint64_t counter, const auto& other) { return counter < other->counter; });
  kept.insert(later, request);
}

// Whether `request` was sealed too long ago: receivers would refuse it by now, or soon.
bool too_old(const DataPacketRequest& request, std::uint64_t now) {
  return now > request.sealed_at + kMaxWaitingSeconds;
}

// What was kept for each person the room lists goes to them alone, in order; what was
// sealed too long ago is given up.
void release_kept(DataPathRecord& record, const ControlQueueLinks& links, const RoomListing& listing) {
  if (record.kept_for.empty()) return;
  const std::uint64_t now = unix_now_seconds(links.clock);
  for (const auto& identity : listing.listed) {
    const auto key = key_from_identity(identity);
    if (!key) continue;
    auto node = record.kept_for.extract(*key);
    if (!node) continue;
    for (const auto& kept : node.mapped()) {
      if (too_old(*kept, now)) {
        settle_line(record, links.shared, kept->chat_line, ChatDelivery::NotSent);
        continue;
      }
      DataPacketRequest request = *kept;
      request.destinations = {identity};
      record.outgoing->send_here(std::move(request));
    }
  }
}

// Gives up what was kept too long for someone the room has not listed since.
void give_up_kept(DataPathRecord& record, SharedCall& shared, std::uint64_t now) {
  for (auto it = record.kept_for.begin(); it != record.kept_for.end();) {
    std::erase_if(it->second, [&](const auto& kept) {
      if (!too_old(*kept, now)) return false;
      settle_line(record, shared, kept->chat_line, ChatDelivery::NotSent);
      return true;
    });
    it = it->second.empty() ? record.kept_for.erase(it) : std::next(it);
  }
}

// Input and the pointer mean nothing once their moment has passed.
bool is_momentary(const proto::RoomControl& message) {
  return std::holds_alternative<proto::Input>(message) || std::holds_alternative<proto::Cursor>(message);
}

// Hands one sealed message to the room's queue, which is open. A message to everyone goes
// to the participants the room lists, one to given people to them; either is kept instead
// for each person of the call it is for whom the room does not list, or for whom messages
// are kept already (nothing newer may reach them first), unless it is `momentary`. When
// nobody is left to take it now, nothing goes to the room: a packet without destinations
// would reach everyone.
void hand_to_room(DataPathRecord& record, const ControlQueueLinks& links, const RoomListing& listing,
                  DataPacketRequest request, bool momentary) {
  // The people of the call it is for who must have it later, alone.
  std::vector<PersonKey> later;
  std::vector<PersonKey> missing = listing.missing;
  std::ranges::sort(missing);
  const auto must_wait = [&](const PersonKey& person) {
    return record.kept_for.contains(person) || std::ranges::binary_search(missing, person);
  };
  if (request.destinations.empty()) {
    later = std::move(missing);
    for (const auto& [person, kept] : record.kept_for) later.push_back(person);
    std::ranges::sort(later);
    later.erase(std::unique(later.begin(), later.end()), later.end());
    if (!later.empty()) {
      // Only those listed who need not wait take it now.
      for (const auto& identity : listing.listed) {
        const auto key = key_from_identity(identity);
        if (!key || !std::ranges::binary_search(later, *key)) request.destinations.push_back(identity);
      }
    }
  } else {
    std::erase_if(request.destinations, [&](const std::string& identity) {
      const auto key = key_from_identity(identity);
      if (!key || !must_wait(*key)) return false;
      later.push_back(*key);
      return true;
    });
  }
  if (later.empty()) {
    record.outgoing->send_here(std::move(request));
    return;
  }
  if (!momentary) {
    // One copy, shared by everyone it is kept for; each gets their own destination.
    auto copy = std::make_shared<DataPacketRequest>(request);
    copy->destinations.clear();
    const std::shared_ptr<const DataPacketRequest> kept = std::move(copy);
    for (const auto& person : later) keep_for(record, links.shared, person, kept);
  }
  if (!request.destinations.empty()) record.outgoing->send_here(std::move(request));
}

}  // namespace

void send_peer_message(DataPathRecord& record, const PeerSendLinks& links, const std::optional<PersonKey>& to,
                       proto::RoomControl message, std::uint64_t chat_line) {
  const auto& keys = links.room_keys;
  if (!keys) {
    mark_chat_line(links.shared, chat_line, ChatDelivery::NotSent);
    return;
  }
  const bool wait = control_must_wait(record, links.shared);
  const bool passing = is_momentary(message);
  if (wait && passing) return;
  if (wait && record.waiting.size() >= kMaxWaitingControl) {
    mark_chat_line(links.shared, chat_line, ChatDelivery::NotSent);
    return;
  }
  const std::uint64_t counter = links.seal_counter.next();
  const std::uint64_t now = unix_now_seconds(links.clock);
  const PersonKey recipient = to.value_or(PersonKey{});
  auto sealed = proto::seal_message(*keys, links.identity, recipient, counter, now,
                                    proto::RoomPayload{proto::Control{std::move(message)}});
  if (!sealed) {  // larger than a sealed message may be
    mark_chat_line(links.shared, chat_line, ChatDelivery::NotSent);
    return;
  }
  const bool awaited = chat_line != 0 && !links.receivers.empty();
  if (awaited) {
    record.awaited_lines.insert_or_assign(
        counter, DataPathRecord::AwaitedLine{.chat_line = chat_line,
                                             .receivers = {links.receivers.begin(), links.receivers.end()},
                                             .confirmed = false,
                                             .sealed_at = now});
  }
  DataPacketRequest request{.payload = std::move(*sealed),
                            .topic = std::string(kControlTopic),
                            .reliable = true,
                            .destinations = to ? std::vector{identity_of(*to)} : std::vector<std::string>{},
                            .sealed_at = now,
                            .chat_line = chat_line,
                            .counter = counter};
  if (!wait) {
    if (awaited) mark_chat_line(links.shared, chat_line, ChatDelivery::Waiting);
    // The engine's handler ends soon after: the data-send task goes on with the request on
    // this thread. What was kept for someone the room lists now goes to them first.
    const ControlQueueLinks queue{.clock = links.clock, .shared = links.shared, .room = links.room};
    const RoomListing listing = links.room.listing();
    release_kept(record, queue, listing);
    hand_to_room(record, queue, listing, std::move(request), passing);
    return;
  }
  // Sealed now, so that the kept messages carry rising counters in the order they go.
  mark_chat_line(links.shared, chat_line, ChatDelivery::Waiting);
  record.waiting.push_back(std::move(request));
}

void send_peer_message(CallEngine& engine, const std::optional<PersonKey>& to, proto::RoomControl message,
                       std::uint64_t chat_line) {
  std::vector<PersonKey> receivers;
  if (chat_line != 0) {
    if (to) {
      receivers.push_back(*to);
    } else {
      for (const auto& [key, person] : engine.people) receivers.push_back(key);
    }
  }
  EngineControlRoom room(engine);
  send_peer_message(engine.data_path,
                    PeerSendLinks{.clock = engine.clock,
                                  .shared = *engine.shared,
                                  .identity = engine.identity,
                                  .room_keys = engine.signalling.room_keys,
                                  .seal_counter = engine.seal_counter,
                                  .room = room,
                                  .receivers = std::move(receivers)},
                    to, std::move(message), chat_line);
}

// Hands the kept messages to the room's queue, in order, once the room can take them and
// everyone of the call is in it again (a message reaches only who is in the room when it
// is sent), or the room has gone through `kPresenceGraceEvents` events without someone who
// may not come. The data a reconnection carried over goes then too, ahead of them. What is
// kept for a person goes to them only after that, so that they get every message in the
// order it was sealed.
void send_waiting_control(DataPathRecord& record, const ControlQueueLinks& links) {
  if (!control_path_open(record, links.shared)) return;
  if (record.waiting.empty() && !record.carried_data_held && record.kept_for.empty()) return;
  const RoomListing listing = links.room.listing();
  if (!record.waiting.empty() || record.carried_data_held) {
    if (!listing.missing.empty() && record.room_events_since_back < kPresenceGraceEvents) return;
    if (std::exchange(record.carried_data_held, false)) links.room.release_carried_data();
    const std::uint64_t now = unix_now_seconds(links.clock);
    while (!record.waiting.empty()) {
      DataPacketRequest request = std::move(record.waiting.front());
      record.waiting.pop_front();
      if (too_old(request, now)) {
        settle_line(record, links.shared, request.chat_line, ChatDelivery::NotSent);
        continue;
      }
      // A line that waits for receipts shows as sent once they are in.
      if (!awaits_receipts(record, request.chat_line))
        mark_chat_line(links.shared, request.chat_line, ChatDelivery::Sent);
      hand_to_room(record, links, listing, std::move(request), false);
    }
  }
  release_kept(record, links, listing);
}

void send_waiting_control(CallEngine& engine) {
  EngineControlRoom room(engine);
  send_waiting_control(engine.data_path, control_queue_links(engine, room));
}

void open_control_queue(DataPathRecord& record, const ControlQueueLinks& links,
                        rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt) {
  retire_control_queue(record);
  record.outgoing = std::move(queue);
  record.attempt = attempt;
  record.room_events_since_back = 0;
  send_waiting_control(record, links);
}

void open_control_queue(CallEngine& engine, rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt) {
  EngineControlRoom room(engine);
  open_control_queue(engine.data_path, control_queue_links(engine, room), std::move(queue), attempt);
}

void retire_control_queue(DataPathRecord& record) {
  if (!record.outgoing) return;
  record.outgoing.reset();
  record.draining.insert(record.attempt);
}

void retire_control_queue(CallEngine& engine) { retire_control_queue(engine.data_path); }

void drop_control_queue(DataPathRecord& record, SharedCall& shared) {
  record.outgoing.reset();
  record.carried_data_held = false;
  record.draining.clear();
  for (const auto& request : record.waiting) mark_chat_line(shared, request.chat_line, ChatDelivery::NotSent);
  record.waiting.clear();
  record.kept_for.clear();
  record.awaited_lines.clear();
}

void drop_control_queue(CallEngine& engine) { drop_control_queue(engine.data_path, *engine.shared); }

bool handle_control_queue_event(DataPathRecord& record, const ControlQueueLinks& links, const CallEvent& event) {
  if (const auto* refused = std::get_if<ChatLineRefused>(&event)) {
    settle_line(record, links.shared, refused->chat_line, ChatDelivery::NotSent);
    return true;
  }
  if (const auto* ended = std::get_if<DataSendEnded>(&event)) {
    // Only a task of this call's lost rooms hands anything back; older ones went with
    // their call.
    if (record.draining.erase(ended->attempt) == 0) return true;
    for (auto it = ended->unsent.rbegin(); it != ended->unsent.rend(); ++it) {
      mark_chat_line(links.shared, it->chat_line, ChatDelivery::Waiting);
      record.waiting.push_front(*it);
    }
    send_waiting_control(record, links);
    return true;
  }
  if (std::holds_alternative<Tick>(event)) {
    send_waiting_control(record, links);
    const std::uint64_t now = unix_now_seconds(links.clock);
    give_up_kept(record, links.shared, now);
    give_up_receipts(record, links.shared, now);
  }
  return false;
}

bool handle_control_queue_event(CallEngine& engine, const CallEvent& event) {
  EngineControlRoom room(engine);
  return handle_control_queue_event(engine.data_path, control_queue_links(engine, room), event);
}

void take_receipt(DataPathRecord& record, SharedCall& shared, const PersonKey& from, std::uint64_t counter) {
  auto it = record.awaited_lines.find(counter);
  if (it == record.awaited_lines.end() || it->second.receivers.erase(from) == 0) return;
  it->second.confirmed = true;
  if (!it->second.receivers.empty()) return;
  mark_chat_line(shared, it->second.chat_line, ChatDelivery::Sent);
  record.awaited_lines.erase(it);
}

void take_receipt(CallEngine& engine, const PersonKey& from, std::uint64_t counter) {
  take_receipt(engine.data_path, *engine.shared, from, counter);
}

void forget_receiver(DataPathRecord& record, SharedCall& shared, const PersonKey& person) {
  record.kept_for.erase(person);
  for (auto it = record.awaited_lines.begin(); it != record.awaited_lines.end();) {
    auto& line = it->second;
    if (line.receivers.erase(person) == 0 || !line.receivers.empty()) {
      ++it;
      continue;
    }
    mark_chat_line(shared, line.chat_line, line.confirmed ? ChatDelivery::Sent : ChatDelivery::NotSent);
    it = record.awaited_lines.erase(it);
  }
}

void forget_receiver(CallEngine& engine, const PersonKey& person) {
  forget_receiver(engine.data_path, *engine.shared, person);
}

void show_notice(SharedCall& shared, std::string text) {
  log::logger("motor").info("aviso: {}", text);
  shared.lock()->notice = std::move(text);
}

void show_notice(CallEngine& engine, std::string text) { show_notice(*engine.shared, std::move(text)); }

void clear_notice(SharedCallState& state, std::string_view text) {
  if (state.notice == text) state.notice.clear();
}

}  // namespace vokari::engine
