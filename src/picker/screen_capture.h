#pragma once
// Screens and windows as the picker and the share sender capture them. Screens (and the
// window list) come from the media library's desktop capturer; tests script their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/changed_area.h"

namespace vokari::picker {

// A captured picture in memory: B, G, R, A bytes, `stride` bytes a row, valid during
// the callback only. left and top place it on the virtual desktop; `changed` is where it
// differs from the capturer's picture before (everything when the capturer cannot tell).
struct FrameView {
  std::span<const uint8_t> pixels;
  uint32_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  ChangedArea changed;
};

enum class CaptureFailure : uint8_t { Temporary, Permanent };
using ScreenCaptureResult = std::variant<FrameView, CaptureFailure>;

struct CaptureSourceInfo {
  uint64_t id = 0;
  std::string title;
};

// One desktop capturer, used by one thread; its callback runs inside capture_frame.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual std::vector<CaptureSourceInfo> source_list() = 0;
  virtual void start(uint64_t source_id, std::function<void(ScreenCaptureResult)> callback) = 0;
  virtual void capture_frame() = 0;
};

enum class CaptureKind : uint8_t { Screens = 0, Windows = 1 };

// Makes a capturer of screens or of windows; null when none can be made.
using CapturerFactory = std::function<std::unique_ptr<ScreenCapturer>(CaptureKind)>;

// The media library's desktop capturers, both option flags off.
std::unique_ptr<ScreenCapturer> media_capturer(CaptureKind kind);

}  // namespace vokari::picker
