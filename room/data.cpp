/*
 * Converts chat messages to and from their wire form, builds user data packets and passes them to
 * the participant's engine. `publish_data` builds the packet, awaits the engine and wraps its
 * error in a RoomError.
 */
#include "room/data.h"

#include "room/engine_link.h"

namespace vokari::room {

ChatMessage chat_message_from(const rarizur::ChatMessage& m) {
  ChatMessage c;
  c.id = m.id();
  c.message = m.message();
  c.timestamp = m.timestamp();
  // The optional fields are copied only when present, so an absent one stays distinct from a zero
  // or false one.
  if (m.has_edit_timestamp()) c.edit_timestamp = m.edit_timestamp();
  if (m.has_deleted()) c.deleted = m.deleted();
  if (m.has_generated()) c.generated = m.generated();
  return c;
}

rarizur::ChatMessage to_proto(const ChatMessage& c) {
  rarizur::ChatMessage m;
  m.set_id(c.id);
  m.set_message(c.message);
  m.set_timestamp(c.timestamp);
  if (c.edit_timestamp) m.set_edit_timestamp(*c.edit_timestamp);
  // Tests presence, not the value: a `deleted` holding false is still written.
  if (c.deleted) m.set_deleted(*c.deleted);
  if (c.generated) m.set_generated(*c.generated);
  return m;
}

namespace {
// Prints 5 as "Some(5)". Booleans need their own branch because std::to_string would turn true
// into "1".
template <class T>
std::string optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>)
    return *v ? "Some(true)" : "Some(false)";
  else
    return "Some(" + std::to_string(*v) + ")";
}
}  // namespace

std::string debug_string(const ChatMessage& m) {
  return "ChatMessage { id: " + media::quoted(m.id) + ", message: " + media::quoted(m.message) +
         ", timestamp: " + std::to_string(m.timestamp) + ", edit_timestamp: " + optional_text(m.edit_timestamp) +
         ", deleted: " + optional_text(m.deleted) + ", generated: " + optional_text(m.generated) + " }";
}

rarizur::DataPacket build_data_packet(const UserDataPacket& data) {
  rarizur::DataPacket packet;
  packet.set_kind(data.reliable ? rarizur::DataPacket::RELIABLE : rarizur::DataPacket::LOSSY);
  for (const auto& identity : data.destination_identities) packet.add_destination_identities(identity);
  auto& user = *packet.mutable_user();
  user.set_payload(data.payload.data(), data.payload.size());
  // Without a topic the field stays unset instead of becoming an empty text.
  if (data.topic) user.set_topic(*data.topic);
  return packet;
}

// Both arguments are taken by value, so the coroutine owns them while suspended. The kind given to
// the engine and the one inside the packet both come from `data.reliable` and have to agree.
boost::asio::awaitable<std::expected<void, RoomError>> publish_data(LocalParticipant participant, UserDataPacket data) {
  const auto kind = data.reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy;
  auto engine = participant.core()->engine;
  auto sent = co_await engine->publish_data(build_data_packet(data), kind, false);
  if (!sent) co_return std::unexpected(RoomError{RoomError::Engine{sent.error()}});
  co_return std::expected<void, RoomError>{};
}

void release_carried_data(const LocalParticipant& participant) { participant.core()->engine->release_carried_data(); }

// Zero also when there is no session at the moment, so it does not prove that everything was
// delivered.
std::uint64_t reliable_data_unsent(const LocalParticipant& participant) {
  auto session = participant.core()->engine->session_now();
  return session ? session->reliable_data_unsent() : 0;
}

}  // namespace vokari::room
