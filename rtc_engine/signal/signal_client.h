#pragma once
// The media server's signalling client: one signalling session of the media-room stack
// over a secure WebSocket carrying the server's client protocol (SignalRequest from us,
// SignalResponse from the server, each one binary Protocol Buffers message).
//
// Connect joins the room: it opens the connection on the newer path (one peer connection
// for both directions) when asked, falls back to the older path when the server answers
// the newer one with HTTP 404, and waits for the join response; each path has its own time
// limit. Afterwards the client
//  - writes every request at once while the connection is up, and queues them while it is
//    down; after a resume it holds what it queued until `resume_completed` (requests made
//    after the resume are written at once);
//  - hands every server response to its event stream, followed by a close notice when the
//    connection is lost (not when it is closed on purpose);
//  - keeps the newest access token (refresh-token and room-moved responses);
//  - sends a keep-alive Ping every ping interval of the join response and treats a server
//    silent for the ping timeout as a lost connection.
// Debug texts print no token, TURN credential or session description.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/signal/signal_options.h"
#include "utils/async/runtime.h"
#include "utils/net/ws_link.h"

namespace vokari::rtc_engine {

namespace pb = ::vokari::rarizur;
using net::WsLink;

// The connection was lost; `reason` says how.
struct SignalClosed {
  std::string reason;
};
using SignalEvent = std::variant<pb::SignalResponse, SignalClosed>;

// Where time comes from and which certificates are trusted besides the compiled-in roots.
struct SignalEnvironment {
  std::shared_ptr<rt::Clock> clock;       // the system clock when empty
  std::vector<std::string> extra_ca_pem;  // tests: their own certificate authority
  // Tests: wraps each new connection's link (to hold or fail its operations).
  std::function<std::shared_ptr<WsLink>(std::shared_ptr<WsLink>)> wrap_link = {};
};

class SignalClient;

struct SignalConnection {
  std::shared_ptr<SignalClient> client;
  pb::JoinResponse join;
  rt::QueueReceiver<SignalEvent> events;
};

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  struct State;

  // Joins: `url` is "wss://host[:port][/prefix]". The access token travels in the
  // request's Authorization header.
  // Aborted: a connection being opened is dropped; if the server had answered the join,
  // it is not told that we leave.
  static rt::asio::awaitable<std::expected<SignalConnection, SignalError>> connect(rt::asio::any_io_executor executor,
                                                                                   std::string url, std::string token,
                                                                                   SignalOptions options,
                                                                                   SignalEnvironment env = {});

  // Writes `request` when the connection is up, else queues it. Reports nothing.
  void send(pb::SignalRequest request);

  // Resumes the signalling session on a new connection (the current one, if any, is
  // dropped): the server's ReconnectResponse, or the error (its leave request, its
  // HTTP refusal, a time-out, ...).
  // Aborted: the old connection is cut (what its writer had not written waits for the next
  // resume) and the new one is dropped: the client is left without a connection.
  rt::asio::awaitable<std::expected<pb::ReconnectResponse, SignalError>> resume(pb::ReconnectReason reason);

  // The resume is complete: what was queued while the connection was down goes out.
  void resume_completed();

  bool is_connected() const;
  bool single_pc_mode() const;
  std::string url() const;
  std::string token() const;

  // Closes the connection (a close frame) and ends the event stream. Later sends are
  // dropped. Idempotent.
  // Aborted: the client is closed all the same; the close frame may not have gone out.
  rt::asio::awaitable<void> close();
  // The same close without waiting: the connection's writer still writes what was handed
  // to it before this call, then the close frame, and its tasks end by themselves (within
  // the closing handshake's limit). For the paths that can no longer wait (an aborted wait).
  void close_now();

  explicit SignalClient(std::shared_ptr<State> state);
  ~SignalClient();

 private:
  std::shared_ptr<State> state_;
};

// Debug texts of protocol messages: field names and values, with tokens, TURN
// credentials and session descriptions replaced by a placeholder.
std::string describe(const google::protobuf::Message& message);

}  // namespace vokari::rtc_engine
