/*
 * Wraps WebRTC's screen and window capturers behind a movable handle. create picks the native
 * capturer, source_list gives the ids that start_capture can select, and start_capture must come
 * before capture_frame. A native result reaches the adapter, which turns it into an owned frame or
 * an error code and passes it to the caller's callback. X errors are logged instead of ending the
 * process.
 */
#include "media/video/desktop_capturer.h"
#include "media/factory/native.h"

#include <X11/Xlib.h>

#include <mutex>

#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "media/core/conventions.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

// Xlib's default error handler ends the process. Window listing can race with windows
// that go away (or, without a window manager, meet atoms that do not exist): log and
// carry on; the capturer sees the failed request and reports it.
int on_x_error(Display* display, XErrorEvent* event) {
  // Zeroed and passed with its size, so the text stays terminated and a long message is cut at the
  // buffer's end.
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  log::logger("media.capture")
      .warn("X error ignored: {} (request {}, resource {})", text, static_cast<int>(event->request_code),
            event->resourceid);
  // Xlib ignores the value returned by an error handler.
  return 0;
}

// The handler is process-wide in Xlib, so one installation serves every capturer; call_once also
// covers capturers created on several threads at once.
void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&on_x_error); });
}

// Translates the native result into the CaptureResult variant. The native capturer keeps a plain
// pointer to this object, so it must stay at one address while capturing.
class CallbackAdapter final : public webrtc::DesktopCapturer::Callback {
 public:
  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
    // Calling an empty std::function would throw, so without a callback the result is dropped.
    if (!callback) return;
    switch (result) {
      case webrtc::DesktopCapturer::Result::SUCCESS:
        if (frame) {
          callback(desktop_frame_from_native(std::move(frame)));
        } else {
          // Success without a frame becomes a temporary error, because a DesktopFrame cannot be
          // built around null.
          callback(CaptureError::Temporary);
        }
        break;
      case webrtc::DesktopCapturer::Result::ERROR_TEMPORARY: callback(CaptureError::Temporary); break;
      // Anything that is neither success nor temporary counts as permanent.
      default: callback(CaptureError::Permanent); break;
    }
  }
  CaptureCallback callback;
};

}  // namespace

// Lives on the heap so that moving a DesktopCapturer moves only the pointer: the adapter address
// given to Start stays valid.
struct DesktopCapturer::Impl {
  std::unique_ptr<webrtc::DesktopCapturer> capturer;
  // Set for screen capture only; source_list uses it to decide whether an id is also a display id.
  bool screens = false;
  bool started = false;
  CallbackAdapter adapter;
};

// Goes through NativeDoor because the constructor is private. Ownership of the native frame passes
// to the result.
DesktopFrame desktop_frame_from_native(std::unique_ptr<webrtc::DesktopFrame> frame) {
  return NativeDoor::make<DesktopFrame>(std::move(frame));
}

// Checks the member, not the parameter, which is already moved from; a null frame faults here
// rather than at first use.
DesktopFrame::DesktopFrame(std::unique_ptr<webrtc::DesktopFrame> frame) : frame_(std::move(frame)) { checked(); }
DesktopFrame::~DesktopFrame() = default;
DesktopFrame::DesktopFrame(DesktopFrame&&) noexcept = default;
DesktopFrame& DesktopFrame::operator=(DesktopFrame&&) noexcept = default;

// Every accessor comes through here, so using a moved-from frame, whose pointer is null, faults
// instead of dereferencing null.
const webrtc::DesktopFrame& DesktopFrame::checked() const {
  if (!frame_) fault_null_unique("DesktopFrame");
  return *frame_;
}
int32_t DesktopFrame::width() const { return checked().size().width(); }
int32_t DesktopFrame::height() const { return checked().size().height(); }
int32_t DesktopFrame::left() const { return checked().top_left().x(); }
int32_t DesktopFrame::top() const { return checked().top_left().y(); }
uint32_t DesktopFrame::stride() const { return static_cast<uint32_t>(checked().stride()); }
std::span<const uint8_t> DesktopFrame::data() const {
  const webrtc::DesktopFrame& f = checked();
  // Both factors are widened before multiplying, so the product is not computed in int. A stride
  // of 7680 and 1080 rows give 8294400 bytes, row padding included.
  return {f.data(), static_cast<std::size_t>(f.stride()) * static_cast<std::size_t>(f.size().height())};
}

std::optional<DesktopCapturer> DesktopCapturer::create(const DesktopCapturerOptions& options) {
  // Done before any native capturer exists, so X errors during its creation are already handled.
  install_x_error_handler();
  webrtc::DesktopCaptureOptions native = webrtc::DesktopCaptureOptions::CreateDefault();
  native.set_detect_updated_region(options.detect_updated_region != 0);
  auto impl = std::make_unique<Impl>();
  switch (options.source_type) {
    case 0:
      impl->capturer = webrtc::DesktopCapturer::CreateScreenCapturer(native);
      impl->screens = true;
      break;
    case 1: impl->capturer = webrtc::DesktopCapturer::CreateWindowCapturer(native); break;
    default:
      // 2 asks for the generic capturer, which this build of the media library lacks.
      break;
  }
  // Covers both an unknown source type, which leaves the pointer null, and a native factory that
  // returned none.
  if (!impl->capturer) return std::nullopt;
  return DesktopCapturer(std::move(impl));
}

DesktopCapturer::DesktopCapturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopCapturer::~DesktopCapturer() = default;
DesktopCapturer::DesktopCapturer(DesktopCapturer&&) noexcept = default;
DesktopCapturer& DesktopCapturer::operator=(DesktopCapturer&&) noexcept = default;

// Faults on a moved-from handle, whose impl_ is null.
DesktopCapturer::Impl& DesktopCapturer::checked() {
  if (!impl_ || !impl_->capturer) fault_null_unique("DesktopCapturer");
  return *impl_;
}

std::vector<DesktopSource> DesktopCapturer::source_list() {
  Impl& impl = checked();
  webrtc::DesktopCapturer::SourceList list;
  std::vector<DesktopSource> out;
  if (!impl.capturer->GetSourceList(&list)) return out;
  out.reserve(list.size());
  for (const auto& s : list) {
    // A screen with id 3 gets display_id 3; a window with id 3 gets -1.
    out.push_back({static_cast<uint64_t>(s.id), s.title, impl.screens ? static_cast<int64_t>(s.id) : int64_t{-1}});
  }
  return out;
}

void DesktopCapturer::start_capture(std::optional<DesktopSource> source, CaptureCallback callback) {
  Impl& impl = checked();
  if (source) impl.capturer->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(source->id));
  // Stored before Start, so the adapter already has its target when the native capturer first
  // learns of it.
  impl.adapter.callback = std::move(callback);
  // The media library's capturers take their callback once; a second start only
  // replaces the callback behind the adapter.
  if (!impl.started) {
    impl.capturer->Start(&impl.adapter);
    impl.started = true;
  }
}

void DesktopCapturer::capture_frame() {
  Impl& impl = checked();
  // The media library's capturer calls the callback given at its start without a check:
  // before that it would call through a null pointer.
  if (!impl.started) fault_stop("capture_frame on a DesktopCapturer that was not started");
  impl.capturer->CaptureFrame();
}

}  // namespace vokari::media
