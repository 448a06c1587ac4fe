/*
 * Adapts the media library's desktop capturer to the ScreenCapturer interface. The factory builds
 * a library capturer for the wanted kind and hands it to an adapter that owns it from then on.
 * Frames travel through the callback given to start, as a view of the library's own pixels rather
 * than a copy, so a receiver that keeps a picture must copy it before returning.
 */
#include "src/picker/screen_capture.h"

#include <optional>

#include "media/video/desktop_capturer.h"

namespace vokari::picker {

namespace {

class MediaCapturer final : public ScreenCapturer {
 public:
  explicit MediaCapturer(media::DesktopCapturer capturer) : capturer_(std::move(capturer)) {}

  std::vector<CaptureSourceInfo> source_list() override {
    std::vector<CaptureSourceInfo> out;
    for (media::DesktopSource& s : capturer_.source_list()) out.push_back({s.id, std::move(s.title)});
    return out;
  }

  void start(uint64_t source_id, std::function<void(ScreenCaptureResult)> callback) override {
    capturer_.start_capture(media::DesktopSource{source_id, {}, -1}, [callback = std::move(callback)](
                                                                         media::CaptureResult result) {
      if (auto* frame = std::get_if<media::DesktopFrame>(&result)) {
        callback(FrameView{frame->data(), frame->stride(), frame->width(), frame->height(), frame->left(), frame->top(),
                           ChangedArea{}});
      } else {
        // A result that is not a frame has to hold a CaptureError, or std::get throws. Every error
        // other than Permanent is reported as Temporary.
        callback(std::get<media::CaptureError>(result) == media::CaptureError::Permanent ? CaptureFailure::Permanent
                                                                                         : CaptureFailure::Temporary);
      }
    });
  }

  void capture_frame() override { capturer_.capture_frame(); }

 private:
  media::DesktopCapturer capturer_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> media_capturer(CaptureKind kind) {
  // The enum's number goes to the library unchanged, so the values of CaptureKind must stay equal
  // to the library's source types.
  std::optional<media::DesktopCapturer> capturer =
      media::DesktopCapturer::create({.source_type = static_cast<uint8_t>(kind)});
  if (!capturer) return nullptr;
  return std::make_unique<MediaCapturer>(std::move(*capturer));
}

}  // namespace vokari::picker
