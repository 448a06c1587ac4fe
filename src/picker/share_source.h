#pragma once
// What the share picker lists and what a share starts from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vokari::picker {

// One shareable screen or window, screens listed first.
struct ShareSource {
  std::string label;  // "Pantalla " + position from 1, or the window's title
  uint64_t id = 0;    // the capturer's screen id, or the window
  uint32_t pid = 0;   // the window's owning process; 0 for a screen
  bool is_window = false;
  bool minimised = false;  // when listed; false for a screen
  bool operator==(const ShareSource&) const = default;
};

// The picker's result that starts a share: the same five values.
using ShareChoice = ShareSource;

// A thumbnail: R, G, B, A bytes, width x height x 4, rows top to bottom.
struct PickerPreview {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t version = 0;  // from a process-wide counter, one per thumbnail
  uint32_t source_width = 0;
  uint32_t source_height = 0;
};

// (is-window flag, id): the key of a preview.
struct PreviewKey {
  bool is_window = false;
  uint64_t id = 0;
  auto operator<=>(const PreviewKey&) const = default;
};

// Scales B, G, R, A pixels (`length` bytes, rows `stride` apart) down to at most
// `max_width` pixels wide, averaging k x k samples per output pixel (k = ceil of the
// horizontal scale, 1..4). Sample points outside the buffer count as black.
std::shared_ptr<const PickerPreview> make_thumbnail(const uint8_t* pixels, std::size_t length, std::size_t stride,
                                                    uint32_t width, uint32_t height, uint32_t max_width);

}  // namespace vokari::picker
