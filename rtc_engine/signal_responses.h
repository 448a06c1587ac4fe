#pragma once
// The handler of the server's responses that arrive after the join.

#include <memory>

#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/session_shared.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {

// One server response that arrived after the join.
// Aborted: what the handler had done stays done (a description may be half applied, an
// answer not sent); the event is not handled again.
rt::asio::awaitable<HandlerResult> handle_signal_event(std::shared_ptr<SessionShared> session,
                                                       pb::SignalResponse response);

}  // namespace vokari::rtc_engine
