#pragma once
// Local tracks made by the peer-connection factory on the binding's sources, and the
// factory's RTP capabilities in the binding's form.

#include <string_view>

#include "media/audio/audio_stream.h"
#include "media/factory/factory.h"
#include "media/core/media_track.h"
#include "media/peer/rtp.h"
#include "media/video/video_source.h"

namespace vokari::media {

// A new audio track with this label on a source the system pushes into.
RtcAudioTrack create_audio_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeAudioSource& source);
// A new audio track whose frames the media library takes from its own audio device.
RtcAudioTrack create_device_audio_track(const PeerConnectionFactory& factory, std::string_view label);
// A new video track with this label on a source; its packet-trailer cell starts empty.
RtcVideoTrack create_video_track(const PeerConnectionFactory& factory, std::string_view label,
                                 const NativeVideoSource& source);
// What the factory can send for the media type.
RtpCapabilities rtp_capabilities(const PeerConnectionFactory& factory, MediaType type);

}  // namespace vokari::media
