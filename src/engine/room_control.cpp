#include "src/engine/room_control.h"

#include <algorithm>

#include "src/proto/sealed.h"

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

void send_peer_message(CallEngine& engine, const std::optional<PersonKey>& to, proto::RoomControl message) {
  const auto& keys = engine.signalling.room_keys;
  if (!keys || !engine.outgoing_data) return;
  const std::uint64_t counter = engine.seal_counter.next();
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(engine.clock.unix_seconds(), 0));
  const PersonKey recipient = to.value_or(PersonKey{});
  auto sealed = proto::seal_message(*keys, engine.identity, recipient, counter, now,
                                    proto::RoomPayload{proto::Control{std::move(message)}});
  if (!sealed) return;  // larger than a sealed message may be
  DataPacketRequest request;
  request.payload = std::move(*sealed);
  request.topic = "c";
  request.reliable = true;
  if (to) request.destinations.push_back(identity_of(*to));
  engine.outgoing_data->send(std::move(request));
}

void handle_peer_message(CallEngine&, const PersonKey&, const proto::RoomControl&) {}
void stop_remote_input(CallEngine&, const std::vector<proto::RemoteInput>&) {}
bool handle_room_control_command(CallEngine&, const CallCommand&) { return false; }
bool handle_room_control_event(CallEngine&, const CallEvent&) { return false; }

void show_notice(CallEngine& engine, std::string text) { engine.shared->lock()->notice = std::move(text); }

}  // namespace vokari::engine
