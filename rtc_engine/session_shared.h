#pragma once
// The shared record of one session (`SessionShared`): its transports, data channels, send
// path, queues, tables resolved by the server's responses and flags. The tasks and the
// handlers hold it by shared reference, the media library's callbacks by weak reference.
// Also what a session connects with (`SessionEnvironment`), and the few acts every part of
// the session uses: sending a request, asking the engine to close or reconnect, asking for
// a publisher negotiation.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/factory/runtime.h"
#include "media/peer/data_channel.h"
#include "rtc_engine/data_channels.h"
#include "rtc_engine/data_packets.h"
#include "rtc_engine/engine_options.h"
#include "rtc_engine/guarded.h"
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
  // The peer-connection factory the session's connections are made with; none: the
  // process-wide one. Benchmarks give each of two engines in one process a factory (and so
  // network and worker threads) of its own, as two people on two machines have.
  std::shared_ptr<media::MediaRuntime> runtime;
};

// The factory `env` names, else the process-wide one.
inline std::shared_ptr<media::MediaRuntime> runtime_of(const SessionEnvironment& env) {
  return env.runtime ? env.runtime : media::media_runtime_instance();
}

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
  // The session has left: its leave went to the signalling client, or the server asked for
  // the disconnect and none goes. Set once; however many closes run, one leave goes.
  std::atomic<bool> left{false};
};

// Sends one request to the server; the outcome is not reported.
inline void send_signal_request(SessionShared& session, pb::SignalRequest request) {
  if (session.request_recorder) {
    session.request_recorder(std::move(request));
  } else if (session.signal_client) {
    session.signal_client->send(std::move(request));
  }
}

// Tells the server the client leaves, once per session (`left`); nothing when the server
// itself asked for the disconnect.
void session_send_leave(SessionShared& session, DisconnectReason reason);
// Leaves (as above) and closes the signalling connection without waiting: its writer sends
// the leave, then the close frame, and ends by itself. For paths that can no longer wait.
void session_leave_now(SessionShared& session, DisconnectReason reason);

// The session's one way of asking the engine to close or reconnect.
void emit_session_close(SessionShared& session, event::Close close);
void emit_session_close(SessionShared& session, std::string source, DisconnectReason reason,
                        ReconnectReason reconnect_reason, LeaveAction action, bool retry_now);

// Asks the session's negotiation for a publisher offer and marks the request; never waits
// for it.
void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session);

// What each handler of one event gives back; an error is logged by its loop.
using HandlerResult = std::expected<void, EngineError>;

}  // namespace vokari::rtc_engine
