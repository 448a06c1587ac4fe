// Joining: the signalling connection, the transports, the data channels and the tasks.
#include <algorithm>

#include "media/peer/async.h"
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/sdp_munging.h"
#include "rtc_engine/session.h"
#include "rtc_engine/session_connect.h"
#include "rtc_engine/session_ops.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& session_connect_lg() { return log::logger("rtc.session"); }

// Closes what connect made so far unless connect got to the end.
class ReleaseOnFailure {
 public:
  // Takes the record by reference, so it must be declared after the `session` pointer that owns
  // it; it is then destroyed first.
  explicit ReleaseOnFailure(SessionShared& s) : s_(s) {}
  ReleaseOnFailure(const ReleaseOnFailure&) = delete;
  ReleaseOnFailure& operator=(const ReleaseOnFailure&) = delete;
  ~ReleaseOnFailure() {
    if (done_) return;
    // The channels go in reverse of the order they were stored. An early failure leaves slots that
    // were never filled, so an empty one is not closed, only reset.
    for (auto* channel : {&s_.data_track_channel, &s_.lossy_channel, &s_.reliable_channel}) {
      if (!channel->empty()) channel->close();
      *channel = {};
    }
    // Either transport can be missing here: single-PC mode makes no subscriber, and a failed first
    // connection leaves both null.
    if (s_.subscriber) s_.subscriber->close();
    if (s_.publisher) s_.publisher->close();
    s_.subscriber.reset();
    s_.publisher.reset();
    // The runtime is let go after the transports, because its factory made their peer connections.
    s_.runtime.reset();
  }
  void done() { done_ = true; }

 private:
  SessionShared& s_;
  bool done_ = false;
};

// Leaves the room and closes the signalling connection of a connect that failed after
// the join (without it the server keeps the participant listed, waiting for a resume,
// after the socket closes): `fail` on a failure connect reports, the destructor, without
// waiting, when connect is aborted at a wait.
class LeaveOnFailure {
 public:
  explicit LeaveOnFailure(SessionShared& s) : s_(&s) {}
  LeaveOnFailure(const LeaveOnFailure&) = delete;
  LeaveOnFailure& operator=(const LeaveOnFailure&) = delete;
  ~LeaveOnFailure() {
    if (s_) session_leave_now(*s_, DisconnectReason::ClientInitiated);
  }
  void done() { s_ = nullptr; }
  // Leaves and closes, then hands back `error`: the leave is written before connect
  // reports, so a next join meets no ghost of this one.
  asio::awaitable<std::unexpected<EngineError>> fail(EngineError error) {
    // Taking the pointer out before the wait disarms the destructor, so one failure does not leave
    // and close a second time when the guard goes out of scope.
    if (SessionShared* s = std::exchange(s_, nullptr)) {
      session_send_leave(*s, DisconnectReason::ClientInitiated);
      co_await s->signal_client->close();
    }
    co_return std::unexpected(std::move(error));
  }

 private:
  SessionShared* s_;
};

// One loop adds both kinds: indexes below `audio` are audio, the rest video. With 3 and 3, indexes
// 0 to 2 give audio and 3 to 5 give video. The first failure ends the loop, and the sections added
// before it stay.
std::expected<void, EngineError> add_receive_only_sections(const media::PeerConnection& pc, std::uint32_t audio,
                                                           std::uint32_t video) {
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::RecvOnly;
  for (std::uint32_t i = 0; i < audio + video; ++i) {
    const auto type = i < audio ? media::MediaType::Audio : media::MediaType::Video;
    auto t = media::peer_connection_add_transceiver_for_media(pc, type, init);
    if (!t) return std::unexpected(EngineError(t.error()));
  }
  return {};
}

// The client's protocol version; data channels are negotiated from 18 on.
constexpr int kClientProtocol = 18;

// The publisher's three channels, kept in the session.
std::expected<void, EngineError> make_publisher_channels(SessionShared& s, bool negotiated) {
  // The session's channel fields change only when all three channels were made; on an error the
  // old handles stay as they were.
  auto channels = create_data_channels(s.publisher->peer_connection(), negotiated);
  if (!channels) return std::unexpected(channels.error());
  s.reliable_channel = std::move(channels->reliable);
  s.lossy_channel = std::move(channels->lossy);
  s.data_track_channel = std::move(channels->data_track);
  return {};
}

// The offer sent with the join in single-PC mode; none when the transport is not in that
// mode or the offer cannot be made. It is kept as the transport's pending local
// description, to be set just before the server's answer.
asio::awaitable<std::optional<pb::SessionDescription>> make_initial_offer(PeerTransport& publisher) {
  // The mode is part of the transport's guarded state, so it is copied out first and the offer is
  // made outside `with_state`.
  bool single_pc = false;
  co_await publisher.with_state([&](TransportState& s) { single_pc = s.single_pc_mode; });
  if (!single_pc) co_return std::nullopt;
  auto made =
      co_await media::async_create_offer(publisher.peer_connection(), media::OfferOptions{}, asio::use_awaitable);
  // A failed offer does not fail the join. The join then goes without one, and if the session ends
  // up in single-PC mode, the last step of `session_connect` asks for an ordinary negotiation
  // instead.
  if (!made) {
    session_connect_lg().warn("failed to create initial publisher offer: {}", EngineError(made.error()).debug_string());
    co_return std::nullopt;
  }
  media::SessionDescription offer = std::move(*made);
  // Both rewrites work on this text in turn, the second on what the first left, and the result is
  // what the server receives.
  std::string text = offer.to_string();
  accept_rewrite(offer, text, munge_inactive_to_recvonly(text), "");
  accept_rewrite(offer, text, strip_opus_nack(text), "");
  dump_sdp(publisher.clock(), "oferta_inicial", text);
  // A clone is kept because the server's answer only fits the offer it was sent; making a new
  // offer later would not do.
  co_await publisher.with_state([&](TransportState& s) { s.pending_local_description = offer.clone(); });
  pb::SessionDescription sent;
  sent.set_type("offer");
  sent.set_sdp(std::move(text));
  sent.set_id(0);
  co_return sent;
}

template <class Response>
media::RtcConfiguration with_server_settings(media::RtcConfiguration config, const Response& response) {
  // The two lists are never merged. If our configuration names one server and the response two,
  // the result has our one; if ours names none, it has the response's two.
  if (config.ice_servers.empty()) {
    for (const auto& s : response.ice_servers()) {
      media::IceServer server;
      server.urls.assign(s.urls().begin(), s.urls().end());
      server.username = s.username();
      server.password = s.credential();
      config.ice_servers.push_back(std::move(server));
    }
  }
  // Other values leave the transport type alone, so a relay-only choice of our own is not undone
  // by the server.
  if (response.has_client_configuration() && response.client_configuration().force_relay() == pb::ENABLED)
    config.ice_transport_type = media::IceTransportsType::Relay;
  return config;
}

// The publisher's own channels report an unexpected close while the session is up.
void watch_publisher_channel(const media::DataChannel& channel, std::weak_ptr<SessionShared> weak, std::string label) {
  // The session holds this channel, so the callback keeps only a weak reference; a strong one
  // would be a cycle that keeps both alive.
  channel.set_on_state_change([weak = std::move(weak), label = std::move(label)](media::DataChannelState state) {
    if (state != media::DataChannelState::Closed) return;
    auto session = weak.lock();
    // An orderly close sets `closed` before it closes the transports, so the channel closes that
    // follow from it are not reported as errors.
    if (!session || session->closed.load() || session->disconnect_requested.load()) return;
    if (session->publisher &&
        session->publisher->peer_connection().connection_state() == media::PeerConnectionState::Connected)
      session_connect_lg().error("publisher data channel '{}' closed unexpectedly", label);
  });
}

}  // namespace

media::RtcConfiguration configuration_for(media::RtcConfiguration config, const pb::JoinResponse& join) {
  return with_server_settings(std::move(config), join);
}
media::RtcConfiguration configuration_for(media::RtcConfiguration config, const pb::ReconnectResponse& reconnect) {
  return with_server_settings(std::move(config), reconnect);
}

// The coroutine frame's own new and delete match (see README: GCC 12 and coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<SessionConnection, EngineError>> session_connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<room::E2eeManager> e2ee_manager,
    SessionEnvironment env) {
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<SessionShared>();
  SessionShared& s = *session;
  s.executor = rt::detail::base_executor(executor);
  s.clock = env.clock ? env.clock : std::make_shared<rt::SystemClock>(s.executor);
  s.created_at = s.clock->now();
  auto [events_tx, events_rx] = rt::make_queue<SessionEvent>();
  s.session_events = std::move(events_tx);
  s.runtime = runtime_of(env);
  s.e2ee_manager = std::move(e2ee_manager);
  // Declared before `leave_on_failure` and so destroyed after it: on a failure past the join, the
  // leave goes out first and the channels and transports close afterwards.
  ReleaseOnFailure release(s);

  // Set before the options are used, so it reaches both a publisher made before the join and the
  // configuration derived from the response.
  options.rtc_configuration.enable_sctp_snap = true;
  std::optional<pb::SessionDescription> initial_offer;
  bool premade_publisher = false;

  // The join carries the publisher's offer in this mode, so the publisher must exist before the
  // server has answered. It starts with our configuration alone; the server's settings are applied
  // after the join.
  if (options.single_pc_mode) {
    auto pc = s.runtime->factory().create_peer_connection(options.rtc_configuration);
    if (!pc) co_return std::unexpected(EngineError(pc.error()));
    s.publisher = PeerTransport::create(std::move(*pc), TransportTarget::Publisher, true, s.clock);
    premade_publisher = true;
    // The server's protocol is not known yet, so negotiated channels are assumed here and made
    // anew below if that turns out wrong.
    if (auto r = make_publisher_channels(s, true); !r) co_return std::unexpected(r.error());
    if (auto r = add_receive_only_sections(s.publisher->peer_connection(), 3, 3); !r)
      co_return std::unexpected(r.error());
    initial_offer = co_await make_initial_offer(*s.publisher);
  }

  SignalOptions signal_options = options.signal_options;
  // Copied, not moved: whether an offer went with the join decides at the end if a negotiation is
  // started.
  signal_options.offer = initial_offer;
  auto connected = co_await SignalClient::connect(executor, std::move(url), std::move(token), std::move(signal_options),
                                                  std::move(env.signal));
  if (!connected) co_return std::unexpected(EngineError(std::move(connected.error())));
  s.signal_client = connected->client;
  // From here on a failure leaves the room the server has joined us to.
  LeaveOnFailure leave_on_failure(s);

  const pb::JoinResponse& join = connected->join;
  session_connect_lg().debug("received JoinResponse: {}", describe(join));

  s.subscriber_primary = join.subscriber_primary();
  s.fast_publish = join.fast_publish();
  // The mode is the one the signalling client ended up with, which can differ from the one asked
  // for in the options.
  s.single_pc_mode = connected->client->single_pc_mode();
  // A missing participant fails, and so does an id such as "PA" or "RM_x"; "PA_" alone is the
  // shortest that passes.
  if (!join.has_participant() || join.participant().sid().size() < 3 || !join.participant().sid().starts_with("PA_")) {
    auto failed = co_await leave_on_failure.fail(EngineError::internal("Join response missing participant info"));
    co_return failed;
  }
  s.local_sid = join.participant().sid();
  s.local_identity = join.participant().identity();

  auto [rtc_tx, rtc_rx] = rt::make_queue<RtcEvent>();
  auto [requests_tx, requests_rx] = rt::make_queue<DataChannelRequest>();

  const media::RtcConfiguration config = configuration_for(options.rtc_configuration, join);
  // A response without server info counts as protocol 0, which rules out negotiated channels.
  const int server_protocol = join.has_server_info() ? join.server_info().protocol() : 0;
  // Both sides must reach 18 and one connection must carry everything: a server at 20 gives
  // min(20, 18) = 18, so negotiated; one at 17 gives 17, so not.
  const bool negotiated = s.single_pc_mode && std::min(server_protocol, kClientProtocol) >= 18;
  session_connect_lg().debug("server protocol {}, negotiated data channels: {}", server_protocol, negotiated);

  if (premade_publisher) {
    if (!negotiated) {
      for (auto* channel : {&s.reliable_channel, &s.lossy_channel, &s.data_track_channel}) channel->close();
      if (auto r = make_publisher_channels(s, false); !r) {
        auto failed = co_await leave_on_failure.fail(r.error());
        co_return failed;
      }
    }
    if (!s.single_pc_mode) {
      // The server took the older path: the offer sent with the join is not answered.
      co_await s.publisher->with_state([](TransportState& t) { t.pending_local_description.reset(); });
      // With the offer forgotten, the end of connect treats the session as one whose join carried
      // none and can start a negotiation.
      initial_offer.reset();
    }
    // This connection was made before the join, so the ICE servers and the relay setting from the
    // response reach it only here.
    if (auto r = s.publisher->peer_connection().set_configuration(config); !r) {
      auto failed = co_await leave_on_failure.fail(EngineError(r.error()));
      co_return failed;
    }
  } else {
    auto pc = s.runtime->factory().create_peer_connection(config);
    if (!pc) {
      auto failed = co_await leave_on_failure.fail(EngineError(pc.error()));
      co_return failed;
    }
    s.publisher = PeerTransport::create(std::move(*pc), TransportTarget::Publisher, s.single_pc_mode, s.clock);
    if (auto r = make_publisher_channels(s, negotiated); !r) {
      auto failed = co_await leave_on_failure.fail(r.error());
      co_return failed;
    }
  }

  // Also reached with a publisher made early, when the server did not take single-PC mode.
  if (!s.single_pc_mode) {
    auto pc = s.runtime->factory().create_peer_connection(config);
    if (!pc) {
      auto failed = co_await leave_on_failure.fail(EngineError(pc.error()));
      co_return failed;
    }
    s.subscriber = PeerTransport::create(std::move(*pc), TransportTarget::Subscriber, false, s.clock);
  }

  // Wired only now that the final channels exist; earlier, the callbacks could sit on channels
  // that were closed and replaced above. Events that arrive before the tasks start wait in the
  // queue.
  connect_peer_callbacks(*s.publisher, rtc_tx);
  if (s.subscriber) connect_peer_callbacks(*s.subscriber, rtc_tx);
  connect_channel_callbacks(s.reliable_channel, DataPacketKind::Reliable, rtc_tx, requests_tx, s.sent_reports);
  connect_channel_callbacks(s.lossy_channel, DataPacketKind::Lossy, rtc_tx, requests_tx, s.sent_reports);

  options.rtc_configuration = config;
  s.options = std::move(options);
  s.rtc_event_sender = std::move(rtc_tx);
  s.data_requests = std::move(requests_tx);
  s.incoming = std::make_shared<IncomingDataPackets>(*s.clock, s.session_events, env.data_decryptor);
  s.data_track_sender = DcSender::create(s.data_track_channel);
  // Must be set before the data-track handler is installed, which takes its packet hook at that
  // moment.
  s.data_tracks = env.data_tracks;
  // The offers go out through the transport's offer handler; the clock stays with them.
  s.negotiation =
      PublisherNegotiation::create(s.executor, *s.clock, s.fast_publish,
                                   [publisher = s.publisher, clock = s.clock]() { return offer_on(publisher); });
  install_data_track_handler(s.data_track_channel, session);
  watch_publisher_channel(s.reliable_channel, session, std::string(kReliableLabel));
  watch_publisher_channel(s.lossy_channel, session, std::string(kLossyLabel));
  watch_publisher_channel(s.data_track_channel, session, std::string(kDataTrackLabel));

  // Starts as false; each task and the session get a receiver. The sender goes to the RtcSession
  // with the task handles, and `session_close` sends true on it before joining them.
  auto [close_tx, close_rx] = rt::make_watch(false);
  s.close_signal = close_rx;
  SessionTasks tasks;
  // The tasks start after the session's fields are filled, since they may use them at once.
  tasks.handles.push_back(
      rt::spawn(s.executor, signal_task(session, std::move(connected->events), close_rx), "signal_task"));
  tasks.handles.push_back(
      rt::spawn(s.executor, rtc_session_task(session, std::move(rtc_rx), close_rx), "rtc_session_task"));
  // The data-channel task shares the send path's fields with the session.
  tasks.handles.push_back(
      rt::spawn(s.executor,
                data_channel_task(s.reliable_channel, s.lossy_channel, std::shared_ptr<DataSendFields>(session, &s),
                                  std::move(requests_rx), close_rx, *s.clock),
                "data_channel_task"));
  tasks.handles.push_back(rt::spawn(s.executor, dc_send_task(s.data_track_sender, close_rx), "dc_send_task"));
  tasks.close_sender = std::move(close_tx);

  // An offer sent with the join will be answered, so only the flag is set. Otherwise a negotiation
  // starts now if the publisher is needed at once. With two connections, a primary subscriber and
  // no fast publish, neither happens and the flag stays false.
  if (initial_offer) {
    s.negotiation_requested.store(true);
  } else if (s.single_pc_mode || s.fast_publish || !s.subscriber_primary) {
    publisher_negotiation_needed(session);
  }

  // Both guards are disarmed together, after the last step that can wait or report a failure.
  release.done();
  leave_on_failure.done();
  // `join` refers into `connected`, so the response is moved out only here, after its last use.
  SessionConnection out{std::make_shared<RtcSession>(session, std::move(tasks)), std::move(connected->join),
                        std::move(events_rx)};
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace vokari::rtc_engine
