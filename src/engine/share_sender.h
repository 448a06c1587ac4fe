#pragma once
// The screen-share sender: the body of the thread "pantalla". It captures the chosen
// screen or window, paces the frames at the configured rate, and hands each one to the
// published track's video source, as raw I420 pictures (encoded by the media library)
// or as access units of our own H.264 encoder while hardware encoding is allowed. It
// keeps the share's status text, a small self preview and the on-screen rectangle of
// the shared picture. It never stops a share itself: a fatal problem is reported once,
// unless the share was stopped already, and the thread ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "media/video/video_frame.h"
#include "media/video/video_source.h"
#include "platform/x11/window_capture.h"
#include "src/engine/share_area.h"
#include "src/hwenc/share_pipeline.h"
#include "src/picker/screen_capture.h"
#include "src/picker/share_source.h"
#include "utils/thread_clock.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

inline constexpr std::string_view kShareWindowGone = "Esa ventana ya no está abierta";
inline constexpr std::string_view kShareWindowRefused = "El sistema no permitió capturar esa ventana";
inline constexpr std::string_view kShareWindowClosed = "La ventana se cerró";
inline constexpr std::string_view kShareWindowStopped = "El sistema dejó de entregar la ventana";
inline constexpr std::string_view kShareWindowMinimised = "La ventana está minimizada: restáurala para enviarla";
inline constexpr std::string_view kShareScreenGone = "Esa pantalla ya no está disponible";
inline constexpr std::string_view kShareScreenRefused = "El sistema no permitió iniciar la captura";
inline constexpr std::string_view kShareScreenStopped = "El sistema dejó de entregar la pantalla";
inline constexpr std::string_view kShareNoScreenImage = "No está llegando imagen de la pantalla";

// Failed window-frame takes in a row that end the share; permanent screen errors in a row
// above which it ends; time without a screen frame before the status says so.
inline constexpr int kWindowErrorLimit = 30;
inline constexpr int kScreenErrorLimit = 2;
inline constexpr std::chrono::seconds kScreenSilence{5};
// A window pass is stale after this long without sending; previews are this far apart.
inline constexpr std::chrono::milliseconds kStaleAfter{500};
inline constexpr std::chrono::milliseconds kPreviewInterval{66};
inline constexpr uint32_t kSelfPreviewWidth = 320;

// The self preview of the share for the window.
struct ShareSelfPreview {
  uint32_t share_width = 0, share_height = 0;
  float capture_fps = 0.0f;  // frames that reached the sending step, per second
  std::shared_ptr<const picker::PickerPreview> image;
};

// What the sender writes into the call state and reports to the engine.
class ShareReports : public hwenc::EncoderReports {
 public:
  virtual void set_status(const std::string& text) = 0;
  virtual void set_preview(const ShareSelfPreview& preview) = 0;
  virtual void share_failed(const std::string& text) = 0;
};

// The two video sources of the published track "pantalla".
class ShareVideoOutput : public hwenc::PreEncodedTrack {
 public:
  virtual void push_raw(const media::I420VideoFrame& frame) = 0;
};

// The binding's sources: raw frames into one, access units into the other.
class MediaShareOutput final : public ShareVideoOutput {
 public:
  MediaShareOutput(media::NativeVideoSource raw, media::NativeVideoSource encoded)
      : raw_(std::move(raw)), encoded_(std::move(encoded)) {}
  void push_raw(const media::I420VideoFrame& frame) override;
  void push(const hwenc::EncodedPacket& packet, uint32_t width, uint32_t height) override;
  std::optional<uint32_t> bitrate_target() override;
  bool take_keyframe_request() override;

 private:
  media::NativeVideoSource raw_;
  media::NativeVideoSource encoded_;
};

// Everything the thread takes when it starts.
struct ShareSenderInputs {
  picker::ShareChoice choice;
  rt::StopFlag stop;                                // set by the engine to end this share
  std::shared_ptr<std::atomic<bool>> share_active;  // any share runs
  std::shared_ptr<std::atomic<bool>> hardware_encoding;
  std::shared_ptr<std::atomic<uint32_t>> configured_fps;
  uint32_t bitrate_cap = 10'000'000;
  std::shared_ptr<SharedShareArea> area;
  std::uint64_t area_generation = 0;  // this share's, from SharedShareArea::begin_share
  // Where the program's own windows lie on the desktop now: a screen share blacks them out
  // of every frame before it is sent. None: nothing is masked.
  std::function<std::vector<platform::ScreenRect>()> own_windows;
  std::shared_ptr<ShareReports> reports;
  std::shared_ptr<ShareVideoOutput> video;
  picker::CapturerFactory capturers = picker::media_capturer;
  std::shared_ptr<platform::WindowSystem> windows;  // window shares fail without one
  hwenc::ShareEncoderPipeline::Candidates encoders = hwenc::default_candidates;
  std::shared_ptr<ThreadClock> clock = std::make_shared<SystemThreadClock>();
};

// The thread body; returns when the stop flag is set or a fatal problem was reported.
void share_sender_thread(ShareSenderInputs inputs);

// Starts "pantalla" on share_sender_thread.
std::thread start_share_sender(ShareSenderInputs inputs);

}  // namespace vokari::engine
