// Sealing and sending messages to the others of the call, keeping them while no room can
// take them, and handing the kept ones to the room's queue once it can.
#include "src/engine/peer_messages.h"

#include <algorithm>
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

bool EngineControlRoom::lacks_someone() { return media_room_lacks_someone(engine_); }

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

}  // namespace

void send_peer_message(DataPathRecord& record, const PeerSendLinks& links, const std::optional<PersonKey>& to,
                       proto::RoomControl message, std::uint64_t chat_line) {
  const auto& keys = links.room_keys;
  if (!keys) {
    mark_chat_line(links.shared, chat_line, ChatDelivery::NotSent);
    return;
  }
  const bool wait = control_must_wait(record, links.shared);
  // Input and the pointer mean nothing once their moment has passed.
  if (wait && (std::holds_alternative<proto::Input>(message) || std::holds_alternative<proto::Cursor>(message))) return;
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
                            .chat_line = chat_line};
  if (!wait) {
    if (awaited) mark_chat_line(links.shared, chat_line, ChatDelivery::Waiting);
    // The engine's handler ends soon after: the data-send task goes on with the request on
    // this thread.
    record.outgoing->send_here(std::move(request));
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
  send_peer_message(engine.data_path,
                    PeerSendLinks{.clock = engine.clock,
                                  .shared = *engine.shared,
                                  .identity = engine.identity,
                                  .room_keys = engine.signalling.room_keys,
                                  .seal_counter = engine.seal_counter,
                                  .receivers = std::move(receivers)},
                    to, std::move(message), chat_line);
}

// Hands the kept messages to the room's queue, in order, once the room can take them and
// everyone of the call is in it again (a message reaches only who is in the room when it
// is sent), or the room has gone through `kPresenceGraceEvents` events without someone who
// may not come. The data a reconnection carried over goes then too, ahead of them.
void send_waiting_control(DataPathRecord& record, const ControlQueueLinks& links) {
  if ((record.waiting.empty() && !record.carried_data_held) || !control_path_open(record, links.shared)) return;
  if (links.room.lacks_someone() && record.room_events_since_back < kPresenceGraceEvents) return;
  if (std::exchange(record.carried_data_held, false)) links.room.release_carried_data();
  const std::uint64_t now = unix_now_seconds(links.clock);
  while (!record.waiting.empty()) {
    DataPacketRequest request = std::move(record.waiting.front());
    record.waiting.pop_front();
    if (now > request.sealed_at + kMaxWaitingSeconds) {
      settle_line(record, links.shared, request.chat_line, ChatDelivery::NotSent);
      continue;
    }
    // A line that waits for receipts shows as sent once they are in.
    if (!awaits_receipts(record, request.chat_line))
      mark_chat_line(links.shared, request.chat_line, ChatDelivery::Sent);
    record.outgoing->send_here(std::move(request));
  }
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
    give_up_receipts(record, links.shared, unix_now_seconds(links.clock));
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

void forget_chat_receiver(DataPathRecord& record, SharedCall& shared, const PersonKey& person) {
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

void forget_chat_receiver(CallEngine& engine, const PersonKey& person) {
  forget_chat_receiver(engine.data_path, *engine.shared, person);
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
