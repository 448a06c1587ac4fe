#pragma once
// The handler of the media library's callbacks, and the wiring of those callbacks to the
// session's RtcEvent queue.

#include <memory>

#include "media/peer/data_channel.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session_shared.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {

// One event of the media library's callbacks.
// Aborted: what the handler had done stays done (a description may be half applied, an
// answer not sent); the event is not handled again.
rt::asio::awaitable<HandlerResult> handle_rtc_event(std::shared_ptr<SessionShared> session, RtcEvent event);
// A received data packet: decoded, opened and queued for the engine; never waits.
HandlerResult handle_received_data(SessionShared& session, const rtc_event::Data& event);

// Fills the peer connection's handler slots and the transport's offer handler; each
// forwards to `events`.
void connect_peer_callbacks(PeerTransport& transport, rt::QueueSender<RtcEvent> events);
// Fills one data channel's message slot (forwarding to `events`) and its buffered-amount
// slot (counting in the send path's `reports`, and waking it through `requests` when
// packets wait).
void connect_channel_callbacks(const media::DataChannel& channel, DataPacketKind kind, rt::QueueSender<RtcEvent> events,
                               rt::QueueSender<DataChannelRequest> requests, std::shared_ptr<SentReports> reports);

}  // namespace vokari::rtc_engine
