#pragma once
// The context label that starts the signed bytes of an open-room request. The server
// keeps its own copy; it must equal the clients' label byte for byte (20 ASCII bytes).

#include <string_view>

namespace vokari::testkit {
inline constexpr std::string_view kOpenRoomLabel = "vokari-open-room-req";
static_assert(kOpenRoomLabel.size() == 20);
}  // namespace vokari::testkit
