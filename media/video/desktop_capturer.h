#pragma once
// Lists the screens or windows the media library can capture and captures one of them
// frame by frame. A capturer is used from one thread at a time; its callback runs on that
// thread, inside capture_frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace webrtc {
class DesktopCapturer;
class DesktopFrame;
}  // namespace webrtc

namespace vokari::media {

struct DesktopCapturerOptions {
  // 0 screens, 1 windows, 2 the media library's generic capturer (not in this build).
  uint8_t source_type = 0;
  // Handed on to the capture options as "detect updated region"; the system passes 0.
  uint8_t detect_updated_region = 0;
  // Unused on this platform; the system passes 0.
  uint8_t reserved = 0;
};

struct DesktopSource {
  uint64_t id = 0;
  std::string title;
  // The screen for a screen source; -1 for windows (this build reports no display id).
  int64_t display_id = -1;
};

// One captured frame: B, G, R, A bytes per pixel, stride x height bytes.
class DesktopFrame {
 public:
  ~DesktopFrame();
  DesktopFrame(DesktopFrame&&) noexcept;
  DesktopFrame& operator=(DesktopFrame&&) noexcept;

  int32_t width() const;
  int32_t height() const;
  int32_t left() const;
  int32_t top() const;
  uint32_t stride() const;
  // stride x height bytes from the first row; valid while the frame lives.
  std::span<const uint8_t> data() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  explicit DesktopFrame(std::unique_ptr<webrtc::DesktopFrame> frame);
  const webrtc::DesktopFrame& checked() const;
  std::unique_ptr<webrtc::DesktopFrame> frame_;
};

enum class CaptureError : uint8_t { Temporary, Permanent };
using CaptureResult = std::variant<DesktopFrame, CaptureError>;
using CaptureCallback = std::function<void(CaptureResult)>;

class DesktopCapturer {
 public:
  // None when the media library has no capturer for the source type (also for a
  // source type other than 0, 1 and 2).
  static std::optional<DesktopCapturer> create(const DesktopCapturerOptions& options);

  ~DesktopCapturer();
  DesktopCapturer(DesktopCapturer&&) noexcept;
  DesktopCapturer& operator=(DesktopCapturer&&) noexcept;

  // The sources in the media library's order; empty when listing fails.
  std::vector<DesktopSource> source_list();

  // Selects `source` (by id) when given, installs the callback (replacing an earlier
  // one) and starts the capturer.
  void start_capture(std::optional<DesktopSource> source, CaptureCallback callback);

  // Asks for one frame; the callback runs once, on this thread, before this returns.
  // Only on a started capturer: before start_capture it is a fault stop.
  void capture_frame();

 private:
  struct Impl;
  explicit DesktopCapturer(std::unique_ptr<Impl> impl);
  Impl& checked();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokari::media
