#pragma once
// Capture of one top-level window, and the window facts the share sender and the picker
// need. Frames are pictures in memory: the session keeps the latest one as its current
// frame, cropped to the window's content, and copies it into a staging buffer on request.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vokari::platform {

// B, G, R, A bytes; `width` x `height` visible pixels of rows `stride` bytes apart.
struct WindowPixels {
  std::span<const uint8_t> pixels;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class WindowCaptureSession {
 public:
  virtual ~WindowCaptureSession() = default;
  // Takes the next frame if one has arrived: true when the current frame was replaced.
  // Without a new frame the previous one stays current.
  virtual std::expected<bool, std::string> next() = 0;
  // The current frame as captured, cropped to the content; none before the first.
  virtual std::optional<WindowPixels> current() const = 0;
  // Makes sure the current frame is in the staging buffer (copied once per frame) and
  // returns it; none before the first frame.
  virtual std::expected<std::optional<WindowPixels>, std::string> to_staging() = 0;
  // Ends the capture; the session is dropped afterwards.
  virtual void close() = 0;
};

// The windowing system's side of window sharing.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::expected<std::unique_ptr<WindowCaptureSession>, std::string> start_capture(uint64_t window,
                                                                                          bool cursor) = 0;
  // The window still exists.
  virtual bool exists(uint64_t window) = 0;
  // Iconic or hidden by the window manager.
  virtual bool minimised(uint64_t window) = 0;
  // The process that owns the window; 0 when it does not say.
  virtual uint32_t owner_pid(uint64_t window) = 0;
  // Top-left corner of the window's frame on the desktop; (0, 0) when unknown.
  virtual std::pair<int32_t, int32_t> frame_origin(uint64_t window) = 0;

  // Keeping one of our own windows out of captures: the mark is recorded on the window
  // itself; our window capture refuses a marked window and the picker does not list it.
  // (Screen captures cannot leave it out on this system.)
  virtual bool set_capture_excluded(uint64_t /*window*/, bool /*excluded*/) { return false; }
  virtual bool capture_excluded(uint64_t /*window*/) { return false; }
};

}  // namespace vokari::platform
