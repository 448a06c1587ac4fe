/*
 * Drives one peer connection through its offer and answer exchanges. The asynchronous state_lock_
 * is held across the waits of a step, so offers and remote descriptions are handled one after
 * another; separate mutexes guard the offer handler and the queue of transceivers to stop. An
 * offer is created, rewritten, set as the local description and passed to the handler. The remote
 * description that follows releases queued candidates, stops queued transceivers and makes an
 * offer requested meanwhile. The coroutines keep the object alive through shared_from_this, so a
 * shared_ptr must own it.
 */
#include "rtc_engine/peer_transport.h"

#include "media/peer/async.h"
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/sdp_munging.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& peer_transport_lg() { return log::logger("rtc.transport"); }

PeerTransport::Result to_result(const media::VoidResult& r) {
  if (!r) return std::unexpected(EngineError(r.error()));
  return {};
}

}  // namespace

// Replaces description and text together or leaves both untouched, so they stay in step and
// rewrites can be chained. False means nothing was replaced, either because the text was unchanged
// or because it did not parse. The placeholder in warning takes the parse error; an empty warning
// keeps the failure silent.
bool accept_rewrite(media::SessionDescription& description, std::string& text, std::string rewritten,
                    std::string_view warning) {
  if (rewritten == text) return false;
  auto parsed = media::session_description_parse(rewritten, description.sdp_type());
  if (!parsed) {
    if (!warning.empty()) peer_transport_lg().warn(fmt::runtime(warning), media::debug_string(parsed.error()));
    return false;
  }
  description = std::move(*parsed);
  text = std::move(rewritten);
  return true;
}

std::shared_ptr<PeerTransport> PeerTransport::create(media::PeerConnection peer_connection, TransportTarget target,
                                                     bool single_pc_mode, std::shared_ptr<const rt::Clock> clock) {
  return std::make_shared<PeerTransport>(std::move(peer_connection), target, single_pc_mode, std::move(clock));
}

PeerTransport::PeerTransport(media::PeerConnection peer_connection, TransportTarget target, bool single_pc_mode,
                             std::shared_ptr<const rt::Clock> clock)
    : peer_connection_(std::move(peer_connection)), target_(target), clock_(std::move(clock)) {
  state_.single_pc_mode = single_pc_mode;
}

void PeerTransport::set_offer_handler(OfferHandler handler) {
  // Declared before the lock so that it is destroyed after the unlock: destructors of whatever the
  // old handler captured do not run under the mutex.
  OfferHandler old;
  std::lock_guard lock(handler_mutex_);
  old = std::exchange(offer_handler_, std::move(handler));
}

asio::awaitable<PeerTransport::Result> PeerTransport::add_ice_candidate(media::IceCandidate candidate) {
  auto self = shared_from_this();
  auto guard = co_await state_lock_.lock();
  if (peer_connection_.remote_description() && !state_.ice_restart_in_progress) {
    // Released before the wait, so that adding a candidate does not hold up a negotiation.
    guard.unlock();
    co_return to_result(
        co_await media::async_add_ice_candidate(peer_connection_, std::move(candidate), asio::use_awaitable));
  }
  // Without a remote description, or during an ICE restart, the candidate waits for the next
  // remote description. The caller gets success now; a later failure to add it is only logged.
  state_.pending_candidates.push_back(std::move(candidate));
  co_return Result{};
}

asio::awaitable<PeerTransport::Result> PeerTransport::set_remote_description(media::SessionDescription description) {
  auto self = shared_from_this();
  auto guard = co_await state_lock_.lock();
  // A local description still held back must be set before the remote one that follows it. The
  // exchange empties the slot even when setting it fails.
  if (auto pending = std::exchange(state_.pending_local_description, std::nullopt)) {
    auto r = co_await media::async_set_local_description(peer_connection_, std::move(*pending), asio::use_awaitable);
    if (!r) co_return to_result(r);
  }
  // Audio NACK stays off whatever the other side offers or answers (see strip_opus_nack).
  std::string text = description.to_string();
  accept_rewrite(description, text, strip_opus_nack(text),
                 "Failed to parse nack-stripped remote SDP, using original: {}");
  dump_sdp(*clock_, "remota", text);
  auto r = co_await media::async_set_remote_description(peer_connection_, std::move(description), asio::use_awaitable);
  if (!r) co_return to_result(r);

  // Taken only after the remote description is set, since candidates cannot be added before it; an
  // earlier failure leaves the queue intact for the next attempt.
  auto candidates = std::exchange(state_.pending_candidates, {});
  for (auto& candidate : candidates) {
    // Rendered before the move, because the warning below still needs the text.
    const std::string shown = candidate.debug_string();
    auto added = co_await media::async_add_ice_candidate(peer_connection_, std::move(candidate), asio::use_awaitable);
    if (!added) {
      peer_transport_lg().warn("{}: failed to add pending ice candidate {}: {}", debug_string(target_), shown,
                               media::to_string(added.error()));
    }
  }
  // Reached only on success: after a failed remote description, candidates of a restart go on
  // being queued.
  state_.ice_restart_in_progress = false;
  stop_queued_transceivers_locked();
  if (state_.new_offer_pending) {
    // One flag stands for any number of requests: three create_offer calls during an open offer
    // lead to one follow-up offer. The lock is still held, hence the locked variant.
    state_.new_offer_pending = false;
    co_return co_await create_offer_locked({});
  }
  co_return Result{};
}

asio::awaitable<PeerTransport::Result> PeerTransport::create_offer(OfferOptions options) {
  auto self = shared_from_this();
  auto guard = co_await state_lock_.lock();
  co_return co_await create_offer_locked(options);
}

// The caller must hold state_lock_. Success does not mean that an offer went out: it may have been
// deferred through new_offer_pending, or the connection may be closed.
asio::awaitable<PeerTransport::Result> PeerTransport::create_offer_locked(OfferOptions options) {
  // Set before the waits below, so that candidates arriving from now on are queued until the next
  // remote description.
  if (options.ice_restart) state_.ice_restart_in_progress = true;
  if (state_.pending_local_description) {
    state_.new_offer_pending = true;
    co_return Result{};
  }
  switch (peer_connection_.signaling_state()) {
    case media::SignalingState::HaveLocalOffer: {
      auto remote = peer_connection_.remote_description();
      // A plain request waits for the answer to the open offer. A restart waits too when there is
      // no remote description yet, as nothing could then complete that offer.
      if (!options.ice_restart || !remote) {
        state_.new_offer_pending = true;
        co_return Result{};
      }
      // An ICE restart ends the open offer with the answer we have.
      auto r = co_await media::async_set_remote_description(peer_connection_, std::move(*remote), asio::use_awaitable);
      if (!r) co_return to_result(r);
      break;
    }
    case media::SignalingState::Closed:
      peer_transport_lg().warn("peer connection is closed, cannot create offer");
      co_return Result{};
    default: break;
  }
  // Before the offer is made, so that it already rejects their sections.
  stop_queued_transceivers_locked();
  // Every change of what this connection sends comes with an offer: the bandwidth
  // estimate stays near what its senders may send from now on.
  if (auto limited = media::peer_connection_limit_send_rate(peer_connection_); !limited)
    peer_transport_lg().warn("failed to limit the send rate: {}", media::to_string(limited.error()));
  else
    peer_transport_lg().debug("send rate limited to {} bit/s", *limited);

  auto made = co_await media::async_create_offer(peer_connection_, options, asio::use_awaitable);
  if (!made) co_return std::unexpected(EngineError(made.error()));
  media::SessionDescription offer = std::move(*made);
  std::string text = offer.to_string();
  if (state_.single_pc_mode) {
    accept_rewrite(offer, text, munge_inactive_to_recvonly(text), "Failed to parse recvonly-munged SDP: {}");
    accept_rewrite(offer, text, munge_opus_stereo(text), "Failed to parse stereo-munged SDP, using original: {}");
  }
  accept_rewrite(offer, text, strip_opus_nack(text), "Failed to parse nack-munged SDP, using original: {}");
  dump_sdp(*clock_, "oferta_local", text);

  // The start bitrate goes into offers only until one carrying it has been set locally, and only
  // when the SDP has a codec that takes it and a value can be computed.
  bool start_bitrate = false;
  if (has_start_bitrate_codec(text) && !state_.start_bitrate_applied) {
    if (const auto kbps = compute_start_bitrate(state_.target_bps, state_.screen_share, state_.connection_setup_time)) {
      const auto setup_ms =
          state_.connection_setup_time
              ? std::optional<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*state_.connection_setup_time).count())
              : std::nullopt;
      peer_transport_lg().info("Applying x-google-start-bitrate={} kbps (target_bps={}, connection_setup_ms={})", *kbps,
                               state_.target_bps ? std::to_string(*state_.target_bps) : "None",
                               setup_ms ? std::to_string(*setup_ms) : "None");
      std::string munged = munge_start_bitrate(text, *kbps);
      if (munged != text) {
        peer_transport_lg().debug("SDP munged successfully for video codec");
        start_bitrate = accept_rewrite(offer, text, std::move(munged),
                                       "Failed to parse munged SDP, falling back to original offer: {}");
      } else {
        peer_transport_lg().debug("SDP munging produced no changes");
      }
    }
  }

  // Setting the description consumes it, so a clone is passed and the handler below still has the
  // offer.
  auto set = co_await media::async_set_local_description(peer_connection_, offer.clone(), asio::use_awaitable);
  if (!set) co_return to_result(set);
  // Marked only now, so that a failed rewrite or a failed local description leaves the next offer
  // free to try again.
  if (start_bitrate) state_.start_bitrate_applied = true;
  {
    // The mutex keeps the handler from being replaced during the call. The state lock is held as
    // well, so a slow handler delays the negotiation.
    std::lock_guard lock(handler_mutex_);
    if (offer_handler_) offer_handler_(offer);
  }
  co_return Result{};
}

asio::awaitable<std::expected<media::SessionDescription, EngineError>> PeerTransport::create_answer(
    media::SessionDescription offer) {
  auto self = shared_from_this();
  dump_sdp(*clock_, "oferta_remota", offer.to_string());
  // set_remote_description takes the state lock itself, so it is not held here; the candidates
  // queued so far are added before the answer is made.
  if (auto r = co_await set_remote_description(std::move(offer)); !r) co_return std::unexpected(r.error());
  auto made = co_await media::async_create_answer(peer_connection_, {}, asio::use_awaitable);
  if (!made) co_return std::unexpected(EngineError(made.error()));
  media::SessionDescription answer = std::move(*made);
  std::string text = answer.to_string();
  accept_rewrite(answer, text, strip_opus_nack(text), "Failed to parse nack-munged answer, using original: {}");
  dump_sdp(*clock_, "respuesta_local", text);
  auto set = co_await media::async_set_local_description(peer_connection_, answer.clone(), asio::use_awaitable);
  if (!set) co_return std::unexpected(EngineError(set.error()));
  {
    // Setting the answer normally brings signalling back to stable, so transceivers whose stop was
    // put off during the exchange can go now.
    auto guard = co_await state_lock_.lock();
    stop_queued_transceivers_locked();
  }
  co_return answer;
}

// Queues first and then tries the lock without waiting. If the lock is taken or signalling is not
// stable, the transceiver stays queued until a later offer, remote description or answer drains
// the queue.
void PeerTransport::stop_transceiver(media::RtpTransceiver transceiver) {
  {
    std::lock_guard lock(stop_mutex_);
    to_stop_.push_back(std::move(transceiver));
  }
  if (auto guard = state_lock_.try_lock()) stop_queued_transceivers_locked();
}

void PeerTransport::stop_queued_transceivers_locked() {
  if (state_.pending_local_description || peer_connection_.signaling_state() != media::SignalingState::Stable) return;
  std::vector<media::RtpTransceiver> queued;
  {
    std::lock_guard lock(stop_mutex_);
    // The queue is emptied in one step so that stop() runs without stop_mutex_ held; a transceiver
    // that fails to stop is logged and not queued again.
    queued = std::exchange(to_stop_, {});
  }
  for (const auto& transceiver : queued) {
    if (auto stopped = transceiver.stop(); !stopped)
      peer_transport_lg().warn("{}: failed to stop a transceiver: {}", debug_string(target_),
                               media::to_string(stopped.error()));
  }
}

void PeerTransport::close() {
  // This function cannot wait, so the held-back description is dropped only when the lock is free;
  // the connection is closed either way.
  if (auto guard = state_lock_.try_lock()) state_.pending_local_description.reset();
  peer_connection_.close();
}

}  // namespace vokari::rtc_engine
