// The media library's callbacks turned into RtcEvents, and the session's handling of each
// RtcEvent.
//
// The callbacks run on the media library's threads: they only build the event and put it
// on the session's queue (no session state, no lock a caller of the library may hold). All
// session state is changed by handle_rtc_event, on the runtime, one event at a time.
#include "rtc_engine/rtc_event_handler.h"

#include <string_view>
#include <utility>

#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session_ops.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

// Logger for the session's own handling of events. It shares the "rtc.session" name with the
// resume code, so both appear under one channel in the log.
spdlog::logger& rtc_event_handler_lg() { return log::logger("rtc.session"); }
// Separate logger for raw library reports that no handler acts on, so they can be filtered apart
// from the session's log.
spdlog::logger& rtc_event_handler_events_lg() { return log::logger("rtc.events"); }

// The bytes are copied because the event is handled later on the runtime, when the library's
// buffer may be gone. The kind is fixed when the channel is wired, since the buffer does not carry
// it. A send that fails drops the packet.
media::DataChannel::MessageHandler forward_messages(rt::QueueSender<RtcEvent> events, DataPacketKind kind) {
  return [events = std::move(events), kind](const media::DataBuffer& buffer) {
    (void)events.send(rtc_event::Data{Bytes(buffer.data.begin(), buffer.data.end()), buffer.binary, kind});
  };
}

// Each local candidate leaves as its own trickle request, with mid, line index and candidate text
// packed as JSON. The target must go along, because the server has to add the candidate to the
// matching peer connection.
HandlerResult on_ice_candidate(SessionShared& session, const rtc_event::IceCandidate& e) {
  rtc_event_handler_lg().debug("local ice_candidate {} {}", e.ice_candidate.debug_string(), debug_string(e.target));
  pb::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidate_init(write_ice_candidate_json(
      {e.ice_candidate.sdp_mid(), e.ice_candidate.sdp_mline_index(), e.ice_candidate.to_string()}));
  trickle->set_target(e.target == TransportTarget::Subscriber ? pb::SUBSCRIBER : pb::PUBLISHER);
  trickle->set_final(false);
  send_signal_request(session, std::move(request));
  return {};
}

HandlerResult on_connection_change(SessionShared& session, const rtc_event::ConnectionChange& e) {
  rtc_event_handler_lg().debug("connection change, {} {}", media::debug_string(e.state), debug_string(e.target));
  // Anything but Publisher selects the subscriber transport, which may be null, hence the check
  // before counting.
  PeerTransport* transport =
      e.target == TransportTarget::Publisher ? session.publisher.get() : session.subscriber.get();
  if (transport != nullptr) {
    // The counters only grow here, so a state that came and went still leaves a trace for code
    // comparing with earlier values. Connected followed by another state adds one to each counter.
    if (e.state == media::PeerConnectionState::Connected) {
      transport->connected_count.fetch_add(1);
    } else {
      transport->other_state_count.fetch_add(1);
    }
  }
  // Waiters are woken after the counters are raised, so they find the new values. They are woken
  // for every state, because a waiter may also need to see that a connection was lost.
  session.connection_changed.notify_all();
  // Failed is the one state that closes the session from here; the others are just counted. The
  // close asks for a resume, see close_for_failed_pc.
  if (e.state == media::PeerConnectionState::Failed) {
    rtc_event_handler_lg().error("{} pc state failed", debug_string(e.target));
    emit_session_close(session, close_for_failed_pc(e.target));
  }
  return {};
}

HandlerResult on_data_channel(SessionShared& session, rtc_event::DataChannel e) {
  // Remote channels are accepted from one peer connection: the publisher in single mode, otherwise
  // the subscriber. With two connections, a channel arriving on the publisher is dropped together
  // with its event.
  const bool ours =
      session.single_pc_mode ? e.target == TransportTarget::Publisher : e.target == TransportTarget::Subscriber;
  if (!ours) return {};
  // The label is read before the channel is moved from, and it alone picks the slot. An unknown
  // label leaves the session unchanged.
  const std::string label = e.data_channel.label();
  Guarded<std::optional<media::DataChannel>>* slot = nullptr;
  if (label == kLossyLabel) {
    slot = &session.received_lossy_channel;
  } else if (label == kReliableLabel) {
    slot = &session.received_reliable_channel;
  } else if (label == kDataTrackLabel) {
    // Lossy and reliable channels got their message handlers in connect_peer_callbacks. This one
    // is wired here because its handler needs the session, which that callback does not have.
    install_data_track_handler(e.data_channel, session.weak_from_this());
    slot = &session.received_data_track_channel;
  } else {
    return {};
  }
  // The channel it replaces is released outside the lock.
  std::optional<media::DataChannel> replaced(std::move(e.data_channel));
  slot->with([&](std::optional<media::DataChannel>& stored) { std::swap(stored, replaced); });
  return {};
}

// The event's target is not looked at: whatever offer arrives is sent as the publisher's.
HandlerResult on_offer(SessionShared& session, const rtc_event::Offer& e) {
  rtc_event_handler_lg().debug("sending publisher offer: {}", e.offer.debug_string());
  pb::SignalRequest request;
  auto* offer = request.mutable_offer();
  offer->set_type("offer");
  offer->set_sdp(e.offer.to_string());
  offer->set_id(0);
  send_signal_request(session, std::move(request));
  return {};
}

HandlerResult on_track(SessionShared& session, rtc_event::Track e) {
  // A track without a stream is dropped without a report. When there are several, the first stream
  // alone goes on with the track.
  if (e.streams.empty()) return {};
  media::MediaStream stream = std::move(e.streams.front());
  e.streams.clear();
  const auto mid = e.transceiver.mid();
  if (mid && !mid->empty()) {
    // Insertion tests and records the pair in one step under the lock. Mid "0" with stream "A" is
    // reported once however often it arrives, while mid "0" with stream "B" is reported again.
    // Without a mid there is no key, so such a track is always passed on.
    const bool fresh = session.reported_media_tracks.with([&](auto& reported) {
      return reported.insert({*mid, stream.id()}).second;
    });
    if (!fresh) return {};
  }
  (void)session.session_events.send(event::MediaTrack{std::move(e.track), std::move(stream), std::move(e.transceiver)});
  return {};
}

HandlerResult on_buffered_amount(SessionShared& session, const rtc_event::DataChannelBufferedAmountChange& e) {
  // A closed request queue costs just the byte count and is logged; the session goes on.
  if (!session.data_requests.send(dc_request::BufferedAmountDecreased{e.kind, e.sent}))
    rtc_event_handler_lg().error("failed to send dc_event buffer_amount_change: SendError {{ kind: {}, sent: {} }}",
                                 debug_string(e.kind), e.sent);
  return {};
}

}  // namespace

// Each callback holds its own copy of the sender and the target, never the transport, so it can
// run on a library thread without touching PeerTransport.
void connect_peer_callbacks(PeerTransport& transport, rt::QueueSender<RtcEvent> events) {
  const TransportTarget target = transport.target();
  const auto& pc = transport.peer_connection();
  pc.set_on_ice_candidate([events, target](media::IceCandidate candidate) {
    (void)events.send(rtc_event::IceCandidate{std::move(candidate), target});
  });
  pc.set_on_data_channel([events, target](media::DataChannel channel) {
    // The message handler has to be set before the channel is queued: packets may arrive before
    // the runtime handles the DataChannel event, and they would otherwise find no receiver.
    const std::string label = channel.label();
    if (label == kLossyLabel) channel.set_on_message(forward_messages(events, DataPacketKind::Lossy));
    if (label == kReliableLabel) channel.set_on_message(forward_messages(events, DataPacketKind::Reliable));
    (void)events.send(rtc_event::DataChannel{std::move(channel), target});
  });
  pc.set_on_track([events, target](media::TrackEvent e) {
    (void)events.send(rtc_event::Track{std::move(e.streams), std::move(e.track), std::move(e.transceiver), target});
  });
  pc.set_on_connection_state_change([events, target](media::PeerConnectionState state) {
    (void)events.send(rtc_event::ConnectionChange{state, target});
  });
  // One failed candidate does not mean a failed connection, so this is just logged; the state
  // callback reports the real outcome.
  pc.set_on_ice_candidate_error(
      [](media::IceCandidateError error) { rtc_event_handler_events_lg().debug("{}", media::debug_string(error)); });
  // The offer is lent for the length of the call, so the event takes a clone it can own.
  transport.set_offer_handler([events, target](const media::SessionDescription& offer) {
    (void)events.send(rtc_event::Offer{offer.clone(), target});
  });
}

void connect_channel_callbacks(const media::DataChannel& channel, DataPacketKind kind, rt::QueueSender<RtcEvent> events,
                               rt::QueueSender<DataChannelRequest> requests, std::shared_ptr<SentReports> reports) {
  channel.set_on_message(forward_messages(std::move(events), kind));
  // Counted for the send path, which takes the count when it next sends (the library
  // reports a packet's departure from inside the send call); the task is woken only when
  // packets wait for the room.
  channel.set_on_buffered_amount_change(
      [requests = std::move(requests), reports = std::move(reports), kind](std::uint64_t sent) {
        // False means the send path has ended, so nobody needs the count any more; hence debug
        // level and not an error.
        if (!report_sent(*reports, requests, kind, sent))
          rtc_event_handler_lg().debug("buffered amount change of {} byte(s) after the send path ended", sent);
      });
}

// The handler keeps a weak pointer because the session stores this channel: a shared one would
// make a cycle of session, channel and handler that never frees itself.
void install_data_track_handler(const media::DataChannel& channel, std::weak_ptr<SessionShared> session) {
  // The hook is taken now: on the library's thread the handler never holds the session,
  // so it can never be the one to drop its last copy there.
  std::function<void(ByteView)> hook;
  // The hook is copied once, so replacing data_tracks.packet later does not affect a channel
  // already wired. If the session is gone, the hook stays empty.
  if (auto s = session.lock()) hook = s->data_tracks.packet;
  channel.set_on_message([session = std::move(session), hook = std::move(hook)](const media::DataBuffer& buffer) {
    if (!buffer.binary) {
      rtc_event_handler_lg().error("Received non-binary message");
      return;
    }
    // Testing with expired() takes no reference, whereas lock() would hold the session for the
    // length of the call.
    if (session.expired()) return;
    if (!hook) {
      rtc_event_handler_lg().trace("data-track packet of {} bytes dropped", buffer.data.size());
      return;
    }
    // Runs directly on the library's thread, bypassing the RtcEvent queue. The hook receives a
    // view, so it must copy whatever it keeps.
    hook(buffer.data);
  });
}

HandlerResult handle_received_data(SessionShared& session, const rtc_event::Data& e) {
  // Without an incoming side the packet is dropped and counts as handled. Otherwise the view
  // points into the event, which the caller keeps alive for the length of the call.
  if (!session.incoming) return {};
  return session.incoming->on_message(e.kind, ByteView(e.data.data(), e.data.size()), e.binary);
}

// Session and event are taken by value so the coroutine frame owns them. The visitor gets the
// event as non-const, which lets the DataChannel and Track handlers move its contents out. Each
// alternative of RtcEvent needs its own branch below, as the lambda has no fallback return.
asio::awaitable<HandlerResult> handle_rtc_event(std::shared_ptr<SessionShared> session, RtcEvent event) {
  SessionShared& s = *session;
  HandlerResult result = std::visit(
      [&](auto& e) -> HandlerResult {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rtc_event::IceCandidate>) return on_ice_candidate(s, e);
        if constexpr (std::is_same_v<E, rtc_event::ConnectionChange>) return on_connection_change(s, e);
        if constexpr (std::is_same_v<E, rtc_event::DataChannel>) return on_data_channel(s, std::move(e));
        if constexpr (std::is_same_v<E, rtc_event::Offer>) return on_offer(s, e);
        if constexpr (std::is_same_v<E, rtc_event::Track>) return on_track(s, std::move(e));
        if constexpr (std::is_same_v<E, rtc_event::Data>) return handle_received_data(s, e);
        if constexpr (std::is_same_v<E, rtc_event::DataChannelBufferedAmountChange>) return on_buffered_amount(s, e);
      },
      event);
  co_return result;
}

}  // namespace vokari::rtc_engine
