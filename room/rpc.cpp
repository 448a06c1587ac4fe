/*
 * Carries both ends of a remote call. On the calling end, perform_rpc enters two one-shot channels
 * in RpcState under a fresh request id, sends the packet and waits; the settling methods find an
 * entry by that id, take it out and send the outcome through it. On the called end, the two
 * serving coroutines acknowledge, look the method up, run it as a task of its own and send back a
 * packet or a text stream. The entries must exist before the request goes out, since a reply can
 * arrive while the send is still awaited.
 */
#include "room/rpc.h"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "room/binding.h"
#include "utils/async/spawn.h"
#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& rpc_logger() { return log::logger("room.rpc"); }

struct BuiltinError {
  std::uint32_t code;
  std::string_view message;
};
// A code added to rpc_code needs a row here, or it gets the unknown-error message. The array size
// must grow with it: too many rows do not compile, while too few leave zero-filled rows that would
// match code 0.
constexpr std::array<BuiltinError, 11> kBuiltinErrors{{
    {1400, "Method not supported at destination"},
    {1401, "Recipient not found"},
    {1402, "Request payload too large"},
    {1403, "RPC not supported by server"},
    {1404, "Unsupported RPC version"},
    {1500, "Application error in method handler"},
    {1501, "Connection timeout"},
    {1502, "Response timeout"},
    {1503, "Recipient disconnected"},
    {1504, "Response payload too large"},
    {1505, "Failed to send"},
}};

// An unsigned decimal: an optional '+' then digits only, within the type's range.
template <class N>
std::optional<N> parse_unsigned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // std::from_chars does not accept a plus sign, so one is removed by hand: "+30" gives 30, while
  // "++30" still fails on the second sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  N value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The error code catches overflow and a missing number, the end pointer catches trailing text:
  // for 32 bits "4294967296" fails by the first test and "30s" by the second.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The returned view points into the header's attribute map, so callers copy or parse it before the
// reader that supplied the header is moved away.
std::optional<std::string_view> attribute(const StreamHeader& header, std::string_view key) {
  auto it = header.attributes().find(std::string(key));
  if (it == header.attributes().end()) return std::nullopt;
  return std::string_view(it->second);
}

// The transport: one reliable packet to one participant; the failure as text.
rarizur::DataPacket packet_to(const std::string& identity) {
  rarizur::DataPacket packet;
  packet.set_kind(rarizur::DataPacket::RELIABLE);
  packet.add_destination_identities(identity);
  return packet;
}

// The engine is held by reference across a suspension. The callers here await the result at once,
// while their RpcContext keeps the engine alive.
boost::asio::awaitable<std::expected<void, std::string>> send_packet(EngineLink& engine, rarizur::DataPacket packet) {
  auto sent = co_await engine.publish_data(std::move(packet), DataPacketKind::Reliable, false);
  if (!sent) co_return std::unexpected(sent.error().to_string());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> send_ack(EngineLink& engine, const std::string& to,
                                                                  const std::string& request_id) {
  auto packet = packet_to(to);
  packet.mutable_rpc_ack()->set_request_id(request_id);
  co_return co_await send_packet(engine, std::move(packet));
}

// The result may be a temporary: it lives until the end of the full co_await expression. Keeping
// the awaitable and awaiting it in a later statement would leave the reference dangling.
boost::asio::awaitable<std::expected<void, std::string>> send_response(EngineLink& engine, const std::string& to,
                                                                       const std::string& request_id,
                                                                       const RpcResult& result) {
  auto packet = packet_to(to);
  auto* response = packet.mutable_rpc_response();
  response->set_request_id(request_id);
  if (result)
    response->set_payload(*result);
  else
    *response->mutable_error() = to_proto(result.error());
  co_return co_await send_packet(engine, std::move(packet));
}

// Runs the handler as a task of its own; a fault or cancellation becomes 1500.
boost::asio::awaitable<RpcResult> run_handler(std::shared_ptr<const RpcHandler> handler, RpcInvocationData data) {
  // The handler runs on the executor of the serving task. The captured shared pointer keeps the
  // function alive even if the method is unregistered or replaced during the call.
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn(
      executor, [handler, data = std::move(data)]() mutable { return (*handler)(std::move(data)); }, "rpc handler");
  auto ended = co_await task.join();
  // Two layers of result: the outer one says whether the task ended normally, the inner one is the
  // handler's own answer. A fault's text goes to the log only, whereas an error the handler
  // returns reaches the caller unchanged.
  if (!ended) {
    rpc_logger().error("RPC method handler returned an error: {}", ended.error().what);
    co_return std::unexpected(rpc_builtin_error(rpc_code::kApplicationError));
  }
  co_return std::move(*ended);
}

}  // namespace

// Code 1505 with data "x" gives 1505, "Failed to send" and "x". A code outside the table keeps its
// number and data, and only the message is generic.
RpcError rpc_builtin_error(std::uint32_t code, std::optional<std::string> data) {
  for (const auto& e : kBuiltinErrors)
    if (e.code == code) return {code, std::string(e.message), std::move(data)};
  return {code, "Unknown RPC error", std::move(data)};
}

rarizur::RpcError to_proto(const RpcError& error) {
  rarizur::RpcError e;
  e.set_code(error.code);
  e.set_message(error.message);
  // Absent data stays unset on the wire, so that the reverse conversion can tell it from an empty
  // string.
  if (error.data) e.set_data(*error.data);
  return e;
}

RpcError rpc_error_from(const rarizur::RpcError& error) {
  RpcError e{error.code(), error.message(), std::nullopt};
  if (error.has_data()) e.data = error.data();
  return e;
}

std::chrono::milliseconds parse_rpc_timeout(std::optional<std::string_view> text) {
  auto ms = parse_unsigned<std::uint64_t>(text);
  if (!ms) return kDefaultRpcResponseTimeout;
  // Durations count in signed 64-bit: a larger value is as good as forever.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // The clamp comes before the cast: 18446744073709551615 would otherwise turn into -1, a deadline
  // already past. A parsed 0 is kept as 0 and does not become the default.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, most)));
}

std::uint32_t parse_rpc_version(std::optional<std::string_view> text) {
  // The fallback 0 is no version that rpc_v2_serve_request accepts, so a missing or malformed
  // attribute ends there as 1404.
  return parse_unsigned<std::uint32_t>(text).value_or(0);
}

// ---- state ------------------------------------------------------------------------------------

void RpcState::register_method(std::string method, RpcHandler handler) {
  auto shared = std::make_shared<const RpcHandler>(std::move(handler));
  std::lock_guard l(methods_mutex_);
  // Registering a name again replaces its handler for later lookups; calls already running hold
  // the old one through their own pointer.
  methods_.insert_or_assign(std::move(method), std::move(shared));
}

void RpcState::unregister_method(const std::string& method) {
  // Declared before the lock so that it is destroyed after the unlock. The handler's captures may
  // run code of their own when destroyed, and such code could call back into this table.
  std::shared_ptr<const RpcHandler> dropped;
  std::lock_guard l(methods_mutex_);
  auto it = methods_.find(method);
  if (it == methods_.end()) return;
  dropped = std::move(it->second);
  methods_.erase(it);
}

std::shared_ptr<const RpcHandler> RpcState::lookup(const std::string& method) const {
  std::lock_guard l(methods_mutex_);
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : it->second;
}

// An entry under the same id would be replaced and its sender dropped, so ids must be unique among
// pending calls.
rt::OneshotReceiver<bool> RpcState::expect_ack(const std::string& request_id, std::string destination) {
  auto [tx, rx] = rt::make_oneshot<bool>();
  std::lock_guard l(acks_mutex_);
  acks_.insert_or_assign(request_id, Pending<bool>{std::move(destination), std::move(tx)});
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

rt::OneshotReceiver<RpcResult> RpcState::expect_response(const std::string& request_id, std::string destination) {
  auto [tx, rx] = rt::make_oneshot<RpcResult>();
  std::lock_guard l(responses_mutex_);
  responses_.insert_or_assign(request_id, Pending<RpcResult>{std::move(destination), std::move(tx)});
  return std::move(rx);
}

// The two locks are taken one after the other and never nested, so they need no fixed order.
// Erasing an id that is already settled does nothing, which lets perform_rpc call this on each way
// out.
void RpcState::forget(const std::string& request_id) {
  {
    std::lock_guard l(acks_mutex_);
    acks_.erase(request_id);
  }
  std::lock_guard l(responses_mutex_);
  responses_.erase(request_id);
}

// The entry leaves the table under the lock and is signalled after it. A second acknowledgement,
// or one for a call already withdrawn, finds no entry and is only logged.
void RpcState::handle_ack(const std::string& request_id) {
  std::optional<Pending<bool>> pending;
  {
    std::lock_guard l(acks_mutex_);
    auto it = acks_.find(request_id);
    if (it != acks_.end()) {
      pending.emplace(std::move(it->second));
      acks_.erase(it);
    }
  }
  if (!pending) {
    rpc_logger().error("Ack received for unexpected RPC request: {}", request_id);
    return;
  }
  pending->sender.send(true);
}

// Finding and removing happen under one lock, so when a response packet, a stream and a stream
// failure compete for the same id, just one of them gets the sender.
std::optional<RpcState::Pending<RpcResult>> RpcState::take_response(const std::string& request_id) {
  std::lock_guard l(responses_mutex_);
  auto it = responses_.find(request_id);
  if (it == responses_.end()) return std::nullopt;
  std::optional<Pending<RpcResult>> pending(std::move(it->second));
  responses_.erase(it);
  return pending;
}

// An error wins over a payload if both are present; with neither, the call succeeds with an empty
// string.
void RpcState::handle_response(const std::string& request_id, std::optional<std::string> payload,
                               std::optional<RpcError> error) {
  auto pending = take_response(request_id);
  if (!pending) {
    rpc_logger().error("Response received for unexpected RPC request: {}", request_id);
    return;
  }
  if (error)
    pending->sender.send(std::unexpected(std::move(*error)));
  else
    pending->sender.send(payload.value_or(std::string()));
}

void RpcState::handle_response(const rtc_engine::event::RpcResponse& response) {
  std::optional<RpcError> error;
  if (response.error) error = rpc_error_from(*response.error);
  handle_response(response.request_id, response.payload, std::move(error));
}

void RpcState::handle_response_stream(const std::string& request_id, std::string payload) {
  auto pending = take_response(request_id);
  if (!pending) {
    rpc_logger().error("Response stream received for unexpected RPC request: {}", request_id);
    return;
  }
  pending->sender.send(std::move(payload));
}

// A missing entry is passed over quietly, as rpc_handle_response_stream has already logged the
// read failure.
void RpcState::handle_stream_failure(const std::string& request_id, const std::string& error) {
  if (auto pending = take_response(request_id))
    pending->sender.send(
        std::unexpected(rpc_builtin_error(rpc_code::kApplicationError, "Failed to read response stream: " + error)));
}

// Entries are not erased here: the closed channel wakes perform_rpc, which returns 1503 and
// withdraws its own entries. This also leaves the maps unchanged while they are iterated.
void RpcState::participant_gone(const std::string& identity) {
  {
    std::lock_guard l(acks_mutex_);
    for (auto& [id, pending] : acks_)
      if (pending.destination == identity) pending.sender.reset();
  }
  std::lock_guard l(responses_mutex_);
  for (auto& [id, pending] : responses_)
    if (pending.destination == identity) pending.sender.reset();
}

void RpcState::close() {
  std::map<std::string, Pending<bool>> acks;
  {
    std::lock_guard l(acks_mutex_);
    // Swapping the table into a local lets the senders be destroyed after the unlock. A call still
    // waiting for its acknowledgement then sees a closed channel and ends with 1503.
    acks.swap(acks_);
  }
  acks.clear();
  std::map<std::string, Pending<RpcResult>> responses;
  {
    std::lock_guard l(responses_mutex_);
    responses.swap(responses_);
  }
  // Sent with no lock held, since a call that wakes up goes on to forget its id, which takes the
  // same mutex.
  for (auto& [id, pending] : responses)
    pending.sender.send(std::unexpected(rpc_builtin_error(rpc_code::kRecipientDisconnected)));
}

std::size_t RpcState::pending_acks() const {
  std::lock_guard l(acks_mutex_);
  return acks_.size();
}

// Includes entries whose participant has left, until their calls withdraw them.
std::size_t RpcState::pending_responses() const {
  std::lock_guard l(responses_mutex_);
  return responses_.size();
}

// ---- called side ------------------------------------------------------------------------------

boost::asio::awaitable<void> rpc_serve_request(RpcContext rpc, rtc_engine::event::RpcRequest request) {
  if (!request.caller_identity) {
    rpc_logger().warn("Received RPC request with null caller identity");
    co_return;
  }
  const std::string caller = request.caller_identity->value;
  // A failed acknowledgement does not stop the request, because the response may still get through
  // and perform_rpc accepts one that was never acknowledged.
  if (auto acked = co_await send_ack(*rpc.engine, caller, request.request_id); !acked)
    rpc_logger().error("Failed to publish RPC ACK: {}", acked.error());

  RpcResult result;
  if (request.version != 1) {
    result = std::unexpected(rpc_builtin_error(rpc_code::kUnsupportedVersion));
  } else if (auto handler = rpc.state->lookup(request.method); !handler) {
    result = std::unexpected(rpc_builtin_error(rpc_code::kUnsupportedMethod));
  } else {
    // A named argument, not a braced temporary (see README: GCC 12 and coroutines).
    RpcInvocationData data{request.request_id, caller, std::move(request.payload), request.response_timeout};
    result = co_await run_handler(std::move(handler), std::move(data));
  }
  // Applies to successful results only, and counts bytes: 15360 passes and 15361 is replaced by
  // the error.
  if (result && result->size() > kMaxRpcPayloadBytes)
    result = std::unexpected(rpc_builtin_error(rpc_code::kResponsePayloadTooLarge));

  if (auto sent = co_await send_response(*rpc.engine, caller, request.request_id, result); !sent)
    rpc_logger().error("Failed to publish RPC response: {}", sent.error());
}

boost::asio::awaitable<void> rpc_v2_serve_request(RpcContext rpc, TextStreamReader reader,
                                                  std::string sender_identity) {
  // The attributes are read now, with the id and method copied into strings, because the reader
  // that supplies the header is moved into read_all further down.
  const auto& header = stream_header(reader);
  const std::string request_id(attribute(header, kRpcRequestIdAttribute).value_or(""));
  const std::string method(attribute(header, kRpcRequestMethodAttribute).value_or(""));
  const auto timeout = parse_rpc_timeout(attribute(header, kRpcResponseTimeoutAttribute));
  const auto version = parse_rpc_version(attribute(header, kRpcVersionAttribute));

  if (auto acked = co_await send_ack(*rpc.engine, sender_identity, request_id); !acked)
    rpc_logger().error("Failed to publish RPC ACK: {}", acked.error());
  if (version != 2) {
    co_await send_response(*rpc.engine, sender_identity, request_id,
                           std::unexpected(rpc_builtin_error(rpc_code::kUnsupportedVersion)));
    co_return;
  }
  // The method first: a request for a method nobody serves is never read.
  auto handler = rpc.state->lookup(method);
  if (!handler) {
    if (auto sent = co_await send_response(*rpc.engine, sender_identity, request_id,
                                           std::unexpected(rpc_builtin_error(rpc_code::kUnsupportedMethod)));
        !sent)
      rpc_logger().error("Failed to publish RPC error response: {}", sent.error());
    co_return;
  }
  auto payload = co_await read_all(std::move(reader));
  if (!payload) {
    rpc_logger().error("Failed to read RPC v2 request stream: {}", payload.error());
    co_await send_response(*rpc.engine, sender_identity, request_id,
                           std::unexpected(rpc_builtin_error(rpc_code::kApplicationError,
                                                             "Failed to read request stream: " + payload.error())));
    co_return;
  }
  RpcInvocationData data{request_id, sender_identity, std::move(*payload), timeout};
  auto result = co_await run_handler(std::move(handler), std::move(data));
  // Errors return as a packet; only a successful result goes on to open a response stream.
  if (!result) {
    if (auto sent = co_await send_response(*rpc.engine, sender_identity, request_id, result); !sent)
      rpc_logger().error("Failed to publish RPC error response: {}", sent.error());
    co_return;
  }
  StreamSendOptions options;
  options.topic = std::string(kRpcResponseTopic);
  // This attribute is what rpc_handle_response_stream uses on the calling end to find the pending
  // call; a stream without it settles nothing.
  options.attributes.emplace(std::string(kRpcRequestIdAttribute), request_id);
  options.destination_identities = {sender_identity};
  auto streamed = co_await send_text_stream(rpc.streams, *result, std::move(options), *rpc.clock);
  // The packet gives the caller 1505 at once, where it would otherwise wait for its response
  // timeout.
  if (!streamed) {
    rpc_logger().error("Failed to send RPC v2 response stream: {}", streamed.error());
    co_await send_response(*rpc.engine, sender_identity, request_id,
                           std::unexpected(rpc_builtin_error(rpc_code::kSendFailed, streamed.error())));
  }
}

boost::asio::awaitable<void> rpc_handle_response_stream(RpcContext rpc, TextStreamReader reader) {
  auto id = attribute(stream_header(reader), kRpcRequestIdAttribute);
  if (!id) {
    rpc_logger().error("RPC v2 response stream missing request_id attribute");
    co_return;
  }
  // Copied before the reader is moved away on the next step, since the view points into its
  // header.
  const std::string request_id(*id);
  auto text = co_await read_all(std::move(reader));
  if (!text) {
    rpc_logger().error("Failed to read RPC v2 response stream: {}", text.error());
    rpc.state->handle_stream_failure(request_id, text.error());
    co_return;
  }
  rpc.state->handle_response_stream(request_id, std::move(*text));
}

// ---- calling side -----------------------------------------------------------------------------

boost::asio::awaitable<RpcResult> perform_rpc(RpcContext rpc, rt::Clock& clock, PerformRpcParams params) {
  if (params.payload.size() > kMaxRpcPayloadBytes)
    co_return std::unexpected(rpc_builtin_error(rpc_code::kRequestPayloadTooLarge));
  // Taken before the send, so both deadlines include the sending time: if the send takes 2
  // seconds, 3 of the 5 seconds for the acknowledgement remain.
  const auto started = clock.now();
  const std::string id = create_random_id();
  auto ack = rpc.state->expect_ack(id, params.destination_identity);
  auto response = rpc.state->expect_response(id, params.destination_identity);
  // However the call ends, an abort of the calling task at any wait included, its pending
  // entries go with it.
  struct Withdraw {
    RpcState& state;
    const std::string& id;
    // Runs before the id is destroyed, because locals are destroyed in reverse order and this one
    // is declared later.
    ~Withdraw() { state.forget(id); }
  } withdraw{*rpc.state, id};

  auto packet = packet_to(params.destination_identity);
  auto* request = packet.mutable_rpc_request();
  request->set_id(id);
  request->set_method(std::move(params.method));
  request->set_payload(std::move(params.payload));
  // Compared as signed 64-bit values before narrowing: 5000000000 ms is sent as 4294967295, and a
  // negative timeout as 0. The local response deadline uses the value as given.
  const auto timeout_ms = std::min<std::chrono::milliseconds::rep>(params.response_timeout.count(),
                                                                   std::numeric_limits<std::uint32_t>::max());
  request->set_response_timeout_ms(static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(timeout_ms, 0)));
  request->set_version(1);
  if (auto sent = co_await send_packet(*rpc.engine, std::move(packet)); !sent) {
    co_return std::unexpected(rpc_builtin_error(rpc_code::kSendFailed, sent.error()));
  }

  rt::Sleep ack_deadline(clock, started + kRpcAckTimeout);
  rt::Sleep response_deadline(clock, started + params.response_timeout);
  // The wait has two phases. Until the acknowledgement comes, only its deadline is watched: with a
  // response timeout of 2 seconds and no reply at all, the call ends at 5 seconds with 1501. Once
  // acknowledged, the response deadline applies, even if it has already passed.
  bool acked = false;
  for (;;) {
    if (!acked) {
      auto got = co_await rt::select(ack, response, ack_deadline);
      if (got.index() == 0) {
        if (!std::get<0>(got)) break;  // the participant left, or the room closed
        acked = true;
        continue;
      }
      if (got.index() == 1) {
        // A response that overtakes the acknowledgement settles the call by itself.
        if (auto& r = std::get<1>(got)) co_return std::move(*r);
        break;
      }
      // The deadline came; an acknowledgement that arrived with it still counts.
      if (auto late = ack.try_take(); late && *late) {
        acked = true;
        continue;
      }
      co_return std::unexpected(rpc_builtin_error(rpc_code::kConnectionTimeout));
    }
    auto got = co_await rt::select(response, response_deadline);
    if (got.index() == 1) {
      // The last look favours a response that came together with the deadline. The outer optional
      // says that the channel had settled, the inner one that it holds a result and was not merely
      // closed.
      if (auto late = response.try_take(); late && *late) co_return std::move(**late);
      co_return std::unexpected(rpc_builtin_error(rpc_code::kResponseTimeout));
    }
    if (auto& r = std::get<0>(got)) co_return std::move(*r);
    break;
  }
  // Reached by the breaks above, each of which means that a channel closed without a value.
  co_return std::unexpected(rpc_builtin_error(rpc_code::kRecipientDisconnected));
}

}  // namespace vokari::room
