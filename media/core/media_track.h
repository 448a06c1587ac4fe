#pragma once
// Typed forms of the media library's tracks and media streams. Every wrapper holds a
// shared reference to the library's object; copies share it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"

namespace vokari::media {

enum class TrackState : uint8_t { Live = 0, Ended = 1 };
std::string_view to_string(TrackState state);

class PacketTrailerHandler;  // media/transform/packet_trailer.h

// The packet-trailer handler a video track carries, if any. Copies of one track wrapper
// share the cell. The handler's own area reads and writes it (see RtcVideoTrack).
struct TrailerHandlerCell {
  mutable std::mutex mutex;
  std::shared_ptr<const PacketTrailerHandler> handler;
};

class RtcAudioTrack {
 public:
  std::string id() const;
  bool enabled() const;
  void set_enabled(bool enabled) const;
  TrackState state() const;
  std::string debug_string() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  explicit RtcAudioTrack(::rtc::scoped_refptr<webrtc::AudioTrackInterface> track);
  webrtc::AudioTrackInterface& native() const;
  const ::rtc::scoped_refptr<webrtc::AudioTrackInterface>& handle() const { return track_; }
  ::rtc::scoped_refptr<webrtc::AudioTrackInterface> track_;
};

class RtcVideoTrack {
 public:
  std::string id() const;
  bool enabled() const;
  void set_enabled(bool enabled) const;
  TrackState state() const;
  std::string debug_string() const;

  // Defined with the handler (media/transform/packet_trailer.cpp).
  void set_packet_trailer_handler(std::optional<PacketTrailerHandler> handler) const;
  std::optional<PacketTrailerHandler> packet_trailer_handler() const;

  // Width and height of the source's current frames (0 x 0 before the first frame, or
  // for a source that does not report them).
  struct Resolution {
    uint32_t width = 0, height = 0;
  };
  Resolution source_resolution() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // Each wrapping starts with an empty packet-trailer cell.
  explicit RtcVideoTrack(::rtc::scoped_refptr<webrtc::VideoTrackInterface> track);
  webrtc::VideoTrackInterface& native() const;
  const ::rtc::scoped_refptr<webrtc::VideoTrackInterface>& handle() const { return track_; }

  ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
  std::shared_ptr<TrailerHandlerCell> cell_;
};

class MediaStreamTrack {
 public:
  MediaStreamTrack(RtcAudioTrack audio) : track_(std::move(audio)) {}
  MediaStreamTrack(RtcVideoTrack video) : track_(std::move(video)) {}

  const RtcAudioTrack* audio() const { return std::get_if<RtcAudioTrack>(&track_); }
  const RtcVideoTrack* video() const { return std::get_if<RtcVideoTrack>(&track_); }
  std::string id() const;
  bool enabled() const;
  void set_enabled(bool enabled) const;
  TrackState state() const;
  // "Audio(RtcAudioTrack { ... })"
  std::string debug_string() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // Asks the track for its kind: "audio" or "video"; any other kind stops the program
  // with "unknown track kind".
  static MediaStreamTrack from_native(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);

  std::variant<RtcAudioTrack, RtcVideoTrack> track_;
};

class MediaStream {
 public:
  std::string id() const;
  std::vector<RtcAudioTrack> audio_tracks() const;
  std::vector<RtcVideoTrack> video_tracks() const;
  std::string debug_string() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  explicit MediaStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
  webrtc::MediaStreamInterface& native() const;
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

}  // namespace vokari::media
