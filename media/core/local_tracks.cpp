/*
 * Creates local audio and video tracks through the factory's library object and looks up the
 * sender capabilities for a media type. The track constructors stop the program if the factory
 * returns an empty reference.
 */
#include "media/core/local_tracks.h"

#include "api/audio_options.h"
#include "api/peer_connection_interface.h"

namespace vokari::media {

RtcAudioTrack create_audio_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeAudioSource& source) {
  // The temporary reference from handle() lives until the end of the full expression, so the raw
  // pointer stays valid throughout the CreateAudioTrack call.
  return RtcAudioTrack(factory.native().CreateAudioTrack(std::string(label), source.handle().get()));
}

RtcAudioTrack create_device_audio_track(const PeerConnectionFactory& factory, std::string_view label) {
  // Default-constructed options leave each audio setting unset instead of forcing it on or off.
  auto source = factory.native().CreateAudioSource(cricket::AudioOptions());
  return RtcAudioTrack(factory.native().CreateAudioTrack(std::string(label), source.get()));
}

RtcVideoTrack create_video_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeVideoSource& source) {
  return RtcVideoTrack(factory.native().CreateVideoTrack(std::string(label), source.handle().get()));
}

RtpCapabilities rtp_capabilities(const PeerConnectionFactory& factory, MediaType type) {
  return rtp_capabilities_from_native(factory.native().GetRtpSenderCapabilities(media_type_to_native(type)));
}

}  // namespace vokari::media
