#include "src/engine/share_media.h"

#include <X11/Xlib.h>

#include "media/video/video_source.h"
#include "platform/x11/window_helpers.h"
#include "platform/x11/x11_screen_capture.h"
#include "platform/x11/x11_util.h"
#include "platform/x11/x11_windows.h"
#include "src/engine/share_links.h"
#include "src/hwenc/h264_encoder.h"

namespace vokari::engine {

namespace {

// The whole X screen is the one screen listed; its id is 0.
constexpr uint64_t kWholeScreen = 0;

// Our capture of the X screen as the picker and the sender use a screen capturer. A read
// the server refuses counts as a permanent error (the sender ends the share after three
// in a row).
class DisplayScreenCapturer final : public picker::ScreenCapturer {
 public:
  explicit DisplayScreenCapturer(std::unique_ptr<platform::X11ScreenCapture> capture) : capture_(std::move(capture)) {}

  std::vector<picker::CaptureSourceInfo> source_list() override { return {{kWholeScreen, ""}}; }

  void start(uint64_t source_id, std::function<void(picker::ScreenCaptureResult)> callback) override {
    source_ = source_id;
    callback_ = std::move(callback);
  }

  void capture_frame() override {
    if (!callback_) return;
    if (source_ != kWholeScreen) return callback_(picker::CaptureFailure::Permanent);
    auto grabbed = capture_->grab();
    if (!grabbed) return callback_(picker::CaptureFailure::Permanent);
    const platform::ScreenPixels& p = *grabbed;
    callback_(picker::FrameView{p.pixels, p.stride, static_cast<int32_t>(p.width), static_cast<int32_t>(p.height),
                                p.left, p.top, p.changed});
  }

 private:
  std::unique_ptr<platform::X11ScreenCapture> capture_;
  uint64_t source_ = kWholeScreen;
  std::function<void(picker::ScreenCaptureResult)> callback_;
};

// Brings a minimised window back: mapping an iconic client asks the window manager to
// show it again.
void restore_window(const std::optional<std::string>& display, uint64_t window) {
  platform::x11::DisplayPtr d = platform::x11::open_display(display);
  if (!d) return;
  XMapRaised(d.get(), static_cast<Window>(window));
  XSync(d.get(), False);
}

}  // namespace

picker::CapturerFactory display_capturers(std::optional<std::string> display) {
  return [display = std::move(display)](picker::CaptureKind kind) -> std::unique_ptr<picker::ScreenCapturer> {
    if (kind == picker::CaptureKind::Windows) return picker::media_capturer(kind);
    auto capture = platform::x11_screen_capture(display);
    if (!capture) return nullptr;
    return std::make_unique<DisplayScreenCapturer>(std::move(capture));
  };
}

bool wire_screen_share(SharingLinks& links, ScreenShareSetup setup) {
  std::shared_ptr<platform::WindowSystem> windows = platform::x11_window_system(setup.display);
  if (!windows) return false;
  const picker::CapturerFactory capturers = display_capturers(setup.display);

  // Raw pictures and access units, both announced at the largest share size.
  auto raw = std::make_shared<media::NativeVideoSource>(media::VideoResolution{1920, 1080}, true);
  auto encoded = std::make_shared<media::NativeVideoSource>(media::VideoResolution{1920, 1080}, true);
  links.screen_sources = {.raw = raw, .encoded = encoded};

  ScreenSenderParts sender;
  sender.video = std::make_shared<MediaShareOutput>(*raw, *encoded);
  sender.capturers = capturers;
  sender.windows = windows;
  sender.encoders = setup.encoders;
  sender.own_windows = setup.own_windows;
  links.start_screen_sender = screen_sender_link(std::move(sender));

  links.start_picker_threads =
      picker_threads_link(PickerParts{.capturers = capturers, .windows = windows, .audio = setup.audio});
  links.hardware_encoder_probe = [encoders = setup.encoders] {
    return hwenc::HwEncoder::create(640, 360, 30, 1'000'000, encoders()).has_value();
  };
  links.window_minimised = [windows](uint64_t window) { return windows->minimised(window); };
  links.restore_window = [display = setup.display](uint64_t window) { restore_window(display, window); };
  links.set_main_window_excluded = [display = setup.display](bool excluded) {
    platform::set_capture_exclusion("Vokari", excluded, platform::WindowHelperTarget{.display = display, .pid = {}});
  };
  return true;
}

}  // namespace vokari::engine
