/*
 * Implements the audio and video track handles, which reach their shared data through a TrackCore:
 * a state guarded by the core's lock, and a media-library track that is called without that lock.
 * The creation functions build the core, track_update_info later fills in the server's record, and
 * track_set_muted keeps the state, the media-library track and the mute handlers in step. Local
 * video tracks also remember the layers last asked for and their packet trailer handler, each
 * under a lock of its own. Statistics turn a library callback into an awaited result.
 */
#include "room/track/track.h"

#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& track_logger() { return log::logger("room.track"); }

// The creation functions pair each handle type with a media-library track of the same kind, so a
// mismatch is a programming error and goes to fault_stop, not to the caller. The check is on the
// variant and not on state.kind, which track_update_info can overwrite.
const RtcAudioTrack& audio_native(const detail::TrackCore& core) {
  const auto* a = std::get_if<RtcAudioTrack>(&core.native);
  if (!a) fault_stop("audio track without an audio media track");
  return *a;
}
const RtcVideoTrack& video_native(const detail::TrackCore& core) {
  const auto* v = std::get_if<RtcVideoTrack>(&core.native);
  if (!v) fault_stop("video track without a video media track");
  return *v;
}

// Sets just the sid, name and kind; the source, mute state, audio features and transceiver keep
// TrackState's defaults until a later call stores them.
std::shared_ptr<detail::TrackCore> new_core(std::string sid, std::string name, TrackKind kind,
                                            std::variant<RtcAudioTrack, RtcVideoTrack> native) {
  detail::TrackState state;
  state.sid = std::move(sid);
  state.name = std::move(name);
  state.kind = kind;
  return std::make_shared<detail::TrackCore>(std::move(state), std::move(native));
}

}  // namespace

// --- handles -------------------------------------------------------------------------------

std::string TrackHandle::sid() const {
  // The getters share the lock and return copies, so a result stays valid when an update replaces
  // the field. Two getters called in a row may see the state before and after an update.
  std::shared_lock l(core_->lock);
  return core_->state.sid;
}
std::string TrackHandle::name() const {
  std::shared_lock l(core_->lock);
  return core_->state.name;
}
TrackKind TrackHandle::kind() const {
  std::shared_lock l(core_->lock);
  return core_->state.kind;
}
TrackSource TrackHandle::source() const {
  std::shared_lock l(core_->lock);
  return core_->state.source;
}
bool TrackHandle::muted() const {
  std::shared_lock l(core_->lock);
  return core_->state.muted;
}
std::vector<std::uint32_t> TrackHandle::audio_features() const {
  std::shared_lock l(core_->lock);
  return core_->state.audio_features;
}
std::optional<RtpTransceiver> TrackHandle::transceiver() const {
  std::shared_lock l(core_->lock);
  return core_->state.transceiver;
}
// Const because it changes the shared core and not the handle. Passing nullopt clears the
// transceiver, after which statistics and layer changes report an error.
void TrackHandle::set_transceiver(std::optional<RtpTransceiver> transceiver) const {
  std::unique_lock l(core_->lock);
  core_->state.transceiver = std::move(transceiver);
}
std::string TrackHandle::native_id() const {
  return std::visit([](const auto& n) { return n.id(); }, core_->native);
}
// Takes no core lock and leaves state.muted alone, so a direct call can put the two out of step;
// track_set_muted is the way to change both.
void TrackHandle::set_native_enabled(bool enabled) const {
  std::visit([enabled](const auto& n) { n.set_enabled(enabled); }, core_->native);
}
bool TrackHandle::native_enabled() const {
  return std::visit([](const auto& n) { return n.enabled(); }, core_->native);
}
void set_track_muted_handler(const TrackHandle& track, HandlerSlot<Track>::Handler handler) {
  track.core()->muted_handler.set(std::move(handler));
}
void set_track_unmuted_handler(const TrackHandle& track, HandlerSlot<Track>::Handler handler) {
  track.core()->unmuted_handler.set(std::move(handler));
}

RtcAudioTrack LocalAudioTrack::rtc_track() const { return audio_native(*core_); }
// Empty for a track from create_device_audio_track, which is built without a source.
std::optional<NativeAudioSource> LocalAudioTrack::audio_source() const { return local_->source; }
RtcVideoTrack LocalVideoTrack::rtc_track() const { return video_native(*core_); }
NativeVideoSource LocalVideoTrack::video_source() const { return local_->source; }
RtcAudioTrack RemoteAudioTrack::rtc_track() const { return audio_native(*core_); }
RtcVideoTrack RemoteVideoTrack::rtc_track() const { return video_native(*core_); }

// The explicit return type matters: without it the lambda would return a copy of the handle, and
// the reference would dangle. The result points into the variant passed in, so it must not outlive
// it.
const TrackHandle& handle_of(const LocalTrack& track) {
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, track);
}
const TrackHandle& handle_of(const RemoteTrack& track) {
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, track);
}

Track::Track(const LocalTrack& t) : value_(std::visit([](const auto& x) { return Value(x); }, t)) {}
Track::Track(const RemoteTrack& t) : value_(std::visit([](const auto& x) { return Value(x); }, t)) {}

const TrackHandle& Track::handle() const {
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, value_);
}
// Gives nullopt for a remote track, as remote() does for a local one, so callers can use either to
// tell the two apart.
std::optional<LocalTrack> Track::local() const {
  if (const auto* a = std::get_if<LocalAudioTrack>(&value_)) return LocalTrack(*a);
  if (const auto* v = std::get_if<LocalVideoTrack>(&value_)) return LocalTrack(*v);
  return std::nullopt;
}
std::optional<RemoteTrack> Track::remote() const {
  if (const auto* a = std::get_if<RemoteAudioTrack>(&value_)) return RemoteTrack(*a);
  if (const auto* v = std::get_if<RemoteVideoTrack>(&value_)) return RemoteTrack(*v);
  return std::nullopt;
}

// --- creation --------------------------------------------------------------------------------

LocalAudioTrack create_local_audio_track(std::string name, const NativeAudioSource& source) {
  // A local track starts with kUnknownTrackSid, as the server has not named it yet;
  // track_update_info stores the real sid. The random id is given to the media-library track and
  // is separate from both the sid and the name.
  auto runtime = media_runtime_instance();
  auto native = create_audio_track(runtime->factory(), create_random_id(), source);
  return LocalAudioTrack(new_core(std::string(kUnknownTrackSid), std::move(name), TrackKind::Audio, std::move(native)),
                         std::make_shared<detail::LocalAudioPart>(detail::LocalAudioPart{source}));
}

LocalAudioTrack create_device_audio_track(std::string name) {
  auto runtime = media_runtime_instance();
  auto native = media::create_device_audio_track(runtime->factory(), create_random_id());
  return LocalAudioTrack(new_core(std::string(kUnknownTrackSid), std::move(name), TrackKind::Audio, std::move(native)),
                         std::make_shared<detail::LocalAudioPart>());
}

LocalVideoTrack create_local_video_track(std::string name, const NativeVideoSource& source) {
  auto runtime = media_runtime_instance();
  auto native = create_video_track(runtime->factory(), create_random_id(), source);
  return LocalVideoTrack(new_core(std::string(kUnknownTrackSid), std::move(name), TrackKind::Video, std::move(native)),
                         std::make_shared<detail::LocalVideoPart>(source));
}

RemoteAudioTrack new_remote_audio_track(std::string sid, std::string name, RtcAudioTrack native) {
  return RemoteAudioTrack(new_core(std::move(sid), std::move(name), TrackKind::Audio, std::move(native)));
}

// Unlike a remote audio track, it gets an extra part, which holds the frame metadata channel and
// its lock.
RemoteVideoTrack new_remote_video_track(std::string sid, std::string name, RtcVideoTrack native) {
  return RemoteVideoTrack(new_core(std::move(sid), std::move(name), TrackKind::Video, std::move(native)),
                          std::make_shared<detail::RemoteVideoPart>());
}

// --- muting ----------------------------------------------------------------------------------

namespace {

// Sets the media-library track from the mute state until no mute change was stored between
// the read and the write; no lock is held across the media library's call.
void apply_mute_state(const TrackHandle& track) {
  auto& core = *track.core();
  for (;;) {
    bool muted = false;
    // The counter is compared, not the flag, because the flag can change and come back. If muted
    // is true at count 4 and an unmute and a mute follow, the flag is true again but the count is
    // 6, so the loop writes once more.
    std::uint64_t seen = 0;
    {
      std::shared_lock l(core.lock);
      muted = core.state.muted;
      seen = core.mute_changes;
    }
    track.set_native_enabled(!muted);
    std::shared_lock l(core.lock);
    if (core.mute_changes == seen) return;
  }
}

}  // namespace

void track_set_muted(const Track& track, bool muted) {
  auto& core = *track.handle().core();
  {
    std::shared_lock l(core.lock);
    // A repeated request ends here, before the media library or a handler is touched. A caller
    // that needs the media-library track set even though the state already matches must call
    // set_native_enabled itself.
    if (core.state.muted == muted) return;
  }
  // A received audio track keeps its media-library track enabled whatever its mute state:
  // every switch of it makes the library install its receiver's frame transformer again
  // (later, on its own thread), and a second install stops the program. A muted sender
  // sends nothing, so there is nothing to silence here.
  const auto remote = track.remote();
  const bool drives_native = !remote || !std::holds_alternative<RemoteAudioTrack>(*remote);
  if (drives_native) track.handle().set_native_enabled(!muted);
  {
    // The lock was not held during the media-library call, so the state is checked again. If two
    // threads both ask to mute, both can pass the first check, but only one stores the change,
    // counts it and goes on to the handler.
    std::unique_lock l(core.lock);
    if (core.state.muted == muted) return;  // a racing change to the same state fires it
    core.state.muted = muted;
    // Raised under the same lock as the store, so apply_mute_state reads a flag and a count that
    // belong together.
    ++core.mute_changes;
  }
  // A publish that read the state before this store may have written the media-library
  // track since the write above: set it once more from the state.
  if (drives_native) apply_mute_state(track.handle());
  // No core lock is held here, so a handler may read the track's state without deadlocking on it.
  auto& slot = muted ? track.handle().core()->muted_handler : track.handle().core()->unmuted_handler;
  fire(slot, track);
}

// Makes no exception for received audio, unlike track_set_muted, so it must not be used on a track
// whose media-library track has to stay enabled.
void track_enable_unless_muted(const TrackHandle& track) { apply_mute_state(track); }

void set_publication_muted(const LocalAudioTrack& track) { track_set_muted(track, true); }
void video_track_mute(const LocalVideoTrack& track) { track_set_muted(track, true); }
void video_track_unmute(const LocalVideoTrack& track) { track_set_muted(track, false); }
// Bypasses the mute state: the flag and the change count stay as they are and no handler fires.
void enable_rtc_track(const LocalAudioTrack& track) { track.set_native_enabled(true); }

// --- server records ----------------------------------------------------------------------

std::expected<void, std::string> track_update_info(const TrackHandle& track, const rarizur::TrackInfo& info) {
  // Both checks come before the lock and the first store, so a refused record leaves the track as
  // it was.
  if (info.type() == rarizur::DATA) return std::unexpected("data tracks are not implemented yet");
  if (!TrackSid::parse(info.sid())) return std::unexpected("invalid track sid: " + media::quoted(info.sid()));
  std::vector<std::uint32_t> features = codes_in_range<std::uint32_t>(info.audio_features(), 6);
  auto& core = *track.core();
  std::unique_lock l(core.lock);
  // DATA was refused above, so whatever is not VIDEO counts as audio. The record's muted flag is
  // not applied here, since that also involves the media-library track and the handlers; the
  // caller passes it to track_set_muted.
  core.state.kind = info.type() == rarizur::VIDEO ? TrackKind::Video : TrackKind::Audio;
  core.state.source = track_source_from_code(info.source());
  core.state.name = info.name();
  core.state.sid = info.sid();
  core.state.audio_features = std::move(features);
  return {};
}

// --- dynacast ----------------------------------------------------------------------------

void video_track_set_transceiver(const LocalVideoTrack& track, std::optional<RtpTransceiver> transceiver) {
  // Layers asked for on the old transceiver are forgotten with it, so a later refresh does not
  // replay them on a new one. Setting a transceiver keeps them. The layer lock is released before
  // the core lock is taken, so the two never nest here.
  if (!transceiver) {
    std::lock_guard l(track.local()->last_layers_lock);
    track.local()->last_layers.reset();
  }
  track.set_transceiver(std::move(transceiver));
}

// Only remembers the list; set_publishing_layers applies one, and refresh_publishing_layers
// applies the remembered one again.
void video_track_store_layers(const LocalVideoTrack& track, detail::LayerList qualities) {
  std::lock_guard l(track.local()->last_layers_lock);
  track.local()->last_layers = std::move(qualities);
}

// Gives each encoding as its rid, its quality in brackets and ON or off, joined by commas; no
// encodings give an empty string.
std::string describe_layers(const std::vector<RtpEncodingParameters>& encodings) {
  std::string text;
  for (const auto& e : encodings) {
    if (!text.empty()) text += ", ";
    text += e.rid;
    text += '(';
    text += to_string(quality_from_rid(e.rid));
    text += ")=";
    text += e.active ? "ON" : "off";
  }
  return text;
}

std::expected<void, RoomError> set_publishing_layers(const LocalVideoTrack& track, const detail::LayerList& qualities) {
  auto transceiver = track.transceiver();
  if (!transceiver) return std::unexpected(RoomError::internal("cannot set publishing layers: no transceiver"));
  const RtpSender sender = transceiver->sender();
  RtpParameters parameters = sender.parameters();
  // Having no encodings counts as success: there is nothing to switch, and the caller gets no
  // error to handle.
  if (parameters.encodings.empty()) {
    track_logger().debug("dynacast: no sender encodings available, ignoring quality update");
    return {};
  }
  bool changed = false;
  for (auto& e : parameters.encodings) {
    const VideoQuality quality = quality_from_rid(e.rid);
    // The first entry for a quality wins, and an encoding whose quality is not listed keeps its
    // setting. With two active encodings of different quality and a list that only turns the
    // second one's quality off, the first stays on and `changed` becomes true because of the
    // second.
    for (const auto& [q, enabled] : qualities) {
      if (q != quality) continue;
      if (e.active != enabled) {
        e.active = enabled;
        changed = true;
      }
      break;
    }
  }
  const std::string description = describe_layers(parameters.encodings);
  // Skips the sender update when each encoding already has the wanted setting.
  if (!changed) {
    track_logger().debug("dynacast: layers unchanged [{}]", description);
    return {};
  }
  if (auto set = sender.set_parameters(parameters); !set)
    return std::unexpected(RoomError::internal("failed to set sender parameters: " + set.error().message));
  track_logger().debug("dynacast: layers changed -> [{}]", description);
  return {};
}

std::expected<void, RoomError> refresh_publishing_layers(const LocalVideoTrack& track) {
  std::optional<detail::LayerList> layers;
  {
    // Copied out so that the lock is not held across the sender calls. No stored list means
    // success with nothing done.
    std::lock_guard l(track.local()->last_layers_lock);
    layers = track.local()->last_layers;
  }
  if (!layers) return {};
  return set_publishing_layers(track, *layers);
}

// --- packet trailers and frame metadata --------------------------------------------------

namespace {

// The callback owns a copy of the sender, so replacing the track's channel later does not affect a
// callback already made.
std::optional<media::FrameTimingCallback> timing_callback(const std::optional<FrameTimingSender>& channel) {
  if (!channel) return std::nullopt;
  return media::FrameTimingCallback([tx = *channel](const FrameTimingRecord& r) { tx.send(r); });
}

}  // namespace

// Only stores the channel. It reaches a packet trailer handler when one is set afterwards, so this
// has to be called first.
void video_track_set_frame_metadata(const LocalVideoTrack& track, std::optional<FrameTimingSender> channel) {
  std::lock_guard l(track.local()->frame_metadata_lock);
  track.local()->frame_metadata = std::move(channel);
}

void video_track_set_frame_metadata(const RemoteVideoTrack& track, std::optional<FrameTimingSender> channel) {
  std::lock_guard l(track.remote()->frame_metadata_lock);
  track.remote()->frame_metadata = std::move(channel);
}

void video_track_set_packet_trailer_handler(const LocalVideoTrack& track, PacketTrailerHandler handler) {
  std::optional<FrameTimingSender> channel;
  {
    std::lock_guard l(track.local()->frame_metadata_lock);
    channel = track.local()->frame_metadata;
  }
  handler.set_send_callback(timing_callback(channel));
  // Declared outside the locked block so that the replaced handler is destroyed after the lock is
  // released. The callback is set before the exchange, so other threads never get the new handler
  // from the track without it.
  std::optional<PacketTrailerHandler> previous;
  {
    std::lock_guard l(track.local()->packet_trailer_lock);
    previous = std::exchange(track.local()->packet_trailer, std::move(handler));
  }
}

void set_packet_trailer_handler(const RemoteVideoTrack& track, PacketTrailerHandler handler) {
  std::optional<FrameTimingSender> channel;
  {
    std::lock_guard l(track.remote()->frame_metadata_lock);
    channel = track.remote()->frame_metadata;
  }
  // The receiving side uses the receive callback and hands the handler to the media-library track;
  // the local side keeps it in the track for video_track_packet_trailer_handler to return.
  handler.set_receive_callback(timing_callback(channel));
  track.rtc_track().set_packet_trailer_handler(std::move(handler));
}

std::optional<PacketTrailerHandler> video_track_packet_trailer_handler(const LocalVideoTrack& track) {
  std::lock_guard l(track.local()->packet_trailer_lock);
  return track.local()->packet_trailer;
}

// --- receivers and statistics ------------------------------------------------------------

void set_jitter_buffer_minimum_delay(const RemoteAudioTrack& track, double seconds) {
  // Without a transceiver this does nothing, and the delay is not kept for later.
  if (auto t = track.transceiver()) t->receiver().set_jitter_buffer_minimum_delay(seconds);
}

namespace {

// Separates three outcomes: no result at all is reported as a cancelled request, a library failure
// keeps its own error as Rtc, and a success is moved out to the caller.
std::expected<std::vector<RtcStats>, RoomError> stats_outcome(std::optional<StatsResult> result) {
  if (!result) return std::unexpected(RoomError::internal("get_stats cancelled"));
  if (!*result) return std::unexpected(RoomError{RoomError::Rtc{result->error()}});
  return std::move(**result);
}

}  // namespace

// The requests are made here, not through a callable handed to a helper coroutine (see README: GCC 12 and coroutines):
// the lambda's second destruction released the receiver's hold on its peer connection.
boost::asio::awaitable<std::expected<std::vector<RtcStats>, RoomError>> local_track_get_stats(LocalTrack track) {
  auto transceiver = handle_of(track).transceiver();
  if (!transceiver) co_return std::unexpected(RoomError::internal("no transceiver found for track"));
  const media::RtpSender sender = transceiver->sender();
  // The oneshot carries the library's callback result to this coroutine. The callback owns the
  // sending end, and the lambda is mutable because sending changes it.
  auto [tx, rx] = rt::make_oneshot<StatsResult>();
  rtp_sender_get_stats(sender, [tx = std::move(tx)](StatsResult r) mutable { tx.send(std::move(r)); });
  auto result = co_await rx.recv();
  co_return stats_outcome(std::move(result));
}

// Same path as local_track_get_stats, but it asks the transceiver's receiver, as a remote track's
// media arrives there. The track is taken by value so that it lives in the coroutine across the
// wait.
boost::asio::awaitable<std::expected<std::vector<RtcStats>, RoomError>> remote_track_get_stats(RemoteTrack track) {
  auto transceiver = handle_of(track).transceiver();
  if (!transceiver) co_return std::unexpected(RoomError::internal("no transceiver found for track"));
  const media::RtpReceiver receiver = transceiver->receiver();
  auto [tx, rx] = rt::make_oneshot<StatsResult>();
  rtp_receiver_get_stats(receiver, [tx = std::move(tx)](StatsResult r) mutable { tx.send(std::move(r)); });
  auto result = co_await rx.recv();
  co_return stats_outcome(std::move(result));
}

}  // namespace vokari::room
