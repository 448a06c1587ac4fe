#pragma once
// What the room model uses of the media binding, named once. Every other file of the room
// model reaches the binding through these names only.

#include "media/core/conventions.h"
#include "media/factory/factory.h"
#include "media/e2ee/frame_cryptor.h"
#include "media/factory/local_tracks.h"
#include "media/core/media_track.h"
#include "media/transform/packet_trailer.h"
#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "media/factory/runtime.h"
#include "media/peer/stats_request.h"

#include <utility>

namespace vokari::room {

// Handler slots of the model are the binding's slots: one callable behind its own lock,
// held while the callable runs.
template <class... Args>
using HandlerSlot = media::HandlerSlot<Args...>;

// Calls the slot's callable with `args` when one is installed; an empty slot does nothing.
template <class... Args, class... Given>
bool fire(HandlerSlot<Args...>& slot, Given&&... args) {
  return slot.deliver([&] { return std::tuple<Args...>(std::forward<Given>(args)...); });
}

using media::FrameCryptionState;
using media::FrameTimingRecord;
using media::KeyProvider;
using media::MediaRuntime;
using media::NativeAudioSource;
using media::NativeVideoSource;
using media::PacketTrailerHandler;
using media::RtcAudioTrack;
using media::RtcConfiguration;
using media::RtcError;
using media::RtcVideoTrack;
using media::RtpEncodingParameters;
using media::RtpParameters;
using media::RtpReceiver;
using media::RtpSender;
using media::RtpTransceiver;
using media::StatsResult;
using RtcStats = stats::RtcStats;

using media::create_audio_track;
using media::create_device_audio_track;
using media::create_random_id;
using media::create_video_track;
using media::media_runtime_instance;
using media::rtp_receiver_get_stats;
using media::rtp_sender_get_stats;

}  // namespace vokari::room
