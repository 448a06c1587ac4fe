/*
 * Turns the binding's error values into text, maps the media library's errors onto them, and stops
 * the program on an empty handle or an unknown code. Both error conversions end in the integer
 * form, so the mapping is decided in one place, and the fault functions differ only in the text
 * they pass to fault_stop.
 */
#include "media/core/conventions.h"
#include "media/factory/native.h"

#include <api/rtc_error.h>

#include <fmt/format.h>

#include "utils/fault.h"

namespace vokari::media {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other bytes pass through unchanged, so UTF-8 text stays intact: a"b becomes "a\"b" with
      // its outer quotes.
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view to_string(RtcErrorType type) {
  switch (type) {
    case RtcErrorType::Internal: return "Internal";
    case RtcErrorType::InvalidSdp: return "InvalidSdp";
    case RtcErrorType::InvalidState: return "InvalidState";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "Internal";
}

std::string to_string(const RtcError& error) {
  return fmt::format("an RtcError occurred: {} - {}", to_string(error.error_type), error.message);
}

std::string debug_string(const RtcError& error) {
  return fmt::format("RtcError {{ error_type: {}, message: {} }}", to_string(error.error_type), quoted(error.message));
}

RtcError rtc_error_from_native(int native_type, std::string_view message) {
  constexpr int kInvalidState = static_cast<int>(webrtc::RTCErrorType::INVALID_STATE);
  // Stops the build if the library ever renumbers this type, since callers of the integer form may
  // pass a bare 6.
  static_assert(kInvalidState == 6);
  return RtcError{native_type == kInvalidState ? RtcErrorType::InvalidState : RtcErrorType::Internal,
                  std::string(message)};
}

RtcError rtc_error_from_native(const webrtc::RTCError& error) {
  return rtc_error_from_native(static_cast<int>(error.type()), error.message());
}

void fault_null_shared(std::string_view type_name) {
  fault_stop(fmt::format("read through an empty shared handle: {}", type_name));
}

void fault_null_unique(std::string_view type_name) {
  fault_stop(fmt::format("read through an empty unique handle: {}", type_name));
}

void fault_null_unique_change(std::string_view type_name) {
  fault_stop(fmt::format("change through an empty unique handle: {}", type_name));
}

void fault_enum(std::string_view fault_text) { fault_stop(fault_text); }

}  // namespace vokari::media
