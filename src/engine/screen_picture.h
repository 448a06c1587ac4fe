#pragma once
// A person's newest screen picture as the engine hands it to the window: its size, the
// layout of its 4:2:0 planes and its R, G, B, A pixels made on demand, behind an
// interface that needs no media header. The media-room session makes them from the
// frames it receives; a picture that is replaced before anyone looks at it costs no
// conversion.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace vokari::engine {

// The plane layout of a picture in its 4:2:0 form.
struct PictureLayout {
  std::uint32_t width = 0, height = 0;
  std::uint32_t stride_y = 0, stride_u = 0, stride_v = 0;
};

class ScreenPicture {
 public:
  virtual ~ScreenPicture() = default;
  // The size the picture arrived in.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The layout of its 4:2:0 planes; a picture that arrived in another form is converted
  // here, once.
  virtual PictureLayout layout() = 0;
  // Writes its pixels as R, G, B, A bytes, rows of `row_bytes` (at least width × 4), into
  // `rgba` (at least height × `row_bytes` bytes), from the 4:2:0 form. A `rgba` too short
  // stops the program.
  virtual void write_rgba(std::span<std::uint8_t> rgba, std::uint32_t row_bytes) = 0;
};

// The latest picture of a person's screen video. Whoever reads it takes the same mutex.
struct ScreenFrameSlot {
  std::mutex mutex;
  std::unique_ptr<ScreenPicture> frame;
};

}  // namespace vokari::engine
