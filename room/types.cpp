/*
 * Maps the room model's enums to fixed texts, and server codes and simulcast rids to enums, by
 * stateless lookups in which an unrecognised input ends in a default value instead of an error.
 */
#include "room/types.h"

namespace vokari::room {

std::string_view to_string(TrackKind kind) { return kind == TrackKind::Video ? "Video" : "Audio"; }

std::string_view to_string(TrackSource source) {
  switch (source) {
    case TrackSource::Camera: return "Camera";
    case TrackSource::Microphone: return "Microphone";
    case TrackSource::ScreenShare: return "ScreenShare";
    case TrackSource::ScreenShareAudio: return "ScreenShareAudio";
    // With no default label in the switch, a compiler can warn when a new enumerator is left out
    // here.
    case TrackSource::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(EncryptionType type) {
  switch (type) {
    case EncryptionType::Gcm: return "Gcm";
    case EncryptionType::Custom: return "Custom";
    case EncryptionType::None: break;
  }
  return "None";
}

std::string_view to_string(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::Low: return "Low";
    case VideoQuality::Medium: return "Medium";
    case VideoQuality::High: return "High";
    case VideoQuality::Off: break;
  }
  return "Off";
}

std::string_view to_string(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? "Reliable" : "Lossy"; }

TrackSource track_source_from_code(int code) {
  // The range test guards the cast and has to grow with the enum: 4 is ScreenShareAudio, while 5
  // gives Unknown.
  return code >= 0 && code <= 4 ? static_cast<TrackSource>(code) : TrackSource::Unknown;
}

EncryptionType encryption_type_from_code(int code) {
  return code == 1 || code == 2 ? static_cast<EncryptionType>(code) : EncryptionType::None;
}

VideoQuality quality_from_rid(std::string_view rid) {
  if (rid.empty() || rid == "q") return VideoQuality::Low;
  if (rid == "h") return VideoQuality::Medium;
  return VideoQuality::High;
}

}  // namespace vokari::room
