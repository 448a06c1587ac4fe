#pragma once
// The session's task loops: the signalling loop and the media library's event loop each
// hand their events one at a time to a handler, and the data-track sender's task.

#include <functional>
#include <memory>

#include "rtc_engine/data_channels.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session_shared.h"
#include "rtc_engine/signal/signal_client.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {

inline constexpr rt::Duration kHandlerWatchdog = std::chrono::seconds(10);

// Each loop hands its events one at a time to a handler task under the watchdog, until the
// close signal changes or the queue ends; `rtc_session_task` handles a received data
// packet itself. Aborted: events still queued stay unhandled, and a
// handler under way runs on to its end alone.

rt::asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                      rt::WatchReceiver<bool> close);
rt::asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<RtcEvent> events,
                                           rt::WatchReceiver<bool> close);

// The same loops around other handlers (tests). Aborted: as above.
using SignalHandler = std::function<rt::asio::awaitable<std::expected<void, EngineError>>(
    std::shared_ptr<SessionShared>, pb::SignalResponse)>;
using RtcHandler =
    std::function<rt::asio::awaitable<std::expected<void, EngineError>>(std::shared_ptr<SessionShared>, RtcEvent)>;
rt::asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                      rt::WatchReceiver<bool> close, SignalHandler handler);
rt::asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<RtcEvent> events,
                                           rt::WatchReceiver<bool> close, RtcHandler handler);

// The data-track sender's task until the close signal changes; then the sender is closed.
// Aborted: the sender is not closed and its task runs on until it is.
rt::asio::awaitable<void> dc_send_task(std::shared_ptr<DcSender> sender, rt::WatchReceiver<bool> close);

}  // namespace vokari::rtc_engine
