/*
 * Each function unwraps the binding's handles, calls the media library's factory and wraps the
 * result; an empty factory ends in fault_null_shared, reached through native_of.
 */
#include "media/factory/local_tracks.h"
#include "media/factory/native.h"

#include "api/audio_options.h"
#include "api/peer_connection_interface.h"

namespace vokari::media {

RtcAudioTrack create_audio_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeAudioSource& source) {
  // handle_of returns a counted reference by value; that temporary lives until the full expression
  // ends, so the raw pointer stays valid during the call.
  return audio_track_from_native(native_of(factory).CreateAudioTrack(std::string(label), handle_of(source).get()));
}

RtcAudioTrack create_device_audio_track(const PeerConnectionFactory& factory, std::string_view label) {
  auto source = native_of(factory).CreateAudioSource(cricket::AudioOptions());
  // The local source reference ends on return; the track keeps its own.
  return audio_track_from_native(native_of(factory).CreateAudioTrack(std::string(label), source.get()));
}

RtcVideoTrack create_video_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeVideoSource& source) {
  return video_track_from_native(native_of(factory).CreateVideoTrack(std::string(label), handle_of(source).get()));
}

RtpCapabilities rtp_capabilities(const PeerConnectionFactory& factory, MediaType type) {
  // Covers the sending side only; the library reports receiver capabilities separately.
  return rtp_capabilities_from_native(native_of(factory).GetRtpSenderCapabilities(media_type_to_native(type)));
}

}  // namespace vokari::media
