// One resume attempt: the current session keeps its peer connections and data channels,
// the signalling session is resumed, ICE restarts, and the room learns which remote
// participants the server still reports. Nothing is rolled back on failure: the next
// attempt of the run is a full restart.
#include "rtc_engine/engine.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& resume_session_lg() { return log::logger("rtc.session"); }

constexpr rt::Duration kResumeSettle = std::chrono::seconds(3);

}  // namespace

asio::awaitable<std::expected<void, EngineError>> try_resume(std::shared_ptr<RtcEngine> engine) {
  const auto [session, reconnect_reason] = engine->read_state([](const EngineState& s) {
    return std::pair{s.session, s.reconnect_reason};
  });
  const std::shared_ptr<SessionShared> shared = session->shared();
  const TransportSnapshot snapshot = transport_snapshot(*shared);

  // From here on the signal-response handler collects the identities the server reports.
  shared->seen_identities.with([](auto& seen) { seen.emplace(); });

  if (!shared->signal_client) co_return std::unexpected(EngineError::connection("session has no signalling client"));
  auto response = co_await shared->signal_client->resume(to_proto(reconnect_reason));
  if (!response) co_return std::unexpected(EngineError(std::move(response.error())));
  resume_session_lg().debug("received reconnect response: {}", describe(*response));

  media::RtcConfiguration config = configuration_for(engine->options.rtc_configuration, *response);
  // The one setting session connect adds to the engine's own stays as it was made.
  config.enable_sctp_snap = shared->options.rtc_configuration.enable_sctp_snap;
  if (auto set = shared->publisher->peer_connection().set_configuration(config); !set)
    co_return std::unexpected(EngineError(set.error()));
  if (shared->subscriber) {
    if (auto set = shared->subscriber->peer_connection().set_configuration(config); !set)
      co_return std::unexpected(EngineError(set.error()));
  }

  if (!shared->data_requests.send(dc_request::Retry{response->last_message_seq()}))
    resume_session_lg().error("Failed to request reliable retry: {}", "channel closed");

  // Named, not a temporary of the co_await's full expression (see README: GCC 12 and coroutines).
  std::function<EngineEvent(AckSender)> signal_resumed = [&](AckSender tx) {
    return EngineEvent(event::SignalResumed{*response, std::move(tx)});
  };
  co_await send_acknowledged(*engine, std::move(signal_resumed));

  if (shared->single_pc_mode || shared->negotiation_requested.load()) {
    OfferOptions options;
    options.ice_restart = true;
    if (auto offered = co_await shared->publisher->create_offer(options); !offered)
      co_return std::unexpected(std::move(offered.error()));
  }

  if (auto connected = co_await wait_pc_connection(shared, kResumeSettle, snapshot); !connected)
    co_return std::unexpected(std::move(connected.error()));

  if (!shared->signal_client->is_connected())
    co_return std::unexpected(EngineError::connection("signal connection severed during resume"));
  shared->signal_client->resume_completed();

  auto seen = shared->seen_identities.with([](auto& s) { return std::exchange(s, std::nullopt); });
  if (seen) engine->engine_events.send(event::ParticipantReconcile{std::move(*seen)});
  co_return std::expected<void, EngineError>{};
}

}  // namespace vokari::rtc_engine
