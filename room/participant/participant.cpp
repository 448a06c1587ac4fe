/*
 * Keeps local and remote participants in step with the server's records and with their own
 * publications, and reports changes through handler slots. A record enters through creation or an
 * update; for a remote participant its track list then adds, updates or unpublishes publications.
 * Handles are copies over one shared core, whose details, publications and two encryption values
 * each have a lock of their own. Adding a publication wires its slots back to the participant,
 * removing it unwires them, and both end by working out the encryption status again. Mute changes
 * of local publications also go to the server, in order, from a task.
 */
#include "room/participant/participant.h"

#include <deque>
#include <mutex>
#include <set>

#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::room {

namespace {
spdlog::logger& participant_logger() { return log::logger("room.participant"); }
}  // namespace

// --- codes ---------------------------------------------------------------------------------

ParticipantState participant_state_from_code(int code) {
  // The range check has to come before the cast: the enum is one byte wide, so a code of 257 would
  // otherwise wrap to 1 and read as Joined.
  return code >= 0 && code <= 3 ? static_cast<ParticipantState>(code) : ParticipantState::Joining;
}

// A cast would not do here, because the server's codes and the enum part ways after 4: code 7
// becomes Connector, whose own value is 5, while code 5 becomes Standard.
ParticipantKind participant_kind_from_code(int code) {
  switch (code) {
    case 1: return ParticipantKind::Ingress;
    case 2: return ParticipantKind::Egress;
    case 3: return ParticipantKind::Sip;
    case 4: return ParticipantKind::Agent;
    case 7: return ParticipantKind::Connector;
    case 8: return ParticipantKind::Bridge;
    default: return ParticipantKind::Standard;
  }
}

std::uint8_t disconnect_reason_from_code(int code) {
  // Checked before narrowing for the same reason as the state: 272 would wrap to 16 and pass for a
  // real reason, where it now gives 0.
  return code >= 0 && code <= 16 ? static_cast<std::uint8_t>(code) : 0;
}

// The source lists are compared by length and position, so the same sources in another order count
// as a change. An absent permission also differs from a present one whose flags are all false.
bool same_permission(const std::optional<rarizur::ParticipantPermission>& a,
                     const std::optional<rarizur::ParticipantPermission>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->can_subscribe() == b->can_subscribe() && a->can_publish() == b->can_publish() &&
         a->can_publish_data() == b->can_publish_data() && a->hidden() == b->hidden() &&
         a->recorder() == b->recorder() && a->can_update_metadata() == b->can_update_metadata() &&
         a->agent() == b->agent() && a->can_subscribe_metrics() == b->can_subscribe_metrics() &&
         a->can_manage_agent_session() == b->can_manage_agent_session() &&
         std::equal(a->can_publish_sources().begin(), a->can_publish_sources().end(), b->can_publish_sources().begin(),
                    b->can_publish_sources().end());
}

// Two passes: the first finds new and altered keys, the second the removed ones. From {a:1, b:2}
// to {a:1, c:3} the result is {b:"", c:"3"}. A key set to an empty value looks the same in the
// result as a removed one.
Attributes changed_attributes(const Attributes& before, const Attributes& after) {
  Attributes changed;
  for (const auto& [key, value] : after) {
    auto old = before.find(key);
    if (old == before.end() || old->second != value) changed.emplace(key, value);
  }
  for (const auto& [key, value] : before)
    if (!after.contains(key)) changed.emplace(key, "");
  return changed;
}

// --- handles -------------------------------------------------------------------------------

ParticipantDetails ParticipantHandle::details() const {
  // One lock covers the whole copy, so its fields belong together. Two calls to the single getters
  // below may fall on either side of an update and give, say, the old name with the new metadata.
  std::shared_lock l(core_->details_lock);
  return core_->details;
}
std::string ParticipantHandle::sid() const {
  std::shared_lock l(core_->details_lock);
  return core_->details.sid;
}
std::string ParticipantHandle::identity() const {
  std::shared_lock l(core_->details_lock);
  return core_->details.identity;
}
std::string ParticipantHandle::name() const {
  std::shared_lock l(core_->details_lock);
  return core_->details.name;
}
std::string ParticipantHandle::metadata() const {
  std::shared_lock l(core_->details_lock);
  return core_->details.metadata;
}
bool ParticipantHandle::is_encrypted() const {
  // This value has its own lock, so reading it does not wait for an update that holds the details
  // lock.
  std::shared_lock l(core_->is_encrypted_lock);
  return core_->is_encrypted;
}
DataEncryptionState ParticipantHandle::data_encryption() const {
  std::shared_lock l(core_->data_encryption_lock);
  return core_->data_encryption;
}
std::vector<std::uint8_t> ParticipantHandle::capabilities() const {
  std::shared_lock l(core_->details_lock);
  return core_->details.capabilities;
}

// The reference points into the slots owned by the participant's core and does not keep them
// alive: hold a handle for as long as it is used.
detail::ParticipantHandlers& participant_handlers(const ParticipantHandle& participant) {
  return *participant.core()->handlers;
}
detail::RemoteParticipantEvents& remote_participant_events(const RemoteParticipant& participant) {
  return *participant.remote()->events;
}

// --- creation ------------------------------------------------------------------------------

namespace {

// Protobuf hands out a default record for an unset field. Asking for presence first keeps "no
// permission sent" apart from "everything denied", which `same_permission` relies on.
std::optional<rarizur::ParticipantPermission> permission_of(const rarizur::ParticipantInfo& info) {
  if (!info.has_permission()) return std::nullopt;
  return info.permission();
}

}  // namespace

std::expected<ParticipantDetails, std::string> details_from_info(const rarizur::ParticipantInfo& info) {
  // The sid is checked before anything is converted, so a refused record never yields half-filled
  // details.
  if (!ParticipantSid::parse(info.sid()))
    return std::unexpected("invalid participant sid: " + media::quoted(info.sid()));
  ParticipantDetails d;
  d.sid = info.sid();
  d.identity = info.identity();
  d.name = info.name();
  d.metadata = info.metadata();
  // Copied into an ordered map, the form in which `changed_attributes` looks up keys when the next
  // record arrives.
  d.attributes = Attributes(info.attributes().begin(), info.attributes().end());
  d.state = participant_state_from_code(info.state());
  d.kind = participant_kind_from_code(info.kind());
  d.kind_details = codes_in_range<std::uint8_t>(info.kind_details(), 5);
  d.capabilities = codes_in_range<std::uint8_t>(info.capabilities(), 2);
  d.permission = permission_of(info);
  d.joined_at_ms = info.joined_at_ms();
  d.client_protocol = info.client_protocol();
  d.disconnect_reason = disconnect_reason_from_code(info.disconnect_reason());
  return d;
}

// The common half of both creations: the details and the engine link go into a new core with empty
// publications and data encryption Unknown. The refusal of a bad record passes unchanged through
// the two callers below.
std::expected<std::shared_ptr<detail::ParticipantCore>, std::string> new_participant_inner(
    std::shared_ptr<EngineLink> engine, const rarizur::ParticipantInfo& info) {
  auto details = details_from_info(info);
  if (!details) return std::unexpected(details.error());
  return std::make_shared<detail::ParticipantCore>(std::move(engine), std::move(*details));
}

// The encryption type goes into the local part and stays fixed for the participant's life. Copies
// of the returned handle share both the core and that part.
std::expected<LocalParticipant, std::string> new_local_participant(std::shared_ptr<EngineLink> engine,
                                                                   const rarizur::ParticipantInfo& info,
                                                                   EncryptionType encryption_type) {
  auto core = new_participant_inner(std::move(engine), info);
  if (!core) return std::unexpected(core.error());
  return LocalParticipant(std::move(*core), std::make_shared<detail::LocalPart>(encryption_type));
}

// `auto_subscribe` is kept in the remote part because it is needed later, each time a server
// record brings a new publication.
std::expected<RemoteParticipant, std::string> new_remote_participant(std::shared_ptr<EngineLink> engine,
                                                                     const rarizur::ParticipantInfo& info,
                                                                     bool auto_subscribe) {
  auto core = new_participant_inner(std::move(engine), info);
  if (!core) return std::unexpected(core.error());
  return RemoteParticipant(std::move(*core), std::make_shared<detail::RemotePart>(auto_subscribe));
}

// A missing participant record and one with an unusable sid both give nullopt, so the caller
// cannot tell the two apart.
std::optional<std::pair<ParticipantSid, std::string>> join_participant_identity(const rarizur::JoinResponse& join) {
  if (!join.has_participant()) return std::nullopt;
  auto sid = ParticipantSid::parse(join.participant().sid());
  if (!sid) return std::nullopt;
  return std::pair{*sid, join.participant().identity()};
}

// --- updates -------------------------------------------------------------------------------

std::expected<void, std::string> participant_update_info(const Participant& participant,
                                                         const rarizur::ParticipantInfo& info) {
  // Refused before the lock is taken and before any field is written: a bad record leaves the
  // details as they were.
  if (!ParticipantSid::parse(info.sid()))
    return std::unexpected("invalid participant sid: " + media::quoted(info.sid()));
  auto& core = *participant.handle().core();
  auto& handlers = *core.handlers;
  // Held to the end of the function, so a reader sees the details from before the record or after
  // it, never a mixture. The audio level, speaking flag and connection quality are not touched and
  // keep their values.
  std::unique_lock l(core.details_lock);
  auto& d = core.details;
  d.state = participant_state_from_code(info.state());
  d.disconnect_reason = disconnect_reason_from_code(info.disconnect_reason());
  d.kind = participant_kind_from_code(info.kind());
  d.kind_details = codes_in_range<std::uint8_t>(info.kind_details(), 5);
  d.sid = info.sid();
  d.identity = info.identity();
  d.joined_at_ms = info.joined_at_ms();

  // The exchange stores the new value and keeps the old one in a single step, since the event
  // carries both. The same pattern serves metadata and attributes below.
  std::string old_name = std::exchange(d.name, info.name());
  if (old_name != d.name) fire(handlers.name_changed, participant, std::move(old_name), d.name);

  std::string old_metadata = std::exchange(d.metadata, info.metadata());
  if (old_metadata != d.metadata) fire(handlers.metadata_changed, participant, std::move(old_metadata), d.metadata);

  Attributes old_attributes =
      std::exchange(d.attributes, Attributes(info.attributes().begin(), info.attributes().end()));
  Attributes changed = changed_attributes(old_attributes, d.attributes);
  // The handler gets the differences, not the whole map. A record that repeats the known
  // attributes gives an empty map and no event.
  if (!changed.empty()) fire(handlers.attributes_changed, participant, std::move(changed));

  auto new_permission = permission_of(info);
  // Compared before the move on the next line, which replaces the old permission and empties
  // `new_permission`. That is also why the event is given `d.permission`.
  const bool permission_changed = !same_permission(d.permission, new_permission);
  d.permission = std::move(new_permission);
  if (permission_changed) fire(handlers.permission_changed, participant, d.permission);

  d.client_protocol = info.client_protocol();
  d.capabilities = codes_in_range<std::uint8_t>(info.capabilities(), 2);
  return {};
}

std::expected<void, std::string> remote_participant_update_info(const RemoteParticipant& participant,
                                                                const rarizur::ParticipantInfo& info) {
  // The participant's own fields come first. If the record is refused there, its track list is not
  // looked at and the publications stay as they are.
  if (auto updated = participant_update_info(participant, info); !updated) return updated;
  std::set<std::string> seen;
  for (const auto& track : info.tracks()) {
    if (!TrackSid::parse(track.sid())) {
      participant_logger().warn("ignoring a track with an invalid sid: {}", media::quoted(track.sid()));
      continue;
    }
    // Marked as seen before anything can fail: a known track whose update goes wrong below is
    // still listed by the server and must not be unpublished at the end.
    seen.insert(track.sid());
    if (auto existing = get_track_publication(participant, track.sid())) {
      if (auto r = remote_publication_update_info(*existing, track); !r)
        participant_logger().warn("could not update publication {}: {}", track.sid(), r.error());
      continue;
    }
    auto publication = new_remote_publication(track, participant.remote()->auto_subscribe);
    if (!publication) {
      participant_logger().warn("ignoring track {}: {}", track.sid(), publication.error());
      continue;
    }
    // Added before it is announced, so a handler of the event can already find the publication by
    // its sid and its subscription slot is in place.
    remote_add_publication(participant, *publication);
    fire(participant.remote()->events->track_published, participant, *publication);
  }
  // Walks a copy of the map, because unpublishing erases entries from the original. With A and B
  // held and a record listing B and C, C is announced first and then A is unpublished.
  for (const auto& [sid, publication] : remote_track_publications(participant))
    if (!seen.contains(sid)) remote_unpublish_track(participant, sid);
  return {};
}

// --- publications ----------------------------------------------------------------------------

namespace {

// A participant as the callables on its publications hold it: the core weakly, since the
// participant holds those publications.
struct ParticipantRef {
  // A strong pointer here would close a ring: the core holds its publications, they hold their
  // handlers, and the handlers would hold the core, so none of them would ever be freed.
  std::weak_ptr<detail::ParticipantCore> core;
  std::variant<std::shared_ptr<detail::LocalPart>, std::shared_ptr<detail::RemotePart>> second;

  static ParticipantRef of(const Participant& p) {
    if (const auto* l = p.local()) return {l->core(), l->local()};
    return {p.remote()->core(), p.remote()->remote()};
  }
  // Rebuilds the full handle for the length of one report. Nullopt means the participant's core is
  // gone, and callers then drop the report.
  std::optional<Participant> lock() const {
    auto c = core.lock();
    if (!c) return std::nullopt;
    if (const auto* l = std::get_if<0>(&second)) return Participant(LocalParticipant(std::move(c), *l));
    return Participant(RemoteParticipant(std::move(c), std::get<1>(second)));
  }
};

// A local publication's mute changes on their way to the server. One task at a time tells
// them, in the order they came, so that quick changes (mute, unmute, mute) can never
// reach the server in another order and leave it showing the opposite of what the track
// does; once none is left, the task tells the track's state itself if the last change told
// differs from it (two changes racing on different threads may report in the other order).
struct MuteReports {
  std::mutex lock;
  bool telling = false;
  std::deque<bool> changes;
};

// The track's own state comes first; the publication's flag is used just when it holds no track.
bool local_muted_now(const LocalTrackPublication& publication) {
  if (auto track = publication.track()) return track->handle().muted();
  return publication.muted();
}

// Takes references, so it has to be awaited while the caller's objects live, as the mute task
// does. A failed send is logged and does not end that task.
boost::asio::awaitable<void> tell_mute(const std::shared_ptr<EngineLink>& engine, const LocalTrackPublication& local,
                                       bool muted) {
  rarizur::SignalRequest request;
  request.mutable_mute()->set_sid(local.sid());
  request.mutable_mute()->set_muted(muted);
  auto sent = co_await engine->send_request(std::move(request));
  if (!sent)
    participant_logger().error("{}{}",
                               muted ? "could not mute track: " : "could not unmute track: ", sent.error().to_string());
}

void report_mute_change(const std::shared_ptr<EngineLink>& engine, const std::shared_ptr<MuteReports>& reports,
                        const LocalTrackPublication& local, bool muted) {
  {
    // Queueing the change and looking at `telling` happen under one lock. The task clears the flag
    // under the same lock, and only with an empty queue, so no change can slip in between and be
    // left without a task.
    std::lock_guard l(reports->lock);
    reports->changes.push_back(muted);
    if (std::exchange(reports->telling, true)) return;  // the running task tells it
  }
  // Started once the lock is released, since the task takes that lock itself. For a quick mute,
  // unmute, mute the first change starts the task and the other two just queue; the server is told
  // true, false, true.
  engine->start_task("mute track", [engine, reports, local]() -> boost::asio::awaitable<void> {
    // A task the engine drops unfinished (it closed) lets the next change start another.
    struct Telling {
      MuteReports& reports;
      bool ended = false;
      // Runs when the coroutine is destroyed before its normal end. Without the reset `telling`
      // would stay true and later changes would queue for a task that no longer exists. Changes
      // still queued are kept and told first by the next task.
      ~Telling() {
        if (ended) return;
        std::lock_guard l(reports.lock);
        reports.telling = false;
      }
    } telling{*reports};
    std::optional<bool> told;
    for (;;) {
      std::optional<bool> next;
      {
        // The lock covers just the queue and is let go before the send: a mutex must not be held
        // across a `co_await`, where the coroutine may resume on another thread.
        std::lock_guard l(reports->lock);
        if (!reports->changes.empty()) {
          next = reports->changes.front();
          reports->changes.pop_front();
        }
      }
      if (!next) {
        // No lock of the publication or its track is taken under the reports' lock. A change
        // stored after this read is queued by now or starts a task of its own.
        if (const bool now = local_muted_now(local); told && *told != now) next = now;
      }
      if (next) {
        co_await tell_mute(engine, local, *next);
        told = *next;
        continue;
      }
      // The queue is looked at again because a change may have come in while the track's state was
      // read. If so, the loop goes round once more.
      std::lock_guard l(reports->lock);
      if (reports->changes.empty()) {
        reports->telling = false;
        // Once the lock is released, a new change may set `telling` and start the next task. The
        // destructor must then leave the flag alone, or a third change could start another task
        // beside that one and the order would be lost.
        telling.ended = true;
        co_return;
      }
    }
  });
}

// The mute report of one publication: the participant's slot runs; for a local
// publication the server is told first, from a task of its own that reads the sid itself
// (no lock of the publication is taken on the way: this runs inside the track's handler).
HandlerSlot<TrackPublication>::Handler mute_reporter(ParticipantRef ref, std::shared_ptr<EngineLink> engine,
                                                     std::shared_ptr<MuteReports> reports, bool muted) {
  return [ref = std::move(ref), engine = std::move(engine), reports = std::move(reports),
          muted](TrackPublication publication) {
    // The publication can outlive its participant; a report that comes after that is dropped.
    auto participant = ref.lock();
    if (!participant) return;
    auto& handlers = *participant->handle().core()->handlers;
    auto& slot = muted ? handlers.track_muted : handlers.track_unmuted;
    slot.deliver([&] {
      if (const auto* local = publication.local()) report_mute_change(engine, reports, *local, muted);
      return std::tuple<Participant, TrackPublication>(*participant, publication);
    });
  };
}

// Local publications belong to local participants and remote to remote. The lookups and snapshots
// further down rely on this when they take an entry for their own side.
void check_kind(const Participant& participant, const TrackPublication& publication) {
  if ((participant.local() != nullptr) != (publication.local() != nullptr))
    fault_stop(participant.local() ? "remote publication in a local participant"
                                   : "local publication in a remote participant");
}

}  // namespace

void participant_add_publication(const Participant& participant, const TrackPublication& publication) {
  check_kind(participant, publication);
  auto& core = *participant.handle().core();
  {
    // Storing the entry and setting its handlers are one step under the lock. Otherwise a removal
    // in between could clear the handlers first and have them set again on a publication no longer
    // held.
    std::unique_lock l(core.publications_lock);
    const std::string sid = publication.handle().sid();
    // A publication already stored under this sid is replaced.
    core.publications.insert_or_assign(sid, publication);
    const auto ref = ParticipantRef::of(participant);
    // Both reporters share one queue. With a queue each, a mute and the unmute after it would be
    // told by separate tasks and could overtake each other.
    auto reports = std::make_shared<MuteReports>();
    set_publication_muted_handler(publication.handle(), mute_reporter(ref, core.engine, reports, true));
    set_publication_unmuted_handler(publication.handle(), mute_reporter(ref, core.engine, reports, false));
  }
  // Called outside the block above because it locks `publications_lock` for reading, and a thread
  // that already owns a `shared_mutex` must not lock it again.
  update_encryption_status(participant);
}

std::optional<TrackPublication> participant_remove_publication(const Participant& participant, const std::string& sid) {
  auto& core = *participant.handle().core();
  std::optional<TrackPublication> removed;
  {
    std::unique_lock l(core.publications_lock);
    if (auto it = core.publications.find(sid); it != core.publications.end()) {
      // Moved out before the erase, so that the handlers can be cleared on it and the caller still
      // gets the publication. An unknown sid is logged and gives nullopt.
      removed = std::move(it->second);
      core.publications.erase(it);
      set_publication_muted_handler(removed->handle(), nullptr);
      set_publication_unmuted_handler(removed->handle(), nullptr);
    } else {
      participant_logger().warn("could not find publication to remove: {}", sid);
    }
  }
  // Removing the one unencrypted publication can turn the status to true, and removing the last of
  // all turns it to false.
  update_encryption_status(participant);
  return removed;
}

void remote_add_publication(const RemoteParticipant& participant, const RemoteTrackPublication& publication) {
  participant_add_publication(participant, publication);
  auto& state = *publication.remote();
  const std::string participant_sid = participant.sid();
  const auto engine = participant.core()->engine;
  // Captures the participant's sid as text rather than a handle, which would make the publication
  // keep its own participant alive. The track's sid is read later, inside the task.
  state.on_subscription_update_needed.set([participant_sid, engine](RemoteTrackPublication p, bool subscribe) {
    engine->start_task("update subscription",
                       [participant_sid, engine, p, subscribe]() -> boost::asio::awaitable<void> {
                         const std::string sid = p.sid();
                         rarizur::SignalRequest request;
                         auto& update = *request.mutable_subscription();
                         update.add_track_sids(sid);
                         update.set_subscribe(subscribe);
                         auto& tracks = *update.add_participant_tracks();
                         tracks.set_participant_sid(participant_sid);
                         tracks.add_track_sids(sid);
                         co_await engine->forward_request(std::move(request));
                       });
  });
  const auto ref = ParticipantRef::of(participant);
  const auto events = participant.remote()->events;
  // Makes both subscription handlers, which differ only in the slot they fire. The participant is
  // held weakly here as well, while the event slots are shared.
  auto report = [ref, events](bool subscribed) {
    return [ref, events, subscribed](RemoteTrackPublication p, RemoteTrack track) {
      auto owner = ref.lock();
      if (!owner) return;
      fire(subscribed ? events->track_subscribed : events->track_unsubscribed, *owner->remote(), std::move(p),
           std::move(track));
    };
  };
  state.on_subscribed.set(report(true));
  state.on_unsubscribed.set(report(false));
}

void remote_unpublish_track(const RemoteParticipant& participant, const std::string& sid) {
  // Not while a received track is being attached: it lands first and goes with the rest.
  std::lock_guard attach(participant.remote()->attach_lock);
  auto publication = get_track_publication(participant, sid);
  // An unknown sid ends here with no event, so a second unpublish of the same track does nothing.
  if (!publication) return;
  if (auto track = remote_publication_track(*publication)) {
    // A received audio track stays enabled: with a frame transformer on its receiver (end
    // to end encryption), every change of the track's enabled state makes the media
    // library install the transformer again, which its debug checks stop the program
    // for. The track ends with its receiver.
    if (std::holds_alternative<RemoteVideoTrack>(*track)) handle_of(*track).set_native_enabled(false);
    // The track is taken off while the publication's slots are still set; they are cleared further
    // down, after the removal.
    remote_publication_set_track(*publication, std::nullopt);
  }
  participant_remove_publication(participant, sid);
  publication->remote()->on_subscription_update_needed.clear();
  publication->remote()->on_subscribed.clear();
  publication->remote()->on_unsubscribed.clear();
  // Comes last: by now the participant no longer lists the publication, and the event hands over
  // the copy taken at the top.
  fire(participant.remote()->events->track_unpublished, participant, *publication);
}

std::optional<RemoteTrackPublication> get_track_publication(const RemoteParticipant& participant,
                                                            const std::string& sid) {
  std::shared_lock l(participant.core()->publications_lock);
  auto it = participant.core()->publications.find(sid);
  if (it == participant.core()->publications.end()) return std::nullopt;
  if (!it->second.remote()) fault_stop("local publication in a remote participant");
  return *it->second.remote();
}

std::optional<LocalTrackPublication> local_get_publication(const LocalParticipant& participant,
                                                           const std::string& sid) {
  // The read lock lets lookups run side by side and holds off adding and removing. The result is a
  // copy of the handle, so it stays usable after the entry is removed.
  std::shared_lock l(participant.core()->publications_lock);
  auto it = participant.core()->publications.find(sid);
  if (it == participant.core()->publications.end()) return std::nullopt;
  if (!it->second.local()) fault_stop("remote publication in a local participant");
  return *it->second.local();
}

namespace {

// The publications of one side, copied under the read lock; an entry of the other side
// breaks the participant's invariant.
template <class Kind>
std::map<std::string, Kind> publications_snapshot(const ParticipantHandle& participant) {
  // Callers walk the copy without a lock and may add or remove publications meanwhile; such
  // changes do not show in it. Entries come in the order of their sids.
  std::map<std::string, Kind> snapshot;
  std::shared_lock l(participant.core()->publications_lock);
  for (const auto& [sid, p] : participant.core()->publications) {
    const Kind* kind = std::get_if<Kind>(&p.value());
    if (!kind) fault_stop("publication of the wrong side in a participant");
    snapshot.emplace(sid, *kind);
  }
  return snapshot;
}

}  // namespace

std::map<std::string, RemoteTrackPublication> remote_track_publications(const RemoteParticipant& participant) {
  return publications_snapshot<RemoteTrackPublication>(participant);
}

std::map<std::string, LocalTrackPublication> local_track_publications(const LocalParticipant& participant) {
  return publications_snapshot<LocalTrackPublication>(participant);
}

std::vector<std::pair<std::string, rarizur::TrackInfo>> local_tracks_for_sync_state(
    const LocalParticipant& participant) {
  std::vector<std::pair<std::string, rarizur::TrackInfo>> list;
  for (const auto& [sid, publication] : local_track_publications(participant)) {
    auto track = publication.track();
    // A publication without a track has no native id to pair with its record, so it is left out.
    if (!track) continue;
    list.emplace_back(track->handle().native_id(), publication.proto_info());
  }
  return list;
}

// --- encryption ------------------------------------------------------------------------------

void update_encryption_status(const Participant& participant) {
  auto& core = *participant.handle().core();
  bool value;
  {
    // The locks are taken in the order publications, data encryption, result, and the first two
    // are held until the result is stored. Neither input can change in between, so an outdated
    // result cannot overwrite a newer one.
    std::shared_lock pubs(core.publications_lock);
    std::shared_lock data(core.data_encryption_lock);
    // No publications counts as not encrypted. Otherwise a single one of type None is enough to
    // make it false.
    bool all_encrypted = !core.publications.empty();
    for (const auto& [sid, p] : core.publications)
      if (p.handle().encryption_type() == EncryptionType::None) all_encrypted = false;
    // While no data packet has been noted, the publications decide alone. Afterwards both must
    // agree: encrypted tracks with data noted as NotEncrypted give false.
    value = core.data_encryption == DataEncryptionState::Unknown
                ? all_encrypted
                : all_encrypted && core.data_encryption == DataEncryptionState::Encrypted;
    std::unique_lock enc(core.is_encrypted_lock);
    // Compared and stored under the write lock, so when two threads reach the same new value just
    // one of them fires the event.
    if (core.is_encrypted == value) return;
    core.is_encrypted = value;
  }
  // Fired after the block has released all three locks, so a handler may read the status or the
  // publications.
  fire(core.handlers->encryption_status_changed, participant, value);
}

void note_data_encryption(const Participant& participant, bool encrypted) {
  auto& core = *participant.handle().core();
  {
    std::unique_lock l(core.data_encryption_lock);
    const auto before = core.data_encryption;
    // The first packet decides, and one plain packet settles it for good. The sequence encrypted,
    // encrypted, plain, encrypted gives Encrypted, no change, NotEncrypted, no change; the two
    // without a change return early and skip the recalculation.
    if (before == DataEncryptionState::Unknown)
      core.data_encryption = encrypted ? DataEncryptionState::Encrypted : DataEncryptionState::NotEncrypted;
    else if (before == DataEncryptionState::Encrypted && !encrypted)
      core.data_encryption = DataEncryptionState::NotEncrypted;
    else
      return;
  }
  // Outside the block, since the recalculation takes `data_encryption_lock` for reading.
  update_encryption_status(participant);
}

}  // namespace vokari::room
