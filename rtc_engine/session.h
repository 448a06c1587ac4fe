#pragma once
// One signalling session with the media server, with its peer transports, data channels,
// tasks and shared flags.
//
// `session_connect` joins the room through the signalling client, builds the publisher
// transport (and the subscriber transport unless one peer connection carries both
// directions), opens the publisher's data channels, wires the media library's callbacks
// to the session's RtcEvent queue and starts the session's tasks. It returns the session,
// the join response and the receiving end of the session's SessionEvent queue. Waiting
// until the transports are connected is the caller's next step (`wait_pc_connection`).
//
// The session's state lives in one shared record, `SessionShared`: the tasks and the
// handlers hold it by shared reference, the media library's callbacks by weak reference.
// The `RtcSession` object the caller gets holds that record plus, behind a short lock, the
// sending end of the close signal and the handles of the tasks; closing takes them out,
// and releasing a session that was never closed drops the sending end, which ends the
// tasks.
//
// Its parts, one header each: the shared record and the acts every part uses
// (session_shared.h), the session object (rtc_session.h), joining (session_connect.h), the
// transport waits (transport_wait.h), the task loops (session_tasks.h) and the two event
// handlers (signal_responses.h, rtc_event_handler.h). This header gathers them.

#include "rtc_engine/rtc_event_handler.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/session_connect.h"
#include "rtc_engine/session_shared.h"
#include "rtc_engine/session_tasks.h"
#include "rtc_engine/signal_responses.h"
#include "rtc_engine/transport_wait.h"
