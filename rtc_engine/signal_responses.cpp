// The server's responses after the join: each one read, acted on through the session's
// transports and tables, answered where the protocol wants it and reported upwards as
// SessionEvents.
#include "rtc_engine/signal_responses.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <vector>

#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session_ops.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;
using Response = pb::SignalResponse;

spdlog::logger& signal_responses_lg() { return log::logger("rtc.session"); }

// The result of the send is dropped on purpose: an event that cannot be queued does not change the
// outcome of the handler that emits it.
void emit(SessionShared& session, SessionEvent event) { (void)session.session_events.send(std::move(event)); }

// Returns a view into `s`, valid only as long as the text behind it. Blank input gives an empty
// view; " 65536\t" gives "65536".
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Both an unknown type and an unparsable SDP come back as internal errors, so the callers can pass
// the error straight on.
std::expected<media::SessionDescription, EngineError> parse_description(const pb::SessionDescription& message) {
  auto type = media::sdp_type_from_text(message.type());
  if (!type) return std::unexpected(EngineError::internal("unknown sdp type: " + type.error()));
  auto parsed = media::session_description_parse(message.sdp(), *type);
  if (!parsed) return std::unexpected(EngineError::internal(media::to_string(parsed.error())));
  return std::move(*parsed);
}

// `answer` alone selects which field of the request is filled; `type` is only copied into the
// description. Callers have to keep the two in agreement.
pb::SignalRequest description_request(std::string_view type, std::string sdp, bool answer) {
  pb::SignalRequest request;
  pb::SessionDescription* d = answer ? request.mutable_answer() : request.mutable_offer();
  d->set_type(std::string(type));
  d->set_sdp(std::move(sdp));
  d->set_id(0);
  return request;
}

asio::awaitable<HandlerResult> on_publisher_answer(std::shared_ptr<SessionShared> session,
                                                   const pb::SessionDescription& answer) {
  signal_responses_lg().debug("received publisher answer: {}", describe(answer));
  // The ids are recorded before the answer is applied, so they are already in the table for
  // whatever applying it sets off. A later answer that names the same mid replaces the earlier id.
  if (session->single_pc_mode && !answer.mid_to_track_id().empty()) {
    session->answer_track_ids.with([&](auto& ids) {
      for (const auto& [mid, track_id] : answer.mid_to_track_id()) ids.insert_or_assign(mid, track_id);
    });
  }
  const auto found = read_max_message_size(answer.sdp());
  // The answer can lower the limit but not raise it: a missing, unreadable or larger value leaves
  // `kDefaultMaxMessageSize`.
  const std::uint64_t size = found && *found < kDefaultMaxMessageSize ? *found : kDefaultMaxMessageSize;
  session->max_message_size.store(size);
  signal_responses_lg().debug("negotiated data channel max message size: {} bytes", size);

  auto description = parse_description(answer);
  if (!description) co_return std::unexpected(description.error());
  // Everything below depends on the answer being in effect. On failure the handler returns here,
  // so no event is emitted and the negotiation is not told that an answer was applied.
  auto applied = co_await session->publisher->set_remote_description(std::move(*description));
  if (!applied) co_return applied;

  emit(*session, event::RefreshPublishingLayers{});
  // Runs after the answer is applied because only transceivers that have a mid are considered.
  // Pairs reported for an earlier answer are not reported again.
  if (session->single_pc_mode) (void)synthesize_media_track(*session, session->publisher->peer_connection());
  // The call in the condition does the work of telling the negotiation; its result only decides
  // whether the line is logged.
  if (session->negotiation && session->negotiation->publisher_answer_applied())
    signal_responses_lg().debug("answer received, notifying negotiation loop");
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> on_subscriber_offer(std::shared_ptr<SessionShared> session,
                                                   const pb::SessionDescription& offer) {
  // With a single connection there is no subscriber side to answer with, so the offer is dropped
  // with a warning and counts as handled, not as an error.
  if (session->single_pc_mode) {
    signal_responses_lg().warn("received unexpected offer in single PC mode, ignoring");
    co_return HandlerResult{};
  }
  signal_responses_lg().debug("received subscriber offer: {}", describe(offer));
  auto description = parse_description(offer);
  if (!description) co_return std::unexpected(description.error());
  // The pointer can be empty, so it is tested before use. The test follows the parsing, so an
  // unreadable offer is reported as such first.
  if (!session->subscriber)
    co_return std::unexpected(EngineError::internal("received an offer without a subscriber transport"));
  // The transport takes the server's offer and returns our answer, which goes back as a signal
  // request. If this fails, nothing is sent and the error goes to the caller.
  auto answer = co_await session->subscriber->create_answer(std::move(*description));
  if (!answer) co_return std::unexpected(answer.error());
  send_signal_request(*session, description_request("answer", answer->to_string(), true));
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> on_trickle(std::shared_ptr<SessionShared> session, const pb::TrickleRequest& trickle) {
  // Any target other than SUBSCRIBER counts as the publisher.
  const TransportTarget target =
      trickle.target() == pb::SUBSCRIBER ? TransportTarget::Subscriber : TransportTarget::Publisher;
  // Two stages that can each fail: the JSON wrapper is read first, then the candidate line inside
  // it. Either failure ends the handler before a transport is touched.
  auto json = read_ice_candidate_json(trickle.candidate_init());
  if (!json) co_return std::unexpected(EngineError::internal("unreadable ice candidate: " + json.error()));
  auto candidate = media::ice_candidate_parse(json->sdp_mid, json->sdp_mline_index, json->candidate);
  if (!candidate) co_return std::unexpected(EngineError::internal(media::to_string(candidate.error())));
  signal_responses_lg().debug("remote ice_candidate {} {}", candidate->debug_string(), debug_string(target));
  // A candidate for the subscriber goes to the publisher transport when the session uses one
  // connection or has no subscriber. The reference is to a pointer inside the session, which the
  // `session` parameter keeps alive during the wait below.
  auto& transport = target == TransportTarget::Subscriber && session->subscriber && !session->single_pc_mode
                        ? session->subscriber
                        : session->publisher;
  co_return co_await transport->add_ice_candidate(std::move(*candidate));
}

void on_participant_update(SessionShared& session, const pb::ParticipantUpdate& update) {
  if (session.data_tracks.publications) {
    DataTrackHooks::Publications publications;
    for (const auto& p : update.participants()) {
      // Our own entry is left out, since the hook is meant for remote publications. While the
      // local identity is still empty, nobody is skipped.
      if (!session.local_identity.empty() && p.identity() == session.local_identity) continue;
      // The entry is created even for a participant without data tracks. The resulting empty list
      // lets the hook see that this participant publishes none, which a missing entry would not
      // tell. If an identity appears twice in the update, the later list wins.
      auto& tracks = publications[p.identity()];
      tracks.assign(p.data_tracks().begin(), p.data_tracks().end());
    }
    session.data_tracks.publications(publications);
  }
  session.seen_identities.with([&](std::optional<std::set<ParticipantIdentity>>& seen) {
    // Identities are collected only while the optional holds a set; otherwise this step does
    // nothing. Unlike the hook above, it does not leave out the local participant.
    if (!seen) return;
    for (const auto& p : update.participants()) seen->insert(ParticipantIdentity{p.identity()});
  });
  emit(session, event::ParticipantUpdate{{update.participants().begin(), update.participants().end()}});
}

void on_track_published(SessionShared& session, const pb::TrackPublishedResponse& published) {
  // The waiter is taken out of the table under its lock and completed only after the lock is
  // released, so whatever the completion wakes does not run while the table is held. A response
  // with an unknown `cid`, or a second one for the same `cid`, finds no entry and is ignored.
  std::optional<rt::OneshotSender<pb::TrackInfo>> waiter;
  session.pending_publications.with([&](auto& pending) {
    if (auto node = pending.extract(published.cid())) waiter.emplace(std::move(node.mapped()));
  });
  if (waiter) (void)waiter->send(published.track());
}

// Resolves the entry of `id` in `table`, if any, with `value`.
template <class Table, class Value>
void resolve(Table& table, std::uint32_t id, const Value& value) {
  // Extracting the entry means a request is answered at most once: a repeated or late response
  // finds nothing. As with track publications, the send happens outside the lock.
  std::optional<rt::OneshotSender<Value>> waiter;
  table.with([&](auto& pending) {
    if (auto node = pending.extract(id)) waiter.emplace(std::move(node.mapped()));
  });
  if (waiter) (void)waiter->send(value);
}

std::string codecs_debug(const pb::SubscribedQualityUpdate& update) {
  std::string out = "[";
  for (int i = 0; i < update.subscribed_codecs_size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(update.subscribed_codecs(i));
  }
  return out + "]";
}

// The data-track managers' responses go to the session's hook; without one they are dropped.
void deliver_data_track_response(SessionShared& session, const pb::SignalResponse& response,
                                 const std::string& description) {
  // The hook is optional, and dropping a response without one is not an error. `description` is
  // used only for this log line.
  if (!session.data_tracks.response) {
    signal_responses_lg().debug("dropping data-track response: {}", description);
    return;
  }
  session.data_tracks.response(response);
}

}  // namespace

// `response` is taken by value because the awaited handlers receive references into it: it stays
// in this coroutine's frame until they finish. Cases that break out of the switch count as
// handled; an error comes only from a `co_return` inside a case.
asio::awaitable<HandlerResult> handle_signal_event(std::shared_ptr<SessionShared> session,
                                                   pb::SignalResponse response) {
  switch (response.message_case()) {
    case Response::kAnswer: co_return co_await on_publisher_answer(session, response.answer());
    case Response::kOffer: co_return co_await on_subscriber_offer(session, response.offer());
    case Response::kTrickle: co_return co_await on_trickle(session, response.trickle());
    case Response::kUpdate: on_participant_update(*session, response.update()); break;
    case Response::kTrackPublished: on_track_published(*session, response.track_published()); break;
    // A leave request is not a handler error: it is translated into a session close and reported
    // that way, and the handler itself succeeds.
    case Response::kLeave:
      signal_responses_lg().debug("received leave request: {}", describe(response.leave()));
      emit_session_close(*session, close_for_leave(response.leave()));
      break;
    case Response::kMute: emit(*session, event::TrackMuted{response.mute().sid(), response.mute().muted()}); break;
    case Response::kSpeakersChanged: {
      const auto& s = response.speakers_changed().speakers();
      emit(*session, event::SpeakersChanged{{s.begin(), s.end()}});
      break;
    }
    case Response::kRoomUpdate: emit(*session, event::RoomUpdate{response.room_update().room()}); break;
    case Response::kConnectionQuality: {
      const auto& u = response.connection_quality().updates();
      emit(*session, event::ConnectionQuality{{u.begin(), u.end()}});
      break;
    }
    case Response::kSubscribedQualityUpdate: {
      const auto& update = response.subscribed_quality_update();
      signal_responses_lg().debug("received subscribed quality update for track {}: {}", update.track_sid(),
                                  codecs_debug(update));
      emit(*session, event::SubscribedQualityUpdate{update});
      break;
    }
    case Response::kRefreshToken:
      // The event pairs the new token with the client's current URL, or with an empty string when
      // the session has no signal client.
      emit(*session, event::RefreshToken{session->signal_client ? session->signal_client->url() : std::string(),
                                         response.refresh_token()});
      break;
    case Response::kRequestResponse: {
      const auto& verdict = response.request_response();
      // Only handles from 1 to 65535, the non-zero 16-bit values, mark a data-track refusal. With
      // handle 0 or 65536 the verdict is treated as an ordinary one and looked up by its request
      // id.
      if (verdict.has_publish_data_track() && verdict.publish_data_track().pub_handle() >= 1 &&
          verdict.publish_data_track().pub_handle() <= 65535) {
        // A refused data-track publication belongs to the data-track manager; it never
        // resolves a pending request.
        deliver_data_track_response(*session, response, describe(verdict));
        break;
      }
      resolve(session->pending_requests, verdict.request_id(), verdict);
      break;
    }
    case Response::kTrackSubscribed:
      emit(*session, event::LocalTrackSubscribed{response.track_subscribed().track_sid()});
      break;
    case Response::kRoomMoved: emit(*session, event::RoomMoved{response.room_moved()}); break;
    case Response::kMediaSectionsRequirement:
      // Applies only when the publisher connection also receives. With two connections the
      // requirement is ignored.
      if (session->single_pc_mode) {
        const auto& r = response.media_sections_requirement();
        co_return add_media_sections(session, r.num_audios(), r.num_videos());
      }
      break;
    case Response::kPublishDataTrackResponse:
      // A response without its info is rejected here, so the hook does not have to deal with that
      // case.
      if (!response.publish_data_track_response().has_info())
        co_return std::unexpected(EngineError::internal("Missing info"));
      deliver_data_track_response(*session, response, describe(response.publish_data_track_response()));
      break;
    case Response::kUnpublishDataTrackResponse:
      if (!response.unpublish_data_track_response().has_info())
        co_return std::unexpected(EngineError::internal("Missing info"));
      deliver_data_track_response(*session, response, describe(response.unpublish_data_track_response()));
      break;
    case Response::kDataTrackSubscriberHandles:
      deliver_data_track_response(*session, response, describe(response.data_track_subscriber_handles()));
      break;
    case Response::kStoreDataBlobResponse:
      resolve(session->pending_blob_stores, response.store_data_blob_response().request_id(),
              response.store_data_blob_response());
      break;
    case Response::kGetDataBlobResponse:
      resolve(session->pending_blob_gets, response.get_data_blob_response().request_id(),
              response.get_data_blob_response());
      break;
    // These responses need no action at this point. They are listed one by one instead of under a
    // `default`, so a compiler that checks switches over enums can point out a newly added
    // response kind.
    case Response::kJoin:
    case Response::kStreamStateUpdate:
    case Response::kSubscriptionPermissionUpdate:
    case Response::kTrackUnpublished:
    case Response::kPong:
    case Response::kPongResp:
    case Response::kReconnect:
    case Response::kSubscriptionResponse:
    case Response::kSubscribedAudioCodecUpdate:
    case Response::MESSAGE_NOT_SET: break;
  }
  co_return HandlerResult{};
}

// Scans line by line and lets the first matching line decide: "a=max-message-size: 65536\r\n"
// gives 65536. If that line's value is unreadable the result is empty, even if a good line
// follows.
std::optional<std::uint64_t> read_max_message_size(std::string_view sdp) {
  constexpr std::string_view key = "a=max-message-size:";
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // The last line may lack a newline. `find` then returns npos, `line` is the whole rest, and
    // emptying `sdp` ends the loop.
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(key)) continue;
    std::string_view value = trim(line.substr(key.size()));
    // `from_chars` does not accept a leading plus sign, so one is removed first.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number that fits. "64k" stops at the k and is rejected, as are an
    // empty value and one too large for 64 bits.
    if (value.empty() || ec != std::errc{} || at != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Reports received tracks by looking at the connection's transceivers, one event for each pair of
// mid and stream id not reported before. It can therefore run after every answer: a second run
// over unchanged transceivers emits nothing.
std::expected<void, EngineError> synthesize_media_track(SessionShared& session,
                                                        const media::PeerConnection& peer_connection) {
  using Pair = std::pair<std::string, std::string>;
  // Ordered by key, so events come out in text order of the mid, "10" before "2", and then of the
  // stream id.
  std::map<Pair, std::tuple<media::MediaStreamTrack, media::MediaStream, media::RtpTransceiver>> candidates;
  for (auto& transceiver : media::peer_connection_transceivers(peer_connection)) {
    const auto mid = transceiver.mid();
    if (!mid) continue;
    const auto receiver = transceiver.receiver();
    auto track = receiver.track();
    if (!track) continue;
    // A track in two streams yields two candidates, and a track in no stream yields none.
    for (auto& stream : receiver.streams())
      candidates.emplace(Pair{*mid, stream.id()}, std::tuple{*track, stream, transceiver});
  }
  std::vector<std::pair<Pair, event::MediaTrack>> fresh;
  // The table is locked only to pick and mark the new pairs. They are gathered in `fresh` and
  // emitted after the lock is released, so sending an event does not happen while the table is
  // held.
  session.reported_media_tracks.with([&](auto& reported) {
    for (auto& [pair, c] : candidates) {
      // `insert` both tests and marks the pair, so two runs cannot both report it.
      if (!reported.insert(pair).second) continue;
      auto& [track, stream, transceiver] = c;
      fresh.push_back({pair, event::MediaTrack{std::move(track), std::move(stream), std::move(transceiver)}});
    }
  });
  for (auto& [pair, media_track] : fresh) {
    signal_responses_lg().debug("blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", pair.first,
                                pair.second);
    emit(session, std::move(media_track));
  }
  return {};
}

namespace {

// Counts by media kind alone, whatever the direction, so transceivers we send on use up room under
// the limit as well.
std::uint32_t transceivers_of(const media::PeerConnection& pc, media::MediaType type) {
  std::uint32_t n = 0;
  for (const auto& t : media::peer_connection_transceivers(pc))
    if (t.media_type() == type) ++n;
  return n;
}

// How many of `requested` one request may add beside `present` ones of the same kind.
std::uint32_t allowed(std::uint32_t requested, std::uint32_t present) {
  // The values are unsigned: without the test, more transceivers than the limit would wrap round
  // to a huge number instead of leaving no room. If the limits were 10 per kind and 4 per request,
  // 8 present and 5 requested would give min(5, 4, 2) = 2.
  const std::uint32_t room = present >= kMaxSectionsPerKind ? 0 : kMaxSectionsPerKind - present;
  return std::min({requested, kMaxSectionsPerRequest, room});
}

}  // namespace

// The counts come from the server, so they are clipped for each kind before anything is created.
// Then the transceivers are added and a negotiation is requested.
std::expected<void, EngineError> add_media_sections(const std::shared_ptr<SessionShared>& session,
                                                    std::uint32_t audio_count, std::uint32_t video_count) {
  signal_responses_lg().debug("MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers",
                              audio_count, video_count);
  const auto& pc = session->publisher->peer_connection();
  const std::uint32_t audio = allowed(audio_count, transceivers_of(pc, media::MediaType::Audio));
  const std::uint32_t video = allowed(video_count, transceivers_of(pc, media::MediaType::Video));
  // Clipping is not an error: the part that fits is still added, and the shortfall is only logged.
  if (audio != audio_count || video != video_count)
    signal_responses_lg().warn("media sections requirement clipped: {} of {} audio and {} of {} video added", audio,
                               audio_count, video, video_count);
  // On failure the error is returned before a negotiation is asked for.
  auto added = add_receive_transceivers(pc, audio, video);
  if (!added) return std::unexpected(EngineError(added.error()));
  // Must follow the additions: the new transceivers get their media sections only through another
  // offer and answer. It is requested even if both counts were clipped to 0.
  publisher_negotiation_needed(session);
  return {};
}

}  // namespace vokari::rtc_engine
