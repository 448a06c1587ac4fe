#pragma once
// The text form of an ICE candidate inside the media server's trickle messages:
// {"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:..."}
//
// The writer is compact with this key order. The reader is strict: an object with each of
// the three keys exactly once (others are skipped), or an array of the three values in
// that order; an index must be an integer in the signed 32-bit range; nothing but white
// space may follow the value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vokari::rtc_engine {

struct IceCandidateJson {
  std::string sdp_mid;
  std::int32_t sdp_mline_index = 0;
  std::string candidate;
  bool operator==(const IceCandidateJson&) const = default;
};

std::string write_ice_candidate_json(const IceCandidateJson& candidate);

// The error text describes what was refused (the JSON reader's own text for malformed
// JSON).
std::expected<IceCandidateJson, std::string> read_ice_candidate_json(std::string_view text);

}  // namespace vokari::rtc_engine
