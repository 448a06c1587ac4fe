#pragma once
// The sharing control's link to the share sender: "pantalla" started from the engine's
// share start on the application's share area and screen video sources, and reporting
// into the call record and the engine's events.

#include <functional>
#include <memory>
#include <string>

#include "src/engine/share_sender.h"
#include "src/engine/sharing_links.h"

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
};

// The `start_screen_sender` link. Its threads are kept with join handles: each start
// joins those that have ended, and when the last copy of the link goes every remaining
// one is told to stop and joined.
std::function<void(ScreenShareStart)> screen_sender_link(ScreenSenderParts parts);

}  // namespace vokari::engine
