#pragma once
// The sharing control's link to the share sender: "pantalla" started from the engine's
// share start on the application's share area and screen video sources, and reporting
// into the call record and the engine's events.

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_system.h"
#include "src/engine/share_sender.h"
#include "src/engine/sharing_links.h"
#include "src/picker/picker.h"

namespace vokari::engine {

// The share sender's reports for one share. They land in the call record and the
// engine's events only while the share runs: once its stop flag is up (the engine checks
// it under the record's lock) a late status, preview or failure of the old share is
// dropped, so it never overwrites what a newer share or a stop has set.
class CallShareReports final : public ShareReports {
 public:
  CallShareReports(SharedCallHandle shared, rt::QueueSender<CallEvent> events, StopFlag stop);
  void set_status(const std::string& text) override;
  void set_preview(const ShareSelfPreview& preview) override;
  void share_failed(const std::string& text) override;
  void set_encoder_name(const std::string& name) override;
  void encoder_failed(const std::string& text) override;

 private:
  bool stopped() const { return stop_->load(std::memory_order_acquire); }
  template <class F>
  void write(F&& f);

  SharedCallHandle shared_;
  rt::QueueSender<CallEvent> events_;
  StopFlag stop_;
};

// What "pantalla" uses besides what each share start brings.
struct ScreenSenderParts {
  std::shared_ptr<SharedShareArea> area = std::make_shared<SharedShareArea>();
  std::shared_ptr<ShareVideoOutput> video;
  picker::CapturerFactory capturers = picker::media_capturer;
  std::shared_ptr<platform::WindowSystem> windows;
  hwenc::ShareEncoderPipeline::Candidates encoders = hwenc::default_candidates;
  // Where the program's own windows lie, masked out of screen shares (see ShareSenderInputs).
  std::function<std::vector<platform::ScreenRect>()> own_windows;
};

// The `start_screen_sender` link. Its threads are kept with join handles: each start
// joins those that have ended, and when the last copy of the link goes every remaining
// one is told to stop and joined.
std::function<void(ScreenShareStart)> screen_sender_link(ScreenSenderParts parts);

// The picker's lists and previews in the call record, for one opening of the picker: once
// its stop flag is up (checked under the record's lock) nothing more is written, so the
// lists emptied at closing stay empty while the threads wind down.
class CallPickerState final : public picker::PickerState {
 public:
  explicit CallPickerState(SharedCallHandle shared);
  // The threads' stop flag, known once they have started (until then they run).
  void bind_stop(StopFlag stop);
  void replace_sources(std::vector<ShareSource> sources) override;
  std::vector<ShareSource> sources() override;
  bool windows_tab() override;
  bool has_preview(PreviewKey key) override;
  void store_preview(PreviewKey key, std::shared_ptr<const PickerPreview> preview) override;
  void remove_preview(PreviewKey key) override;
  // The programs making sound, from the meter thread.
  void replace_audio_apps(std::vector<AudioApp> apps);

 private:
  bool stopped() const { return stop_ && stop_->load(std::memory_order_acquire); }

  SharedCallHandle shared_;
  StopFlag stop_;  // read and written under the record's lock
};

// What the picker's threads use.
struct PickerParts {
  picker::CapturerFactory capturers = picker::media_capturer;
  std::shared_ptr<platform::WindowSystem> windows;
  // The sound system for the list of programs making sound; none: no list.
  std::shared_ptr<platform::audio::AudioSystem> audio;
};

// The `start_picker_threads` link. The threads of an opening are joined at the next opening
// (long ended by then) or when the last copy of the link goes.
std::function<StopFlag(SharedCallHandle)> picker_threads_link(PickerParts parts);

}  // namespace vokari::engine
