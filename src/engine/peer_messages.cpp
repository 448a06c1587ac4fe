// Sealing and sending messages to the others of the call, keeping them while no room can
// take them, and handing the kept ones to the room's queue once it can.
#include "src/engine/peer_messages.h"

#include <utility>
#include <variant>
#include <vector>

#include "src/engine/room_session.h"
#include "src/proto/sealed.h"
#include "utils/log.h"

namespace vokari::engine {

std::string identity_of(const PersonKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

void mark_chat_line(CallEngine& engine, std::uint64_t serial, ChatDelivery delivery) {
  if (serial == 0) return;
  auto state = engine.shared->lock();
  for (auto& entry : state->chat) {
    if (entry.mine && entry.serial == serial) entry.delivery = delivery;
  }
}

bool control_path_open(const CallEngine& engine) {
  return engine.outgoing_data && engine.draining_data.empty() && !engine.shared->lock()->reconnecting;
}

namespace {

// Whether new messages must wait behind kept ones (or for a room).
bool control_must_wait(const CallEngine& engine) {
  return !engine.waiting_control.empty() || !control_path_open(engine);
}

}  // namespace

void send_peer_message(CallEngine& engine, const std::optional<PersonKey>& to, proto::RoomControl message,
                       std::uint64_t chat_line) {
  const auto& keys = engine.signalling.room_keys;
  if (!keys) {
    mark_chat_line(engine, chat_line, ChatDelivery::NotSent);
    return;
  }
  const bool wait = control_must_wait(engine);
  // Input and the pointer mean nothing once their moment has passed.
  if (wait && (std::holds_alternative<proto::Input>(message) || std::holds_alternative<proto::Cursor>(message))) return;
  if (wait && engine.waiting_control.size() >= kMaxWaitingControl) {
    mark_chat_line(engine, chat_line, ChatDelivery::NotSent);
    return;
  }
  const std::uint64_t counter = engine.seal_counter.next();
  const std::uint64_t now = unix_now_seconds(engine.clock);
  const PersonKey recipient = to.value_or(PersonKey{});
  auto sealed = proto::seal_message(*keys, engine.identity, recipient, counter, now,
                                    proto::RoomPayload{proto::Control{std::move(message)}});
  if (!sealed) {  // larger than a sealed message may be
    mark_chat_line(engine, chat_line, ChatDelivery::NotSent);
    return;
  }
  DataPacketRequest request{.payload = std::move(*sealed),
                            .topic = std::string(kControlTopic),
                            .reliable = true,
                            .destinations = to ? std::vector{identity_of(*to)} : std::vector<std::string>{},
                            .sealed_at = now,
                            .chat_line = chat_line};
  if (!wait) {
    // The engine's handler ends soon after: the data-send task goes on with the request on
    // this thread.
    engine.outgoing_data->send_here(std::move(request));
    return;
  }
  // Sealed now, so that the kept messages carry rising counters in the order they go.
  mark_chat_line(engine, chat_line, ChatDelivery::Waiting);
  engine.waiting_control.push_back(std::move(request));
}

// Hands the kept messages to the room's queue, in order, once the room can take them and
// everyone of the call is in it again (a message reaches only who is in the room when it
// is sent), or the room has gone through `kPresenceGraceEvents` events without someone who
// may not come. The data a reconnection carried over goes then too, ahead of them.
void send_waiting_control(CallEngine& engine) {
  if ((engine.waiting_control.empty() && !engine.carried_data_held) || !control_path_open(engine)) return;
  if (media_room_lacks_someone(engine) && engine.room_events_since_back < kPresenceGraceEvents) return;
  if (std::exchange(engine.carried_data_held, false)) release_carried_room_data(engine);
  const std::uint64_t now = unix_now_seconds(engine.clock);
  while (!engine.waiting_control.empty()) {
    DataPacketRequest request = std::move(engine.waiting_control.front());
    engine.waiting_control.pop_front();
    if (now > request.sealed_at + kMaxWaitingSeconds) {
      mark_chat_line(engine, request.chat_line, ChatDelivery::NotSent);
      continue;
    }
    mark_chat_line(engine, request.chat_line, ChatDelivery::Sent);
    engine.outgoing_data->send_here(std::move(request));
  }
}

void open_control_queue(CallEngine& engine, rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt) {
  retire_control_queue(engine);
  engine.outgoing_data = std::move(queue);
  engine.data_attempt = attempt;
  engine.room_events_since_back = 0;
  send_waiting_control(engine);
}

void retire_control_queue(CallEngine& engine) {
  if (!engine.outgoing_data) return;
  engine.outgoing_data.reset();
  engine.draining_data.insert(engine.data_attempt);
}

void drop_control_queue(CallEngine& engine) {
  engine.outgoing_data.reset();
  engine.carried_data_held = false;
  engine.draining_data.clear();
  for (const auto& request : engine.waiting_control) mark_chat_line(engine, request.chat_line, ChatDelivery::NotSent);
  engine.waiting_control.clear();
}

bool handle_control_queue_event(CallEngine& engine, const CallEvent& event) {
  if (const auto* refused = std::get_if<ChatLineRefused>(&event)) {
    mark_chat_line(engine, refused->chat_line, ChatDelivery::NotSent);
    return true;
  }
  if (const auto* ended = std::get_if<DataSendEnded>(&event)) {
    // Only a task of this call's lost rooms hands anything back; older ones went with
    // their call.
    if (engine.draining_data.erase(ended->attempt) == 0) return true;
    for (auto it = ended->unsent.rbegin(); it != ended->unsent.rend(); ++it) {
      mark_chat_line(engine, it->chat_line, ChatDelivery::Waiting);
      engine.waiting_control.push_front(*it);
    }
    send_waiting_control(engine);
    return true;
  }
  if (std::holds_alternative<Tick>(event)) send_waiting_control(engine);
  return false;
}

void show_notice(SharedCall& shared, std::string text) {
  log::logger("motor").info("aviso: {}", text);
  shared.lock()->notice = std::move(text);
}

void show_notice(CallEngine& engine, std::string text) { show_notice(*engine.shared, std::move(text)); }

}  // namespace vokari::engine
