#pragma once
// Tracks: one audio or video stream of the room, local (sent by the user) or remote
// (received from another participant). Each wraps a media-library track and keeps the
// room's view of it: server sid, name, kind, source, mute state, the transceiver that
// carries it and two mute handlers. Handles are cheap copies over shared parts.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "room/binding.h"
#include "room/error.h"
#include "room/handle.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "utils/async/queue.h"

namespace vokari::room {

class Track;

namespace detail {
struct TrackCore;
struct LocalAudioPart;
struct LocalVideoPart;
struct RemoteVideoPart;
}  // namespace detail

// What every track handle offers; each read takes the track's read lock and copies.
class TrackHandle : public SharedHandle<detail::TrackCore> {
 public:
  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool muted() const;
  std::vector<std::uint32_t> audio_features() const;
  std::optional<RtpTransceiver> transceiver() const;
  void set_transceiver(std::optional<RtpTransceiver> transceiver) const;
  // The media-library track's id (the publication request's cid).
  std::string native_id() const;
  void set_native_enabled(bool enabled) const;
  bool native_enabled() const;

 protected:
  using SharedHandle::SharedHandle;
};

class LocalAudioTrack : public TrackHandle {
 public:
  LocalAudioTrack(std::shared_ptr<detail::TrackCore> core, std::shared_ptr<detail::LocalAudioPart> local)
      : TrackHandle(std::move(core)), local_(std::move(local)) {}
  RtcAudioTrack rtc_track() const;
  // The source the track was made from; none for a track on the device's audio.
  std::optional<NativeAudioSource> audio_source() const;

 private:
  std::shared_ptr<detail::LocalAudioPart> local_;
};

class LocalVideoTrack : public TrackHandle {
 public:
  LocalVideoTrack(std::shared_ptr<detail::TrackCore> core, std::shared_ptr<detail::LocalVideoPart> local)
      : TrackHandle(std::move(core)), local_(std::move(local)) {}
  RtcVideoTrack rtc_track() const;
  NativeVideoSource video_source() const;
  const std::shared_ptr<detail::LocalVideoPart>& local() const { return local_; }

 private:
  std::shared_ptr<detail::LocalVideoPart> local_;
};

class RemoteAudioTrack : public TrackHandle {
 public:
  explicit RemoteAudioTrack(std::shared_ptr<detail::TrackCore> core) : TrackHandle(std::move(core)) {}
  RtcAudioTrack rtc_track() const;
};

class RemoteVideoTrack : public TrackHandle {
 public:
  RemoteVideoTrack(std::shared_ptr<detail::TrackCore> core, std::shared_ptr<detail::RemoteVideoPart> remote)
      : TrackHandle(std::move(core)), remote_(std::move(remote)) {}
  RtcVideoTrack rtc_track() const;
  const std::shared_ptr<detail::RemoteVideoPart>& remote() const { return remote_; }

 private:
  std::shared_ptr<detail::RemoteVideoPart> remote_;
};

using LocalTrack = std::variant<LocalAudioTrack, LocalVideoTrack>;
using RemoteTrack = std::variant<RemoteAudioTrack, RemoteVideoTrack>;

const TrackHandle& handle_of(const LocalTrack& track);
const TrackHandle& handle_of(const RemoteTrack& track);

// Any track: tag 0 local audio, 1 local video, 2 remote audio, 3 remote video.
class Track {
 public:
  using Value = std::variant<LocalAudioTrack, LocalVideoTrack, RemoteAudioTrack, RemoteVideoTrack>;
  Track(LocalAudioTrack t) : value_(std::move(t)) {}
  Track(LocalVideoTrack t) : value_(std::move(t)) {}
  Track(RemoteAudioTrack t) : value_(std::move(t)) {}
  Track(RemoteVideoTrack t) : value_(std::move(t)) {}
  Track(const LocalTrack& t);
  Track(const RemoteTrack& t);

  const Value& value() const { return value_; }
  const TrackHandle& handle() const;
  bool is_local() const { return value_.index() < 2; }
  std::optional<LocalTrack> local() const;
  std::optional<RemoteTrack> remote() const;

 private:
  Value value_;
};

// The two mute handlers of a track; an empty callable clears the slot. The previous
// callable is dropped under the slot's lock.
void set_track_muted_handler(const TrackHandle& track, HandlerSlot<Track>::Handler handler);
void set_track_unmuted_handler(const TrackHandle& track, HandlerSlot<Track>::Handler handler);

// A frame-metadata channel: the timing records of a video track's trailer handler.
using FrameTimingSender = rt::QueueSender<FrameTimingRecord>;

namespace detail {

struct TrackState {
  std::optional<RtpTransceiver> transceiver;
  std::string sid;
  std::string name;
  std::vector<std::uint32_t> audio_features;
  TrackKind kind = TrackKind::Audio;
  bool muted = false;
  TrackSource source = TrackSource::Unknown;
};

struct TrackCore {
  TrackCore(TrackState s, std::variant<RtcAudioTrack, RtcVideoTrack> n) : state(std::move(s)), native(std::move(n)) {}
  mutable std::shared_mutex lock;
  TrackState state;
  // Under `lock`: counts the stored mute changes, so that whoever sets the media-library
  // track from the mute state can tell that the state changed meanwhile.
  std::uint64_t mute_changes = 0;
  const std::variant<RtcAudioTrack, RtcVideoTrack> native;
  HandlerSlot<Track> muted_handler;
  HandlerSlot<Track> unmuted_handler;
};

struct LocalAudioPart {
  std::optional<NativeAudioSource> source;  // none: the device's audio
};

using LayerList = std::vector<std::pair<VideoQuality, bool>>;

struct LocalVideoPart {
  explicit LocalVideoPart(NativeVideoSource s) : source(std::move(s)) {}
  NativeVideoSource source;
  std::mutex packet_trailer_lock;
  std::optional<PacketTrailerHandler> packet_trailer;
  std::mutex frame_metadata_lock;
  std::optional<FrameTimingSender> frame_metadata;
  std::mutex last_layers_lock;
  std::optional<LayerList> last_layers;
};

struct RemoteVideoPart {
  std::mutex frame_metadata_lock;
  std::optional<FrameTimingSender> frame_metadata;
};

}  // namespace detail

// --- creation ----------------------------------------------------------------------------

// A local track on the process's peer-connection factory, labelled with a fresh random id:
// sid "TR_unknown", kind Audio, source Unknown, not muted, no transceiver.
LocalAudioTrack create_local_audio_track(std::string name, const NativeAudioSource& source);
// The same on the media library's own audio device.
LocalAudioTrack create_device_audio_track(std::string name);
LocalVideoTrack create_local_video_track(std::string name, const NativeVideoSource& source);
// Remote tracks around a received media-library track.
RemoteAudioTrack new_remote_audio_track(std::string sid, std::string name, RtcAudioTrack native);
RemoteVideoTrack new_remote_video_track(std::string sid, std::string name, RtcVideoTrack native);

// --- muting ------------------------------------------------------------------------------

// The one way a track's mute state changes. Only a change touches the media-library track
// (enabled = not muted) and fires the muted or unmuted handler. When it races publishing's
// `track_enable_unless_muted`, the latest mute state is what the media-library track keeps.
void track_set_muted(const Track& track, bool muted);
// Publishing's last step: the media-library track enabled unless the track is muted. It
// reads the state again after the write until no mute change came meanwhile, so a change
// that lands while it writes is never undone by it.
void track_enable_unless_muted(const TrackHandle& track);
void set_publication_muted(const LocalAudioTrack& track);
void video_track_mute(const LocalVideoTrack& track);
void video_track_unmute(const LocalVideoTrack& track);
void enable_rtc_track(const LocalAudioTrack& track);

// --- server records ----------------------------------------------------------------------

// Applies kind, source, name, sid and audio features. A data track, or a sid that is not a
// track sid, is refused and nothing changes.
std::expected<void, std::string> track_update_info(const TrackHandle& track, const rarizur::TrackInfo& info);

// --- dynacast ----------------------------------------------------------------------------

// Sets the transceiver of a local video track; setting none forgets the stored layer list.
void video_track_set_transceiver(const LocalVideoTrack& track, std::optional<RtpTransceiver> transceiver);
// The last subscribed-quality list the server reported (stored before it is applied).
void video_track_store_layers(const LocalVideoTrack& track, detail::LayerList qualities);
// Turns the sender's simulcast layers on and off by quality; the first pair of a quality
// decides. Unchanged parameters are not set.
std::expected<void, RoomError> set_publishing_layers(const LocalVideoTrack& track, const detail::LayerList& qualities);
// Applies the stored list again, or does nothing without one.
std::expected<void, RoomError> refresh_publishing_layers(const LocalVideoTrack& track);
// "q(Low)=ON, h(Medium)=off" for the given encodings.
std::string describe_layers(const std::vector<RtpEncodingParameters>& encodings);

// --- packet trailers and frame metadata --------------------------------------------------

// The channel a trailer handler attached later reports its timing records into.
void video_track_set_frame_metadata(const LocalVideoTrack& track, std::optional<FrameTimingSender> channel);
void video_track_set_frame_metadata(const RemoteVideoTrack& track, std::optional<FrameTimingSender> channel);
// Attaches a trailer handler, giving it the track's channel (or none) as its send-side
// (local) or receive-side (remote) timing callback; the previous handler is released.
void video_track_set_packet_trailer_handler(const LocalVideoTrack& track, PacketTrailerHandler handler);
void set_packet_trailer_handler(const RemoteVideoTrack& track, PacketTrailerHandler handler);
std::optional<PacketTrailerHandler> video_track_packet_trailer_handler(const LocalVideoTrack& track);

// --- receivers and statistics ------------------------------------------------------------

// The minimum playout delay of the track's receiver; nothing without a transceiver.
void set_jitter_buffer_minimum_delay(const RemoteAudioTrack& track, double seconds);
// The statistics of the track's sender or receiver; "no transceiver found for track"
// without a transceiver.
// Aborted: the library's answer is dropped when it comes.
boost::asio::awaitable<std::expected<std::vector<RtcStats>, RoomError>> local_track_get_stats(LocalTrack track);
boost::asio::awaitable<std::expected<std::vector<RtcStats>, RoomError>> remote_track_get_stats(RemoteTrack track);

}  // namespace vokari::room
