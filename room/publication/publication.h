#pragma once
// Track publications: a track as the media server announces it (its TrackInfo record with
// sid, name, kind, source, size, mute state and encryption) plus, once available, the
// track itself. Local publications hold the user's published tracks; remote ones hold a
// subscribed track once it has arrived.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "room/binding.h"
#include "room/handle.h"
#include "room/publish_options.h"
#include "room/track/track.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"

namespace vokari::room {

class TrackPublication;
class RemoteTrackPublication;

namespace detail {
struct PublicationCore;
struct RemotePublicationState;
}  // namespace detail

struct Dimension {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimension&) const = default;
};

// What every publication handle offers; each read takes the read lock and copies.
class PublicationHandle : public SharedHandle<detail::PublicationCore> {
 public:
  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool muted() const;
  Dimension dimension() const;
  std::string mime_type() const;
  bool simulcasted() const;
  EncryptionType encryption_type() const;
  std::vector<std::uint32_t> audio_features() const;
  std::vector<std::uint32_t> packet_trailer_features() const;
  rarizur::TrackInfo proto_info() const;
  std::optional<Track> track() const;

 protected:
  using SharedHandle::SharedHandle;
};

class LocalTrackPublication : public PublicationHandle {
 public:
  LocalTrackPublication(std::shared_ptr<detail::PublicationCore> core,
                        std::shared_ptr<const TrackPublishOptions> options)
      : PublicationHandle(std::move(core)), options_(std::move(options)) {}
  const TrackPublishOptions& publish_options() const { return *options_; }
  const std::shared_ptr<const TrackPublishOptions>& options_part() const { return options_; }

 private:
  std::shared_ptr<const TrackPublishOptions> options_;
};

class RemoteTrackPublication : public PublicationHandle {
 public:
  RemoteTrackPublication(std::shared_ptr<detail::PublicationCore> core,
                         std::shared_ptr<detail::RemotePublicationState> remote)
      : PublicationHandle(std::move(core)), remote_(std::move(remote)) {}
  const std::shared_ptr<detail::RemotePublicationState>& remote() const { return remote_; }
  bool subscribed() const;

 private:
  std::shared_ptr<detail::RemotePublicationState> remote_;
};

// Either kind of publication: tag 0 local, tag 1 remote.
class TrackPublication : public EitherSide<PublicationHandle, LocalTrackPublication, RemoteTrackPublication> {
 public:
  using EitherSide::EitherSide;
};

// The muted and unmuted slots; the participant holding the publication fills them.
void set_publication_muted_handler(const PublicationHandle& publication,
                                   HandlerSlot<TrackPublication>::Handler handler);
void set_publication_unmuted_handler(const PublicationHandle& publication,
                                     HandlerSlot<TrackPublication>::Handler handler);

namespace detail {

struct PublicationInfo {
  rarizur::TrackInfo proto_info;
  std::optional<Track> track;
  std::string name;
  std::string sid;
  std::string mime_type;
  std::vector<std::uint32_t> audio_features;
  std::vector<std::uint32_t> packet_trailer_features;
  Dimension dimension;
  TrackKind kind = TrackKind::Audio;
  bool simulcasted = false;
  bool muted = false;
  EncryptionType encryption_type = EncryptionType::None;
  TrackSource source = TrackSource::Unknown;
};

struct PublicationEvents {
  HandlerSlot<TrackPublication> muted;
  HandlerSlot<TrackPublication> unmuted;
};

struct PublicationCore {
  explicit PublicationCore(PublicationInfo i) : events(std::make_shared<PublicationEvents>()), info(std::move(i)) {}
  std::shared_ptr<PublicationEvents> events;
  mutable std::shared_mutex lock;
  PublicationInfo info;
};

struct RemotePublicationState {
  explicit RemotePublicationState(bool wish) : subscribed(wish) {}
  HandlerSlot<RemoteTrackPublication, RemoteTrack> on_subscribed;
  HandlerSlot<RemoteTrackPublication, RemoteTrack> on_unsubscribed;
  HandlerSlot<RemoteTrackPublication, bool> on_subscription_update_needed;
  mutable std::shared_mutex lock;
  bool subscribed;
};

}  // namespace detail

// Builds a publication record from a server record; the track is stored as it comes (no
// handlers are set on it). A data track or a sid that is not a track sid is refused.
std::expected<std::shared_ptr<detail::PublicationCore>, std::string> publication_update_info(
    const rarizur::TrackInfo& info, std::optional<Track> track);
std::expected<LocalTrackPublication, std::string> new_local_publication(const rarizur::TrackInfo& info,
                                                                        LocalTrack track, TrackPublishOptions options);
// A remote publication without a track, with the owner's subscription wish.
std::expected<RemoteTrackPublication, std::string> new_remote_publication(const rarizur::TrackInfo& info,
                                                                          bool auto_subscribe);

// True when the record's simulcast flag is set, it lists more than one video layer, or
// one of its codecs lists more than one layer.
bool track_info_simulcasted(const rarizur::TrackInfo& info);

// Attaches, replaces (sid taken from the new track, its mute handlers pointed at this
// publication) or removes the track. A track of the wrong side stops the program.
void publication_attach_track(const TrackPublication& publication, std::optional<Track> track);

std::optional<LocalTrack> local_publication_track(const LocalTrackPublication& publication);
void local_publication_mute(const LocalTrackPublication& publication);
void local_publication_unmute(const LocalTrackPublication& publication);
// For a local publication just listed by its participant, whose server request announced
// the track as `announced` (muted or not): a mute change of the track since that request
// reached no one, because the track's mute handlers point at a publication only once it is
// attached. The publication's muted or unmuted event fires for the track's present state
// (and again if it changes meanwhile), so the participant's listeners and the server hear
// it. Nothing fires when the state is still the announced one.
void local_publication_report_mute_since(const LocalTrackPublication& publication, bool announced);

std::expected<void, std::string> remote_publication_update_info(const RemoteTrackPublication& publication,
                                                                const rarizur::TrackInfo& info);
std::optional<RemoteTrack> remote_publication_track(const RemoteTrackPublication& publication);
void remote_publication_set_subscribed(const RemoteTrackPublication& publication, bool subscribe);
void remote_publication_set_track(const RemoteTrackPublication& publication, std::optional<RemoteTrack> track);

}  // namespace vokari::room
