/*
 * Wraps the media library's tracks and streams in typed values that forward each call to the
 * shared library object. Calls reach that object through native(), which stops the program on an
 * empty reference. A track of unknown type is sorted by its kind string into the audio or video
 * wrapper, and MediaStreamTrack then dispatches on whichever one it holds. Nothing is cached here,
 * so ids, states and track lists are read afresh on each call.
 */
#include "media/core/media_track.h"
#include "media/factory/native.h"

#include <fmt/format.h>

#include "media/core/conventions.h"

namespace vokari::media {
namespace {

// The count 2 admits code 0 (Live) and 1 (Ended); a code of 2 or -1 stops the program.
TrackState state_from_native(int code) { return enum_from_code<TrackState>(code, 2, "unknown TrackState"); }

// Works for both track wrappers because it uses only id(), enabled() and state(), which they
// share. The id is quoted and escaped, so a line break in it cannot split the output.
template <class Track>
std::string track_debug(std::string_view name, const Track& t) {
  return fmt::format("{} {{ id: {}, enabled: {}, state: {} }}", name, quoted(t.id()), t.enabled(),
                     to_string(t.state()));
}

}  // namespace

std::string_view to_string(TrackState state) { return state == TrackState::Live ? "Live" : "Ended"; }

RtcAudioTrack::RtcAudioTrack(::rtc::scoped_refptr<webrtc::AudioTrackInterface> track) : track_(std::move(track)) {
  // Called only for its check: an empty reference stops the program at construction, not at some
  // later use.
  native();
}
webrtc::AudioTrackInterface& RtcAudioTrack::native() const {
  if (!track_) fault_null_shared("MediaStreamTrack");
  return *track_;
}
std::string RtcAudioTrack::id() const { return native().id(); }
bool RtcAudioTrack::enabled() const { return native().enabled(); }
// Const because only the library's object changes, not the wrapper; every copy that shares the
// object sees the new value.
void RtcAudioTrack::set_enabled(bool enabled) const { native().set_enabled(enabled); }
TrackState RtcAudioTrack::state() const { return state_from_native(native().state()); }
std::string RtcAudioTrack::debug_string() const { return track_debug("RtcAudioTrack", *this); }

RtcVideoTrack::RtcVideoTrack(::rtc::scoped_refptr<webrtc::VideoTrackInterface> track)
    : track_(std::move(track)), cell_(std::make_shared<TrailerHandlerCell>()) {
  native();
}
webrtc::VideoTrackInterface& RtcVideoTrack::native() const {
  if (!track_) fault_null_shared("MediaStreamTrack");
  return *track_;
}
std::string RtcVideoTrack::id() const { return native().id(); }
bool RtcVideoTrack::enabled() const { return native().enabled(); }
void RtcVideoTrack::set_enabled(bool enabled) const { native().set_enabled(enabled); }
TrackState RtcVideoTrack::state() const { return state_from_native(native().state()); }
std::string RtcVideoTrack::debug_string() const { return track_debug("RtcVideoTrack", *this); }

RtcVideoTrack::Resolution RtcVideoTrack::source_resolution() const {
  webrtc::VideoTrackSourceInterface* source = native().GetSource();
  // A missing source and a source without statistics both give 0 x 0, so callers cannot tell these
  // cases apart from a source that reports zero size.
  if (source == nullptr) return {};
  webrtc::VideoTrackSourceInterface::Stats stats;
  if (!source->GetStats(&stats)) return {};
  return {static_cast<uint32_t>(stats.input_width), static_cast<uint32_t>(stats.input_height)};
}

MediaStreamTrack MediaStreamTrack::from_native(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  // Must come before kind(), which would otherwise be called through a null pointer.
  if (!track) fault_null_shared("MediaStreamTrack");
  const std::string kind = track->kind();
  if (kind == webrtc::MediaStreamTrackInterface::kAudioKind) {
    // The downcast is unchecked and relies on the kind string just compared; the new scoped_refptr
    // takes its own reference, so the wrapper outlives the parameter.
    return audio_track_from_native(
        ::rtc::scoped_refptr<webrtc::AudioTrackInterface>(static_cast<webrtc::AudioTrackInterface*>(track.get())));
  }
  if (kind == webrtc::MediaStreamTrackInterface::kVideoKind) {
    return video_track_from_native(
        ::rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get())));
  }
  // Does not return, so the function needs no value for an unknown kind.
  fault_enum("unknown track kind");
}

std::string MediaStreamTrack::id() const {
  return std::visit([](const auto& t) { return t.id(); }, track_);
}
bool MediaStreamTrack::enabled() const {
  return std::visit([](const auto& t) { return t.enabled(); }, track_);
}
void MediaStreamTrack::set_enabled(bool enabled) const {
  std::visit([&](const auto& t) { t.set_enabled(enabled); }, track_);
}
TrackState MediaStreamTrack::state() const {
  return std::visit([](const auto& t) { return t.state(); }, track_);
}
std::string MediaStreamTrack::debug_string() const {
  if (const auto* a = audio()) return "Audio(" + a->debug_string() + ")";
  // The variant has just two alternatives, so video() is non-null once audio() has returned null.
  return "Video(" + video()->debug_string() + ")";
}

MediaStream::MediaStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) : stream_(std::move(stream)) {
  native();
}
webrtc::MediaStreamInterface& MediaStream::native() const {
  if (!stream_) fault_null_shared("MediaStream");
  return *stream_;
}
std::string MediaStream::id() const { return native().id(); }
std::vector<RtcAudioTrack> MediaStream::audio_tracks() const {
  std::vector<RtcAudioTrack> out;
  for (auto& t : native().GetAudioTracks()) out.push_back(audio_track_from_native(t));
  return out;
}
std::vector<RtcVideoTrack> MediaStream::video_tracks() const {
  std::vector<RtcVideoTrack> out;
  // Each call wraps the tracks again, so a packet-trailer handler set on a returned wrapper does
  // not show on those from a later call.
  for (auto& t : native().GetVideoTracks()) out.push_back(video_track_from_native(t));
  return out;
}
std::string MediaStream::debug_string() const {
  std::string audio, video;
  // The separator goes in front of each entry but the first: two tracks A and B give "A, B", and
  // no tracks give an empty list.
  for (const auto& t : audio_tracks()) audio += (audio.empty() ? "" : ", ") + t.debug_string();
  for (const auto& t : video_tracks()) video += (video.empty() ? "" : ", ") + t.debug_string();
  return fmt::format("MediaStream {{ id: {}, audio_tracks: [{}], video_tracks: [{}] }}", quoted(id()), audio, video);
}

}  // namespace vokari::media
