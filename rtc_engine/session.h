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

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/core/runtime.h"
#include "media/peer/data_channel.h"
#include "media/peer/peer_connection.h"
#include "rtc_engine/data_channels.h"
#include "rtc_engine/data_packets.h"
#include "rtc_engine/engine_options.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/publisher_negotiation.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/signal/signal_client.h"
#include "utils/async/runtime.h"

namespace vokari::room {
class E2eeManager;
}

namespace vokari::rtc_engine {

// A value behind its own short lock; never held across a wait.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};


// --- the shared state ------------------------------------------------------------------

// Where a session's data-track traffic goes: each packet received on a "_data_track"
// channel (called on the media library's thread, so it must not wait), the server's
// data-track responses (publish and unpublish answers, subscriber handles) and the data
// tracks each participant update announces, by participant identity (the local
// participant's own record left out). An empty hook: that traffic is dropped.
struct DataTrackHooks {
  using Publications = std::map<std::string, std::vector<pb::DataTrackInfo>>;
  std::function<void(ByteView packet)> packet;
  std::function<void(const pb::SignalResponse& response)> response;
  std::function<void(const Publications& publications)> publications;
};

// Where time comes from (tests: a manual clock) and how the signalling client connects.
struct SessionEnvironment {
  std::shared_ptr<rt::Clock> clock;  // the system clock when empty
  SignalEnvironment signal;
  // Opens the encrypted data packets received; none: they are dropped with a warning.
  DataDecryptor data_decryptor;
  DataTrackHooks data_tracks;
};

// The send path's fields (thresholds, message-size limit, reliable numbering) are the
// session's own: the data-channel task shares them with it.
struct SessionShared : std::enable_shared_from_this<SessionShared>, DataSendFields {
  SessionShared();
  ~SessionShared();
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // Fixed at connect.
  std::shared_ptr<PeerTransport> publisher;
  std::shared_ptr<PeerTransport> subscriber;  // absent in single-PC mode
  rt::MonoTime created_at{};
  std::shared_ptr<SignalClient> signal_client;
  // Tests stand in for the server here: when set, requests go to it, not to the client.
  std::function<void(pb::SignalRequest)> request_recorder;
  std::string local_sid;
  std::string local_identity;
  EngineOptions options;
  std::shared_ptr<rt::Clock> clock;
  rt::asio::any_io_executor executor;
  std::shared_ptr<media::MediaRuntime> runtime;
  std::shared_ptr<room::E2eeManager> e2ee_manager;
  bool single_pc_mode = false;
  bool subscriber_primary = false;
  bool fast_publish = false;

  // The publisher's own data channels and the send path.
  media::DataChannel reliable_channel;
  media::DataChannel lossy_channel;
  media::DataChannel data_track_channel;
  rt::QueueSender<DataChannelRequest> data_requests;
  std::shared_ptr<DcSender> data_track_sender;
  // Fixed at connect.
  DataTrackHooks data_tracks;

  // Queues and signals.
  rt::QueueSender<RtcEvent> rtc_event_sender;
  rt::QueueSender<SessionEvent> session_events;
  // A receiver of the close signal, for tasks started later (its sender is the
  // RtcSession's, so the shared state never keeps the signal's owner alive).
  rt::WatchReceiver<bool> close_signal;
  rt::Notify connection_changed;

  // Incoming data: every message of a data channel the session reads goes through it
  // (decoding, de-duplication of reliable packets, decryption, the one event per packet).
  std::shared_ptr<IncomingDataPackets> incoming;

  // Tables resolved by the server's responses.
  Guarded<std::map<std::string, rt::OneshotSender<pb::TrackInfo>>> pending_publications;
  Guarded<std::map<std::uint32_t, rt::OneshotSender<pb::RequestResponse>>> pending_requests;
  Guarded<std::map<std::uint32_t, rt::OneshotSender<pb::StoreDataBlobResponse>>> pending_blob_stores;
  Guarded<std::map<std::uint32_t, rt::OneshotSender<pb::GetDataBlobResponse>>> pending_blob_gets;
  // Single-PC mode: media id -> track id, from the publisher's answers.
  Guarded<std::map<std::string, std::string>> answer_track_ids;
  // (media id, stream id) pairs already reported as MediaTrack.
  Guarded<std::set<std::pair<std::string, std::string>>> reported_media_tracks;
  // Present only while a resume collects the participants the server reports.
  Guarded<std::optional<std::set<ParticipantIdentity>>> seen_identities;

  // Data channels that the server opened.
  Guarded<std::optional<media::DataChannel>> received_lossy_channel;
  Guarded<std::optional<media::DataChannel>> received_reliable_channel;
  Guarded<std::optional<media::DataChannel>> received_data_track_channel;

  // Publisher negotiation: its state machine, debouncer and answer wait are its own; the
  // answer handler tells it when the publisher's answer is applied. Closed with the session.
  std::shared_ptr<PublisherNegotiation> negotiation;
  // Set by every negotiation request, and at connect when the join carried the initial
  // offer (the server answers that one; no negotiation is started). The publisher wait asks
  // for a negotiation itself while it is false.
  std::atomic<bool> negotiation_requested{false};

  std::atomic<bool> closed{false};
  std::atomic<bool> disconnect_requested{false};
};

// The record that session close takes out: the close signal's owner and the task handles.
struct SessionTasks {
  rt::WatchSender<bool> close_sender;
  std::vector<rt::JoinHandle<void>> handles;
};

class RtcSession {
 public:
  RtcSession(std::shared_ptr<SessionShared> shared, SessionTasks tasks);
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;
  // Releasing a session: the close signal's owner goes (so the tasks end) and the shared
  // state is released once the last task and handler let go of it.
  ~RtcSession();

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }
  // The close record, once; empty afterwards. Taking it also ends the publisher
  // negotiation: no further offer is started (one already being made goes on).
  std::optional<SessionTasks> take_tasks();

 private:
  std::shared_ptr<SessionShared> shared_;
  std::mutex tasks_mutex_;
  std::optional<SessionTasks> tasks_;
};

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
// queued and the signalling connection closed by a task of its own.
rt::asio::awaitable<std::expected<SessionConnection, EngineError>> session_connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<room::E2eeManager> e2ee_manager,
    SessionEnvironment env = {});

// --- waiting for the transports --------------------------------------------------------

// Connection-state counters taken at some earlier moment (a resume's start).
struct TransportSnapshot {
  std::uint32_t publisher_connected = 0;
  std::uint32_t publisher_other = 0;
  std::uint32_t subscriber_connected = 0;
  std::uint32_t subscriber_other = 0;
};
TransportSnapshot transport_snapshot(const SessionShared& session);

inline constexpr rt::Duration kTransportWaitLimit = std::chrono::seconds(15);
inline constexpr rt::Duration kTransportPollPeriod = std::chrono::milliseconds(50);

// Until the transports that matter for this session are Connected: at most 15 s.
// Aborted: nothing changes; the wait only polls.
rt::asio::awaitable<std::expected<void, EngineError>> wait_pc_connection(std::shared_ptr<SessionShared> session,
                                                                         rt::Duration settle,
                                                                         std::optional<TransportSnapshot> snapshot);
// Until the publisher is Connected and `channel` is open: at most 15 s.
// Aborted: a negotiation it asked for goes on; nothing is withdrawn.
rt::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected(
    std::shared_ptr<SessionShared> session, media::DataChannel channel);

// --- requests ---------------------------------------------------------------------------

// Sends one request to the server; the outcome is not reported.
inline void send_signal_request(SessionShared& session, pb::SignalRequest request) {
  if (session.request_recorder) {
    session.request_recorder(std::move(request));
  } else if (session.signal_client) {
    session.signal_client->send(std::move(request));
  }
}

// --- closing ---------------------------------------------------------------------------

// The session's one way of asking the engine to close or reconnect.
void emit_session_close(SessionShared& session, event::Close close);
void emit_session_close(SessionShared& session, std::string source, DisconnectReason reason,
                        ReconnectReason reconnect_reason, LeaveAction action, bool retry_now);

// --- task loops ------------------------------------------------------------------------

inline constexpr rt::Duration kHandlerWatchdog = std::chrono::seconds(10);

// Each loop hands its events one at a time to a handler task under the watchdog, until the
// close signal changes or the queue ends. Aborted: events still queued stay unhandled, and a
// handler under way runs on to its end alone.

rt::asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                      rt::WatchReceiver<bool> close);
rt::asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session,
                                           rt::QueueReceiver<RtcEvent> events, rt::WatchReceiver<bool> close);

// The same loops around other handlers (tests). Aborted: as above.
using SignalHandler =
    std::function<rt::asio::awaitable<std::expected<void, EngineError>>(std::shared_ptr<SessionShared>, pb::SignalResponse)>;
using RtcHandler =
    std::function<rt::asio::awaitable<std::expected<void, EngineError>>(std::shared_ptr<SessionShared>, RtcEvent)>;
rt::asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                      rt::WatchReceiver<bool> close, SignalHandler handler);
rt::asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session,
                                           rt::QueueReceiver<RtcEvent> events, rt::WatchReceiver<bool> close,
                                           RtcHandler handler);

// The data-track sender's task until the close signal changes; then the sender is closed.
// Aborted: the sender is not closed and its task runs on until it is.
rt::asio::awaitable<void> dc_send_task(std::shared_ptr<DcSender> sender, rt::WatchReceiver<bool> close);

// --- handlers (one event each; an error is logged by the loop) -------------------------
// Aborted: what the handler had done stays done (a description may be half applied, an
// answer not sent); the event is not handled again.

using HandlerResult = std::expected<void, EngineError>;

// One server response that arrived after the join.
rt::asio::awaitable<HandlerResult> handle_signal_event(std::shared_ptr<SessionShared> session,
                                                       pb::SignalResponse response);
// One event of the media library's callbacks.
rt::asio::awaitable<HandlerResult> handle_rtc_event(std::shared_ptr<SessionShared> session, RtcEvent event);

// Fills the peer connection's handler slots and the transport's offer handler; each
// forwards to `events`.
void connect_peer_callbacks(PeerTransport& transport, rt::QueueSender<RtcEvent> events);
// Fills one data channel's message and buffered-amount slots.
void connect_channel_callbacks(const media::DataChannel& channel, DataPacketKind kind,
                               rt::QueueSender<RtcEvent> events);

// Asks the session's negotiation for a publisher offer and marks the request; never waits
// for it.
void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session);

}  // namespace vokari::rtc_engine
