/*
 * Builds publications from server records, keeps them current and links each to its track. Handles
 * share one core, whose lock guards the record and the track, while the event slots sit in a
 * separately shared object. A track's mute change travels through the handlers set by
 * publication_attach_track to the publication's own muted or unmuted slot. Remote publications add
 * a subscription wish under a second lock, and remote_publication_set_track wraps attaching with
 * the subscribed and unsubscribed events.
 */
#include "room/publication/publication.h"

#include "utils/fault.h"

namespace vokari::room {

// --- handles -------------------------------------------------------------------------------

#define VOKARI_PUBLICATION_READ(type, name, expr) \
  type PublicationHandle::name() const {          \
    std::shared_lock l(core_->lock);              \
    return core_->info.expr;                      \
  }
// Each getter locks for itself, so two calls in a row may straddle an update: sid() can come from
// one record and name() from the next. proto_info() copies a whole record at once.
VOKARI_PUBLICATION_READ(std::string, sid, sid)
VOKARI_PUBLICATION_READ(std::string, name, name)
VOKARI_PUBLICATION_READ(TrackKind, kind, kind)
VOKARI_PUBLICATION_READ(TrackSource, source, source)
VOKARI_PUBLICATION_READ(bool, muted, muted)
VOKARI_PUBLICATION_READ(Dimension, dimension, dimension)
VOKARI_PUBLICATION_READ(std::string, mime_type, mime_type)
VOKARI_PUBLICATION_READ(bool, simulcasted, simulcasted)
VOKARI_PUBLICATION_READ(EncryptionType, encryption_type, encryption_type)
VOKARI_PUBLICATION_READ(std::vector<std::uint32_t>, audio_features, audio_features)
VOKARI_PUBLICATION_READ(std::vector<std::uint32_t>, packet_trailer_features, packet_trailer_features)
VOKARI_PUBLICATION_READ(rarizur::TrackInfo, proto_info, proto_info)
VOKARI_PUBLICATION_READ(std::optional<Track>, track, track)
#undef VOKARI_PUBLICATION_READ

void set_publication_muted_handler(const PublicationHandle& publication,
                                   HandlerSlot<TrackPublication>::Handler handler) {
  publication.core()->events->muted.set(std::move(handler));
}
void set_publication_unmuted_handler(const PublicationHandle& publication,
                                     HandlerSlot<TrackPublication>::Handler handler) {
  publication.core()->events->unmuted.set(std::move(handler));
}

// Tells the wish, not whether a track has arrived; that is what track() shows.
bool RemoteTrackPublication::subscribed() const {
  std::shared_lock l(remote_->lock);
  return remote_->subscribed;
}

// --- conversions from a server record ------------------------------------------------------

namespace {

// Every field the record decides, except `muted` and `track`.
std::expected<void, std::string> apply_record(detail::PublicationInfo& info, const rarizur::TrackInfo& record) {
  // Both refusals come before the first write. remote_publication_update_info passes the live
  // record in, so a refused update leaves it as it was.
  if (record.type() == rarizur::DATA) return std::unexpected("data tracks are not implemented yet");
  if (!TrackSid::parse(record.sid())) return std::unexpected("invalid track sid: " + media::quoted(record.sid()));
  // With DATA refused above, whatever is not VIDEO counts as audio.
  info.kind = record.type() == rarizur::VIDEO ? TrackKind::Video : TrackKind::Audio;
  info.source = track_source_from_code(record.source());
  info.encryption_type = encryption_type_from_code(record.encryption());
  info.proto_info = record;
  info.name = record.name();
  info.sid = record.sid();
  info.dimension = {record.width(), record.height()};
  info.mime_type = record.mime_type();
  info.simulcasted = track_info_simulcasted(record);
  info.audio_features = codes_in_range<std::uint32_t>(record.audio_features(), 6);
  info.packet_trailer_features = codes_in_range<std::uint32_t>(record.packet_trailer_features(), 2);
  return {};
}

}  // namespace

bool track_info_simulcasted(const rarizur::TrackInfo& info) {
  if (info.simulcast() || info.layers_size() > 1) return true;
  // A codec can list several layers while the record itself lists one: no flag, one layer and a
  // codec with two layers still gives true.
  for (const auto& codec : info.codecs())
    if (codec.layers_size() > 1) return true;
  return false;
}

// Fills a fresh record and shares it only once the checks have passed. The mute state is stored
// without an event, since no one can hold the new core yet.
std::expected<std::shared_ptr<detail::PublicationCore>, std::string> publication_update_info(
    const rarizur::TrackInfo& record, std::optional<Track> track) {
  detail::PublicationInfo info;
  if (auto applied = apply_record(info, record); !applied) return std::unexpected(applied.error());
  info.muted = record.muted();
  info.track = std::move(track);
  return std::make_shared<detail::PublicationCore>(std::move(info));
}

std::expected<LocalTrackPublication, std::string> new_local_publication(const rarizur::TrackInfo& info,
                                                                        LocalTrack track, TrackPublishOptions options) {
  auto core = publication_update_info(info, Track(track));
  if (!core) return std::unexpected(core.error());
  return LocalTrackPublication(std::move(*core), std::make_shared<const TrackPublishOptions>(std::move(options)));
}

std::expected<RemoteTrackPublication, std::string> new_remote_publication(const rarizur::TrackInfo& info,
                                                                          bool auto_subscribe) {
  auto core = publication_update_info(info, std::nullopt);
  if (!core) return std::unexpected(core.error());
  // The wish is only stored here; on_subscription_update_needed does not fire for it.
  return RemoteTrackPublication(std::move(*core), std::make_shared<detail::RemotePublicationState>(auto_subscribe));
}

// --- the track -------------------------------------------------------------------------------

namespace {

// The publication's parts as a track's mute handler holds them: the core weakly (the
// publication holds the track, so a strong reference would keep both alive for ever).
struct PublicationRef {
  std::weak_ptr<detail::PublicationCore> core;
  std::variant<std::shared_ptr<const TrackPublishOptions>, std::shared_ptr<detail::RemotePublicationState>> second;

  // Exactly one side is set, so a publication that is not local must be remote.
  static PublicationRef of(const TrackPublication& p) {
    if (const auto* l = p.local()) return {l->core(), l->options_part()};
    const auto* r = p.remote();
    return {r->core(), r->remote()};
  }
  // Rebuilds a full handle from the parts, the variant's tag telling the side. Gives none once the
  // last strong reference to the core is gone.
  std::optional<TrackPublication> lock() const {
    auto c = core.lock();
    if (!c) return std::nullopt;
    if (const auto* o = std::get_if<0>(&second)) return TrackPublication(LocalTrackPublication(std::move(c), *o));
    return TrackPublication(RemoteTrackPublication(std::move(c), std::get<1>(second)));
  }
};

// Turns a track event into a publication event: the track passed in is ignored and the publication
// is handed on. After the publication has gone, the handler does nothing.
HandlerSlot<Track>::Handler report_to(PublicationRef ref, std::shared_ptr<detail::PublicationEvents> events,
                                      bool muted) {
  return [ref = std::move(ref), events = std::move(events), muted](Track) {
    auto publication = ref.lock();
    if (!publication) return;
    fire(muted ? events->muted : events->unmuted, *publication);
  };
}

}  // namespace

void publication_attach_track(const TrackPublication& publication, std::optional<Track> track) {
  // Checked before locking or changing anything; a null local() means the publication is remote.
  if (track && track->is_local() != (publication.local() != nullptr))
    fault_stop(publication.local() ? "remote track in a local publication" : "local track in a remote publication");
  auto& core = *publication.handle().core();
  std::unique_lock l(core.lock);
  // The old track's handlers are cleared before the new ones are set. In the other order,
  // attaching the same track again would wipe the handlers just set.
  if (core.info.track) {
    set_track_muted_handler(core.info.track->handle(), nullptr);
    set_track_unmuted_handler(core.info.track->handle(), nullptr);
  }
  core.info.track = track;
  // After a removal the sid keeps its last value.
  if (!track) return;
  core.info.sid = track->handle().sid();
  const auto ref = PublicationRef::of(publication);
  set_track_muted_handler(track->handle(), report_to(ref, core.events, true));
  set_track_unmuted_handler(track->handle(), report_to(ref, core.events, false));
}

std::optional<LocalTrack> local_publication_track(const LocalTrackPublication& publication) {
  auto track = publication.track();
  if (!track) return std::nullopt;
  return track->local();
}

namespace {
// Fires on each call, even without a track or when the state is already the one asked for.
void set_local_publication_muted(const LocalTrackPublication& publication, bool muted) {
  if (auto track = publication.track()) track_set_muted(*track, muted);
  auto& events = *publication.core()->events;
  fire(muted ? events.muted : events.unmuted, TrackPublication(publication));
}
}  // namespace

void local_publication_mute(const LocalTrackPublication& publication) {
  set_local_publication_muted(publication, true);
}
void local_publication_unmute(const LocalTrackPublication& publication) {
  set_local_publication_muted(publication, false);
}

// Example: announced unmuted, but the track is now muted. Muted fires, `told` becomes true, and an
// equal second reading ends the loop. Had the track been unmuted during that event, unmuted would
// fire as well.
void local_publication_report_mute_since(const LocalTrackPublication& publication, bool announced) {
  const auto track = publication.track();
  if (!track) return;
  auto& events = *publication.core()->events;
  // A change racing this one fires its own event too; reading again after each event
  // makes the last one this sends the track's state.
  for (bool told = announced, now = track->handle().muted(); now != told; now = track->handle().muted()) {
    fire(now ? events.muted : events.unmuted, TrackPublication(publication));
    told = now;
  }
}

std::expected<void, std::string> remote_publication_update_info(const RemoteTrackPublication& publication,
                                                                const rarizur::TrackInfo& record) {
  auto& core = *publication.core();
  {
    std::unique_lock l(core.lock);
    if (auto applied = apply_record(core.info, record); !applied) return applied;
  }
  bool was_muted;
  {
    std::unique_lock l(core.lock);
    // Takes the old value and stores the new one in one locked step, so a record repeating the
    // same mute state fires nothing.
    was_muted = std::exchange(core.info.muted, record.muted());
  }
  // Fired with the lock released: a handler that calls muted() or track() takes this same lock and
  // would otherwise block on its own thread.
  if (was_muted != record.muted())
    fire(record.muted() ? core.events->muted : core.events->unmuted, TrackPublication(publication));
  return {};
}

std::optional<RemoteTrack> remote_publication_track(const RemoteTrackPublication& publication) {
  auto track = publication.track();
  if (!track) return std::nullopt;
  return track->remote();
}

// The wish is stored and a dropped track detached before the owner's handler fires, so the handler
// sees both done. Subscribing attaches nothing here; the track comes later through
// remote_publication_set_track.
void remote_publication_set_subscribed(const RemoteTrackPublication& publication, bool subscribe) {
  {
    std::unique_lock l(publication.remote()->lock);
    publication.remote()->subscribed = subscribe;
  }
  if (!subscribe) remote_publication_set_track(publication, std::nullopt);
  fire(publication.remote()->on_subscription_update_needed, publication, subscribe);
}

// Unsubscribed fires while the old track is still attached, subscribed once the new one is, so
// either handler finds its track in the publication. Replacing A by B gives unsubscribed(A), then
// subscribed(B); removing when there is no track fires neither.
void remote_publication_set_track(const RemoteTrackPublication& publication, std::optional<RemoteTrack> track) {
  if (auto old = remote_publication_track(publication)) fire(publication.remote()->on_unsubscribed, publication, *old);
  publication_attach_track(publication, track ? std::optional<Track>(Track(*track)) : std::nullopt);
  if (track) fire(publication.remote()->on_subscribed, publication, *track);
}

}  // namespace vokari::room
