#pragma once
// The metadata a video frame may carry to the other side in its packet trailer. Sources
// hand it over with their frames; receivers read it back from the trailer.

#include <cstdint>
#include <optional>
#include <vector>

namespace vokari::media {

// Per-frame metadata carried to the other side in packet trailers.
struct FrameMetadata {
  std::optional<uint64_t> user_timestamp;
  std::optional<uint32_t> frame_id;
  std::optional<std::vector<uint8_t>> payload;
  bool operator==(const FrameMetadata&) const = default;
};

}  // namespace vokari::media
