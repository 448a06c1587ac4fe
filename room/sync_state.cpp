/*
 * Gathers what the client holds into one sync request and sends it through the engine.
 * build_sync_state reads the session and the room's sources part by part; a missing subscriber or
 * needed description ends it with no result, while other absent parts are just left out.
 * send_sync_state runs it, keeps the session alive meanwhile and signals the waiter last.
 */
#include "room/sync_state.h"

#include <utility>

#include "rtc_engine/signal/signal_client.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& sync_state_logger() { return log::logger("room"); }

rarizur::SessionDescription to_proto(const media::SessionDescription& description) {
  rarizur::SessionDescription d;
  d.set_type(std::string(media::sdp_type_as_text(description.sdp_type())));
  d.set_sdp(description.to_string());
  d.set_id(0);
  return d;
}

void add_channel(rarizur::SyncState& state, const std::optional<media::DataChannel>& channel,
                 rarizur::SignalTarget target) {
  if (!channel) return;
  auto& info = *state.add_data_channels();
  info.set_label(channel->label());
  info.set_id(static_cast<std::uint32_t>(channel->id()));
  info.set_target(target);
}

}  // namespace

boost::asio::awaitable<std::optional<rarizur::SyncState>> build_sync_state(SessionLink& session,
                                                                           const SyncStateSources& sources) {
  rarizur::SyncState state;

  // The descriptions: the publisher's own in single-PC mode, else the subscriber's.
  if (session.single_pc_mode()) {
    // With one peer connection the client made the offer, so the local description is the offer
    // and the remote one the answer. In the other branch the subscriber answers the server, so the
    // two are swapped.
    const auto publisher = session.publisher();
    auto offer = publisher.local_description();
    if (!offer) {
      sync_state_logger().warn("skipping sendSyncState, no publisher offer");
      co_return std::nullopt;
    }
    *state.mutable_offer() = to_proto(*offer);
    // Unlike in the subscriber branch, the answer may be absent: the offer alone is enough to go
    // on.
    if (auto answer = publisher.remote_description()) *state.mutable_answer() = to_proto(*answer);
  } else {
    const auto subscriber = session.subscriber();
    if (!subscriber) {
      sync_state_logger().warn("skipping sendSyncState, no subscriber");
      co_return std::nullopt;
    }
    auto answer = subscriber->local_description();
    if (!answer) {
      sync_state_logger().warn("skipping sendSyncState, no subscriber answer");
      co_return std::nullopt;
    }
    auto offer = subscriber->remote_description();
    if (!offer) {
      sync_state_logger().warn("skipping sendSyncState, no subscriber offer");
      co_return std::nullopt;
    }
    *state.mutable_answer() = to_proto(*answer);
    *state.mutable_offer() = to_proto(*offer);
  }

  // The remote tracks whose subscription differs from the automatic choice.
  auto& subscription = *state.mutable_subscription();
  // The flag applies to the listed sids, so it is the opposite of the automatic choice. With
  // auto_subscribe true it is false, and of a subscribed track A and an unsubscribed track B only
  // B is listed; with auto_subscribe false it is true and only A is listed.
  subscription.set_subscribe(!sources.auto_subscribe);
  if (sources.remote_participants)
    for (const auto& participant : sources.remote_participants())
      for (const auto& [sid, publication] : remote_track_publications(participant))
        if (publication.subscribed() != sources.auto_subscribe) subscription.add_track_sids(sid);

  // The data channels: the publisher's only once it was negotiated.
  if (session.negotiation_requested()) {
    add_channel(state, session.data_channel(SessionTarget::Publisher, DataPacketKind::Reliable), rarizur::PUBLISHER);
    add_channel(state, session.data_channel(SessionTarget::Publisher, DataPacketKind::Lossy), rarizur::PUBLISHER);
  }
  add_channel(state, session.data_channel(SessionTarget::Subscriber, DataPacketKind::Reliable), rarizur::SUBSCRIBER);
  add_channel(state, session.data_channel(SessionTarget::Subscriber, DataPacketKind::Lossy), rarizur::SUBSCRIBER);

  // This may suspend, so the parts above are read before it and those below after it. `session`
  // and `sources` are references: the caller must keep both alive until the coroutine ends.
  if (sources.published_data_tracks)
    for (auto& track : co_await sources.published_data_tracks()) *state.add_publish_data_tracks() = std::move(track);

  for (auto& [cid, info] : local_tracks_for_sync_state(sources.local)) {
    auto& published = *state.add_publish_tracks();
    published.set_cid(std::move(cid));
    *published.mutable_track() = std::move(info);
  }

  for (auto& [identity, last_seq] : session.reliable_receive_states()) {
    auto& received = *state.add_datachannel_receive_states();
    received.set_publisher_sid(std::move(identity));
    received.set_last_seq(last_seq);
  }
  co_return state;
}

boost::asio::awaitable<void> send_sync_state(std::shared_ptr<EngineLink> engine, SyncStateSources sources,
                                             rtc_engine::AckSender ack) {
  // Held until the coroutine ends, because build_sync_state works on a plain reference across its
  // own suspension.
  const std::shared_ptr<SessionLink> session = engine->session_now();
  if (auto state = co_await build_sync_state(*session, sources)) {
    rarizur::SignalRequest request;
    *request.mutable_sync_state() = std::move(*state);
    if (sync_state_logger().should_log(spdlog::level::debug))
      sync_state_logger().debug("sending sync state {}", rtc_engine::describe(request));
    co_await engine->forward_request(std::move(request));
  }
  // Comes after the forward has finished, so a waiter on `ack` does not run ahead of the request.
  ack.send(std::monostate{});
}

}  // namespace vokari::room
