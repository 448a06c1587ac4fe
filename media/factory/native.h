#pragma once
// The native doors of the binding: every place where its typed handles meet the media
// library's own objects and types. Only the binding's sources (and white-box tests of it)
// include this header. The public headers name no library type in a public signature, so
// the code above the binding (the engine, the room, the platform glue) cannot reach the
// library by accident; whatever needs the library's object goes through one of these.
//
// Each handle class names `NativeDoor` as a friend; the doors below are the only callers
// of the members and constructors that take or give library objects.

#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>

#include <memory>
#include <utility>

#include "media/audio/audio_stream.h"
#include "media/core/conventions.h"
#include "media/factory/factory.h"
#include "media/core/media_track.h"
#include "media/peer/data_channel.h"
#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "media/peer/session_description.h"
#include "media/peer/stats_request.h"
#include "media/video/desktop_capturer.h"
#include "media/video/video_frame.h"
#include "media/video/video_source.h"

namespace webrtc {
class AudioDeviceModule;
class DesktopFrame;
class RTCStatsCollectorCallback;
}  // namespace webrtc

namespace vokari::media {

// The friend of every handle class: reaches their private library-facing members.
struct NativeDoor {
  template <class T>
  static decltype(auto) native(const T& h) {
    return h.native();
  }
  template <class T>
  static decltype(auto) handle(const T& h) {
    return h.handle();
  }
  template <class T, class... Args>
  static T make(Args&&... args) {
    return T(std::forward<Args>(args)...);
  }
  template <class T, class... Args>
  static std::unique_ptr<T> make_unique(Args&&... args) {
    return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
  }

  static ::rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device(const PeerConnectionFactory& f) {
    return f.audio_device();
  }
  static ::rtc::Thread* signaling_thread(const PeerConnectionFactory& f) { return f.signaling_thread(); }
  static ::rtc::Thread* worker_thread(const PeerConnectionFactory& f) { return f.worker_thread(); }
  static ::rtc::Thread* network_thread(const PeerConnectionFactory& f) { return f.network_thread(); }
  static std::unique_ptr<webrtc::SessionDescriptionInterface> release(SessionDescription& d) { return d.release(); }
  static std::unique_ptr<webrtc::IceCandidateInterface> native_copy(const IceCandidate& c) { return c.native_copy(); }
  static IceCandidate copy_of(const webrtc::IceCandidateInterface& c) { return IceCandidate::copy_of(c); }
  static MediaStreamTrack track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> t) {
    return MediaStreamTrack::from_native(std::move(t));
  }
  static webrtc::AudioTrackSinkInterface& sink(NativeAudioStream& s) { return s.sink(); }
  static ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> native_handle(const VideoBuffer& b) {
    return b.native_handle();
  }
};

// ---- errors -----------------------------------------------------------------------------

// As rtc_error_from_native(type, message) in conventions.h.
RtcError rtc_error_from_native(const webrtc::RTCError& error);

// ---- the factory ------------------------------------------------------------------------

inline webrtc::PeerConnectionFactoryInterface& native_of(const PeerConnectionFactory& f) {
  return NativeDoor::native(f);
}
// The playout-only audio device: it pulls 10 ms of playout every 10 ms and never records.
inline ::rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device_of(const PeerConnectionFactory& f) {
  return NativeDoor::audio_device(f);
}
inline ::rtc::Thread* signaling_thread_of(const PeerConnectionFactory& f) { return NativeDoor::signaling_thread(f); }
inline ::rtc::Thread* worker_thread_of(const PeerConnectionFactory& f) { return NativeDoor::worker_thread(f); }
inline ::rtc::Thread* network_thread_of(const PeerConnectionFactory& f) { return NativeDoor::network_thread(f); }

// ---- peer connections, descriptions, candidates, data channels --------------------------

inline webrtc::PeerConnectionInterface& native_of(const PeerConnection& pc) { return NativeDoor::native(pc); }

inline const webrtc::SessionDescriptionInterface& native_of(const SessionDescription& d) {
  return NativeDoor::native(d);
}
inline SessionDescription session_description_from_native(std::unique_ptr<webrtc::SessionDescriptionInterface> d) {
  return NativeDoor::make<SessionDescription>(std::move(d));
}
// Hands the library object over (to set_local/remote_description); `d` is left empty.
inline std::unique_ptr<webrtc::SessionDescriptionInterface> release_native(SessionDescription& d) {
  return NativeDoor::release(d);
}

inline const webrtc::IceCandidateInterface& native_of(const IceCandidate& c) { return NativeDoor::native(c); }
// A fresh library object with the same content (AddIceCandidate takes ownership).
inline std::unique_ptr<webrtc::IceCandidateInterface> native_copy_of(const IceCandidate& c) {
  return NativeDoor::native_copy(c);
}
// Copies a candidate owned by the media library.
inline IceCandidate ice_candidate_copy_of(const webrtc::IceCandidateInterface& c) { return NativeDoor::copy_of(c); }

inline webrtc::DataChannelInterface& native_of(const DataChannel& dc) { return NativeDoor::native(dc); }
// Wraps a media-library channel with a fresh observer record, registered with the library
// at once; notifications that arrive before a handler is installed are dropped. The
// record is unregistered when the last DataChannel copy goes, so the library never calls
// into a destroyed observer. `keepalive` holds what the channel's threads depend on.
DataChannel data_channel_from_native(::rtc::scoped_refptr<webrtc::DataChannelInterface> native,
                                     std::shared_ptr<const void> keepalive = nullptr);

// ---- tracks and media streams -----------------------------------------------------------

inline webrtc::AudioTrackInterface& native_of(const RtcAudioTrack& t) { return NativeDoor::native(t); }
inline const ::rtc::scoped_refptr<webrtc::AudioTrackInterface>& handle_of(const RtcAudioTrack& t) {
  return NativeDoor::handle(t);
}
inline RtcAudioTrack audio_track_from_native(::rtc::scoped_refptr<webrtc::AudioTrackInterface> t) {
  return NativeDoor::make<RtcAudioTrack>(std::move(t));
}

inline webrtc::VideoTrackInterface& native_of(const RtcVideoTrack& t) { return NativeDoor::native(t); }
inline const ::rtc::scoped_refptr<webrtc::VideoTrackInterface>& handle_of(const RtcVideoTrack& t) {
  return NativeDoor::handle(t);
}
// Each wrapping starts with an empty packet-trailer cell.
inline RtcVideoTrack video_track_from_native(::rtc::scoped_refptr<webrtc::VideoTrackInterface> t) {
  return NativeDoor::make<RtcVideoTrack>(std::move(t));
}

// Asks the track for its kind: "audio" or "video"; any other kind stops the program with
// "unknown track kind".
inline MediaStreamTrack track_from_native(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> t) {
  return NativeDoor::track(std::move(t));
}

inline MediaStream media_stream_from_native(::rtc::scoped_refptr<webrtc::MediaStreamInterface> s) {
  return NativeDoor::make<MediaStream>(std::move(s));
}

// ---- senders, receivers, transceivers ---------------------------------------------------

inline const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& handle_of(const RtpSender& s) {
  return NativeDoor::handle(s);
}
inline const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& handle_of(const RtpReceiver& r) {
  return NativeDoor::handle(r);
}

RtpParameters rtp_parameters_from_native(const webrtc::RtpParameters& native);
webrtc::RtpParameters rtp_parameters_to_native(const RtpParameters& parameters);
webrtc::RtpEncodingParameters rtp_encoding_to_native(const RtpEncodingParameters& encoding);
webrtc::RtpTransceiverInit rtp_transceiver_init_to_native(const RtpTransceiverInit& init);
RtpCapabilities rtp_capabilities_from_native(const webrtc::RtpCapabilities& native);
webrtc::RtpCodecCapability rtp_codec_capability_to_native(const RtpCodecCapability& capability);
cricket::MediaType media_type_to_native(MediaType type);

// ---- statistics -------------------------------------------------------------------------

// The statistics of one sender or receiver of `owner`.
void request_sender_stats(const PeerConnection& owner, ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                          StatsCallback done);
void request_receiver_stats(const PeerConnection& owner, ::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                            StatsCallback done);

namespace detail {
// The completion a request hands to the library: it answers `done` once, with the report
// it is given or, when the library releases it unanswered, with "get_stats cancelled".
::rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> make_stats_completion(StatsCallback done);
}  // namespace detail

// ---- local sources and streams ----------------------------------------------------------

// The library's sources, for the factory's track constructors.
inline ::rtc::scoped_refptr<webrtc::AudioSourceInterface> handle_of(const NativeAudioSource& s) {
  return NativeDoor::handle(s);
}
inline ::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> handle_of(const NativeVideoSource& s) {
  return NativeDoor::handle(s);
}
// A stream's sink as the media library sees it (tests deliver through it).
inline webrtc::AudioTrackSinkInterface& sink_of(NativeAudioStream& s) { return NativeDoor::sink(s); }

// ---- video buffers and desktop frames ---------------------------------------------------

// The buffer as the media library's generic frame buffer (one more reference).
inline ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> native_handle_of(const VideoBuffer& b) {
  return NativeDoor::native_handle(b);
}
// Wraps a buffer handed over by the media library by its kind. A kind unknown to this
// build stops the program ("internal error: entered unreachable code").
std::unique_ptr<VideoBuffer> video_buffer_from_native(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer);

DesktopFrame desktop_frame_from_native(std::unique_ptr<webrtc::DesktopFrame> frame);

}  // namespace vokari::media
