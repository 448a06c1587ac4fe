#pragma once
// Joining: `session_connect` joins the room through the signalling client, builds the
// publisher transport (and the subscriber transport unless one peer connection carries both
// directions), opens the publisher's data channels, wires the media library's callbacks to
// the session's RtcEvent queue and starts the session's tasks. It returns the session, the
// join response and the receiving end of the session's SessionEvent queue. Waiting until
// the transports are connected is the caller's next step (transport_wait.h).

#include <expected>
#include <memory>
#include <string>

#include "media/peer/peer_connection.h"
#include "rtc_engine/engine_options.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/session_shared.h"
#include "utils/async/runtime.h"

namespace vokari::room {
class E2eeManager;
}

namespace vokari::rtc_engine {

struct SessionConnection {
  std::shared_ptr<RtcSession> session;
  pb::JoinResponse join;
  rt::QueueReceiver<SessionEvent> events;
};

// Our configuration, with the server's ICE servers when we name none and relay-only
// transport when the server asks for it; from a join or a reconnect response.
media::RtcConfiguration configuration_for(media::RtcConfiguration config, const pb::JoinResponse& join);
media::RtcConfiguration configuration_for(media::RtcConfiguration config, const pb::ReconnectResponse& reconnect);

// Joins and builds the session. Must run on the task runtime (it starts tasks there).
// Aborted: no session is returned; once the server has answered the join, the leave is
// handed to the signalling connection, which is closed without waiting (its writer sends
// the leave, then the close frame, and ends by itself): no task of connect's runs on.
rt::asio::awaitable<std::expected<SessionConnection, EngineError>> session_connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<room::E2eeManager> e2ee_manager,
    SessionEnvironment env = {});

}  // namespace vokari::rtc_engine
