#pragma once
// Session descriptions (SDP offers and answers) and ICE candidates: parsing with its
// error, the SDP type with its text form, and the printed forms. Parsing and printing of
// the SDP and candidate lines are the media library's.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "media/core/conventions.h"

namespace webrtc {
class SessionDescriptionInterface;
class IceCandidateInterface;
}  // namespace webrtc

namespace vokari::media {

enum class SdpType : std::uint8_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// "offer", "pranswer", "answer", "rollback"; exact, case-sensitive match.
std::expected<SdpType, std::string> sdp_type_from_text(std::string_view text);
std::string_view sdp_type_as_text(SdpType type);
// Variant name (Offer, PrAnswer, Answer, Rollback).
std::string_view debug_string(SdpType type);
// Media library code (0..3) to SdpType; fault stop "unknown SdpType" otherwise.
SdpType sdp_type_from_code(int code);

struct SdpParseError {
  std::string line;
  std::string description;
  bool operator==(const SdpParseError&) const = default;
};
// "Failed to parse sdp: <line> - <description>"
std::string to_string(const SdpParseError& error);
std::string debug_string(const SdpParseError& error);

// A parsed session description; the only holder of its media-library object. Copies are
// made only by clone().
class SessionDescription {
 public:
  SessionDescription() = default;
  SessionDescription(SessionDescription&&) noexcept;
  SessionDescription& operator=(SessionDescription&&) noexcept;
  ~SessionDescription();

  SdpType sdp_type() const;
  std::string to_string() const;
  SessionDescription clone() const;
  // SessionDescription { sdp_type: Offer } (the SDP text is not printed)
  std::string debug_string() const;

  bool empty() const { return native_ == nullptr; }

 private:
  friend struct NativeDoor;  // media/factory/native.h
  explicit SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> native);
  const webrtc::SessionDescriptionInterface& native() const;
  // Hands the media-library object over (to set_local/remote_description).
  std::unique_ptr<webrtc::SessionDescriptionInterface> release();

  std::unique_ptr<webrtc::SessionDescriptionInterface> native_;
};

std::expected<SessionDescription, SdpParseError> session_description_parse(std::string_view sdp, SdpType type);

// A parsed ICE candidate. Copies share the same immutable media-library object.
class IceCandidate {
 public:
  IceCandidate() = default;

  std::string sdp_mid() const;
  std::int32_t sdp_mline_index() const;
  std::string to_string() const;  // the candidate line
  // An independent copy made by the media library.
  IceCandidate clone() const;
  // IceCandidate { candidate: "<line>" }
  std::string debug_string() const;

  bool empty() const { return native_ == nullptr; }

 private:
  friend struct NativeDoor;  // media/factory/native.h
  explicit IceCandidate(std::shared_ptr<const webrtc::IceCandidateInterface> native);
  const webrtc::IceCandidateInterface& native() const;
  // A fresh media-library object with the same content (AddIceCandidate takes ownership).
  std::unique_ptr<webrtc::IceCandidateInterface> native_copy() const;
  // Copies a candidate owned by the media library.
  static IceCandidate copy_of(const webrtc::IceCandidateInterface& native);

  std::shared_ptr<const webrtc::IceCandidateInterface> native_;
};

std::expected<IceCandidate, SdpParseError> ice_candidate_parse(std::string_view sdp_mid, std::int32_t sdp_mline_index,
                                                               std::string_view candidate);

}  // namespace vokari::media
