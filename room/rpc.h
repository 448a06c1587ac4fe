#pragma once
// Remote procedure calls between participants, both sides.
//
// Called side: every request is acknowledged first, then its method is looked up in the
// method table; an unknown method is answered with 1400 (a version 2 request stream is
// then never read), a handler's fault with 1500, an oversized version 1 result with 1504.
// Version 1 travels as RpcRequest/RpcAck/RpcResponse packets; version 2 carries the request
// and a successful response as text streams, the acknowledgement and errors as packets.
//
// Calling side: `perform_rpc` sends a version 1 request and waits for the acknowledgement
// and the response under its timeouts on the given clock. Its pending calls are settled by
// acknowledgements and responses, failed with 1503 when the participant called leaves or
// the room closes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "room/data_streams.h"
#include "room/engine_link.h"
#include "room/events.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::room {

struct RpcError {
  std::uint32_t code = 0;
  std::string message;
  std::optional<std::string> data;
  bool operator==(const RpcError&) const = default;
};

namespace rpc_code {
inline constexpr std::uint32_t kUnsupportedMethod = 1400;
inline constexpr std::uint32_t kRecipientNotFound = 1401;
inline constexpr std::uint32_t kRequestPayloadTooLarge = 1402;
inline constexpr std::uint32_t kUnsupportedServer = 1403;
inline constexpr std::uint32_t kUnsupportedVersion = 1404;
inline constexpr std::uint32_t kApplicationError = 1500;
inline constexpr std::uint32_t kConnectionTimeout = 1501;
inline constexpr std::uint32_t kResponseTimeout = 1502;
inline constexpr std::uint32_t kRecipientDisconnected = 1503;
inline constexpr std::uint32_t kResponsePayloadTooLarge = 1504;
inline constexpr std::uint32_t kSendFailed = 1505;
}  // namespace rpc_code

// A built-in error: the code with its fixed message. Codes outside the table get the
// message "Unknown RPC error".
RpcError rpc_builtin_error(std::uint32_t code, std::optional<std::string> data = std::nullopt);
rarizur::RpcError to_proto(const RpcError& error);
RpcError rpc_error_from(const rarizur::RpcError& error);

// Largest payload of a version 1 request or response, in UTF-8 bytes (this size is allowed).
inline constexpr std::size_t kMaxRpcPayloadBytes = 15360;
inline constexpr std::chrono::milliseconds kDefaultRpcResponseTimeout{15000};
// How long a caller waits for the acknowledgement.
inline constexpr std::chrono::milliseconds kRpcAckTimeout{5000};

inline constexpr std::string_view kRpcRequestIdAttribute = "rz.rpc_request_id";
inline constexpr std::string_view kRpcRequestMethodAttribute = "rz.rpc_request_method";
inline constexpr std::string_view kRpcResponseTimeoutAttribute = "rz.rpc_request_response_timeout_ms";
inline constexpr std::string_view kRpcVersionAttribute = "rz.rpc_request_version";

// The timeout attribute: an optional '+' then digits, as unsigned 64-bit milliseconds;
// anything else (absent, empty, a sign alone, '-', other characters, overflow) is 15000.
std::chrono::milliseconds parse_rpc_timeout(std::optional<std::string_view> text);
// The version attribute read the same way as unsigned 32-bit; absent or unreadable is 0.
std::uint32_t parse_rpc_version(std::optional<std::string_view> text);

struct RpcInvocationData {
  std::string request_id;
  std::string caller_identity;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
};
using RpcResult = std::expected<std::string, RpcError>;
using RpcHandler = std::function<boost::asio::awaitable<RpcResult>(RpcInvocationData)>;

// The room's RPC state: the method table and the calling side's pending calls, each under
// a mutex of its own, never held while a message is sent or a handler runs.
class RpcState {
 public:
  void register_method(std::string method, RpcHandler handler);
  void unregister_method(const std::string& method);
  std::shared_ptr<const RpcHandler> lookup(const std::string& method) const;

  // Calling side. Each returns the receiving end the waiting call reads.
  rt::OneshotReceiver<bool> expect_ack(const std::string& request_id, std::string destination);
  rt::OneshotReceiver<RpcResult> expect_response(const std::string& request_id, std::string destination);
  // Forgets a call (its own timeout or failed send).
  void forget(const std::string& request_id);

  void handle_ack(const std::string& request_id);
  void handle_response(const std::string& request_id, std::optional<std::string> payload,
                       std::optional<RpcError> error);
  // The engine's event of a version 1 response.
  void handle_response(const rtc_engine::event::RpcResponse& response);
  // A version 2 response stream read whole, or failed while reading.
  void handle_response_stream(const std::string& request_id, std::string payload);
  void handle_stream_failure(const std::string& request_id, const std::string& error);
  // The calls addressed to `identity` see their channels closed; the entries stay until
  // settled or swept.
  void participant_gone(const std::string& identity);
  // Every waiting call ends with 1503; the acknowledgement table is emptied.
  void close();

  std::size_t pending_acks() const;
  std::size_t pending_responses() const;

 private:
  template <class T>
  struct Pending {
    std::string destination;
    rt::OneshotSender<T> sender;
  };
  std::optional<Pending<RpcResult>> take_response(const std::string& request_id);

  mutable std::mutex methods_mutex_;
  std::map<std::string, std::shared_ptr<const RpcHandler>> methods_;
  mutable std::mutex acks_mutex_;
  std::map<std::string, Pending<bool>> acks_;
  mutable std::mutex responses_mutex_;
  std::map<std::string, Pending<RpcResult>> responses_;
};

// What the RPC tasks use of the room.
struct RpcContext {
  std::shared_ptr<RpcState> state;
  std::shared_ptr<EngineLink> engine;
  StreamBatchSender streams;
  std::shared_ptr<rt::Clock> clock;  // stamps the response streams
};

// Serves one version 1 request (a room task per request). A request without a caller
// identity is dropped with a warning.
// Aborted: an acknowledgement already sent stays sent; the caller gets no response and
// times out.
boost::asio::awaitable<void> rpc_serve_request(RpcContext rpc, rtc_engine::event::RpcRequest request);
// Serves one version 2 request stream from `sender_identity`.
// Aborted: as rpc_serve_request; a response stream half sent is never finished.
boost::asio::awaitable<void> rpc_v2_serve_request(RpcContext rpc, TextStreamReader reader, std::string sender_identity);
// Settles a pending call with a version 2 response stream.
// Aborted: the call stays pending until its own timeout or the room's close settles it.
boost::asio::awaitable<void> rpc_handle_response_stream(RpcContext rpc, TextStreamReader reader);

struct PerformRpcParams {
  std::string destination_identity;
  std::string method;
  std::string payload;
  std::chrono::milliseconds response_timeout = kDefaultRpcResponseTimeout;
};
// Calls a method on another participant (version 1): 1402 for a payload over the limit,
// 1505 when the request cannot be sent, 1501 without an acknowledgement in time, 1502
// without a response in time, 1503 when the participant leaves or the room closes.
// Aborted: the request may have gone out; the call's pending entries are withdrawn, so a
// late acknowledgement or response is dropped.
boost::asio::awaitable<RpcResult> perform_rpc(RpcContext rpc, rt::Clock& clock, PerformRpcParams params);

}  // namespace vokari::room
