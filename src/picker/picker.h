#pragma once
// The share picker's background work: while the picker is open, "previas" lists the
// screens and windows every two seconds, "previas-pantalla" refreshes screen thumbnails
// every 125 ms while the Screen tab shows, and "previas-ventana" makes window thumbnails
// once when the picker opens and then in rounds while the Window tab shows. All of them
// end within one sleep of the shared stop flag. Failures are silent: a source that cannot
// be captured keeps its older thumbnail or has none; a minimised window loses its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/window_capture.h"
#include "src/picker/screen_capture.h"
#include "src/picker/share_source.h"
#include "utils/thread_clock.h"
#include "utils/async/stop_flag.h"

namespace vokari::picker {

inline constexpr uint32_t kScreenThumbnailWidth = 1440;
inline constexpr uint32_t kWindowThumbnailWidth = 640;
inline constexpr std::chrono::milliseconds kListSleep{100};  // twenty of them between lists
inline constexpr int kListSleeps = 20;
inline constexpr std::chrono::milliseconds kScreenRound{125};
inline constexpr std::chrono::milliseconds kScreenRoundMin{10};
inline constexpr std::chrono::milliseconds kWindowRoundShown{400};
inline constexpr std::chrono::milliseconds kWindowRoundHidden{150};
inline constexpr std::chrono::milliseconds kWindowFrameWait{300};
inline constexpr std::chrono::milliseconds kWindowFramePoll{10};

// The picker's part of the call state. Every call takes the state's lock for a short
// copy or update only.
class PickerState {
 public:
  virtual ~PickerState() = default;
  // Replaces the list and drops the previews of sources no longer listed.
  virtual void replace_sources(std::vector<ShareSource> sources) = 0;
  virtual std::vector<ShareSource> sources() = 0;
  // The picker shows its Window tab.
  virtual bool windows_tab() = 0;
  virtual bool has_preview(PreviewKey key) = 0;
  virtual void store_preview(PreviewKey key, std::shared_ptr<const PickerPreview> preview) = 0;
  virtual void remove_preview(PreviewKey key) = 0;
};

// The fields on their own, behind one mutex.
class LockedPickerState final : public PickerState {
 public:
  void replace_sources(std::vector<ShareSource> sources) override;
  std::vector<ShareSource> sources() override;
  bool windows_tab() override;
  bool has_preview(PreviewKey key) override;
  void store_preview(PreviewKey key, std::shared_ptr<const PickerPreview> preview) override;
  void remove_preview(PreviewKey key) override;

  void set_windows_tab(bool on);
  std::map<PreviewKey, std::shared_ptr<const PickerPreview>> previews();

 private:
  std::mutex mutex_;
  std::vector<ShareSource> sources_;
  std::map<PreviewKey, std::shared_ptr<const PickerPreview>> previews_;
  bool windows_tab_ = false;
};

struct PickerContext {
  std::shared_ptr<PickerState> state;
  rt::StopFlag stop;
  CapturerFactory capturers = media_capturer;
  // Owners, minimised flags and window thumbnails; windows kept out of captures (our
  // own) are not listed. None: windows get no thumbnails.
  std::shared_ptr<platform::WindowSystem> windows;
  std::shared_ptr<ThreadClock> clock = std::make_shared<SystemThreadClock>();
};

// One list refresh: screens "Pantalla 1" ..., then the windows worth listing.
void source_list_round(PickerContext& ctx);

// The screen thread's capturer of one screen and the slot its callback fills.
struct ScreenSlot {
  std::unique_ptr<ScreenCapturer> capturer;
  std::shared_ptr<std::shared_ptr<const PickerPreview>> slot = std::make_shared<std::shared_ptr<const PickerPreview>>();
};
using ScreenCapturers = std::map<uint64_t, std::unique_ptr<ScreenSlot>>;
void screen_preview_round(PickerContext& ctx, ScreenCapturers& capturers);

// One round of window thumbnails; `first_round` is cleared by it.
void window_preview_round(PickerContext& ctx, bool& first_round);

// A screen capturer's frame callback for the picker: a thumbnail of a good frame goes
// into the slot, replacing what is there.
void picker_screen_frame(std::shared_ptr<const PickerPreview>& slot, const ScreenCaptureResult& result);

// The session's current frame as a 640-pixel thumbnail, or none; an error when it could
// not be read.
std::expected<std::shared_ptr<const PickerPreview>, std::string> on_picker_window_frame(
    platform::WindowCaptureSession& session);

void source_list_thread(PickerContext ctx);
void screen_preview_thread(PickerContext ctx);
void window_preview_thread(PickerContext ctx);

// Starts "previas" (which starts the two preview threads) and, when given, "medidor" on
// `audio_apps`; all share the returned stop flag. A thread that cannot be started is left
// out. The destructor sets the flag and joins the threads.
class PickerThreads {
 public:
  PickerThreads(PickerContext ctx, std::function<void(rt::StopFlag)> audio_apps = {});
  ~PickerThreads();
  PickerThreads(const PickerThreads&) = delete;
  PickerThreads& operator=(const PickerThreads&) = delete;
  const rt::StopFlag& stop_flag() const { return stop_; }

 private:
  rt::StopFlag stop_;
  std::vector<std::thread> threads_;
};

}  // namespace vokari::picker
