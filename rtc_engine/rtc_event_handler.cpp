// The media library's callbacks on the session's peer connections and data channels, and
// the handler of the events they queue.
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& lg() { return log::logger("rtc.session"); }

}  // namespace

void connect_peer_callbacks(PeerTransport& transport, rt::QueueSender<RtcEvent> events) {
  const TransportTarget target = transport.target();
  const media::PeerConnection& pc = transport.peer_connection();
  pc.set_on_ice_candidate([events, target](media::IceCandidate candidate) {
    events.send(rtc_event::IceCandidate{std::move(candidate), target});
  });
  pc.set_on_data_channel([events, target](media::DataChannel channel) {
    const std::string label = channel.label();
    if (label == "_lossy") connect_channel_callbacks(channel, DataPacketKind::Lossy, events);
    if (label == "_reliable") connect_channel_callbacks(channel, DataPacketKind::Reliable, events);
    events.send(rtc_event::DataChannel{std::move(channel), target});
  });
  pc.set_on_track([events, target](media::TrackEvent e) {
    events.send(rtc_event::Track{std::move(e.streams), std::move(e.track), std::move(e.transceiver), target});
  });
  pc.set_on_connection_state_change([events, target](media::PeerConnectionState state) {
    events.send(rtc_event::ConnectionChange{state, target});
  });
  pc.set_on_ice_candidate_error(
      [](media::IceCandidateError error) { log::logger("rtc.events").debug("{}", media::debug_string(error)); });
  transport.set_offer_handler([events, target](const media::SessionDescription& offer) {
    events.send(rtc_event::Offer{offer.clone(), target});
  });
}

void connect_channel_callbacks(const media::DataChannel& channel, DataPacketKind kind,
                               rt::QueueSender<RtcEvent> events) {
  channel.set_on_message([events, kind](const media::DataBuffer& buffer) {
    events.send(rtc_event::Data{Bytes(buffer.data.begin(), buffer.data.end()), buffer.binary, kind});
  });
  channel.set_on_buffered_amount_change(
      [events, kind](std::uint64_t sent) { events.send(rtc_event::DataChannelBufferedAmountChange{sent, kind}); });
}

asio::awaitable<HandlerResult> handle_rtc_event(std::shared_ptr<SessionShared> session, RtcEvent event) {
  if (auto* e = std::get_if<rtc_event::IceCandidate>(&event)) {
    lg().debug("local ice_candidate {} {}", e->ice_candidate.debug_string(), debug_string(e->target));
    pb::SignalRequest request;
    auto* trickle = request.mutable_trickle();
    trickle->set_candidate_init(write_ice_candidate_json(
        {e->ice_candidate.sdp_mid(), e->ice_candidate.sdp_mline_index(), e->ice_candidate.to_string()}));
    trickle->set_target(static_cast<pb::SignalTarget>(e->target));
    trickle->set_final(false);
    session->signal_client->send(std::move(request));
  } else if (auto* e = std::get_if<rtc_event::ConnectionChange>(&event)) {
    lg().debug("connection change, {} {}", media::debug_string(e->state), debug_string(e->target));
    PeerTransport* t = e->target == TransportTarget::Publisher ? session->publisher.get() : session->subscriber.get();
    if (t) ++(e->state == media::PeerConnectionState::Connected ? t->connected_count : t->other_state_count);
    session->connection_changed.notify_all();
    if (e->state == media::PeerConnectionState::Failed) {
      lg().error("{} pc state failed", debug_string(e->target));
      emit_session_close(*session, close_for_failed_pc(e->target));
    }
  } else if (auto* e = std::get_if<rtc_event::Offer>(&event)) {
    lg().debug("sending publisher offer: {}", e->offer.debug_string());
    pb::SignalRequest request;
    auto* offer = request.mutable_offer();
    offer->set_type("offer");
    offer->set_sdp(e->offer.to_string());
    offer->set_id(0);
    session->signal_client->send(std::move(request));
  }
  co_return HandlerResult{};
}

}  // namespace vokari::rtc_engine
