#include "src/engine/share_links.h"

#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vokari::engine {

CallShareReports::CallShareReports(SharedCallHandle shared, rt::QueueSender<CallEvent> events, StopFlag stop)
    : shared_(std::move(shared)), events_(std::move(events)), stop_(std::move(stop)) {}

template <class F>
void CallShareReports::write(F&& f) {
  auto state = shared_->lock();
  if (stopped()) return;
  f(*state);
}

void CallShareReports::set_status(const std::string& text) {
  write([&](SharedCallState& s) { s.share_status = text; });
}

void CallShareReports::set_preview(const ShareSelfPreview& preview) {
  write([&](SharedCallState& s) {
    s.self_preview = preview.image;
    s.share_width = preview.share_width;
    s.share_height = preview.share_height;
    s.capture_fps = preview.capture_fps;
  });
}

void CallShareReports::set_encoder_name(const std::string& name) {
  write([&](SharedCallState& s) { s.encoder_name = name; });
}

void CallShareReports::share_failed(const std::string& text) {
  if (!stopped()) events_.send(ShareFailed{text});
}

void CallShareReports::encoder_failed(const std::string& text) {
  if (!stopped()) events_.send(EncoderFailed{text});
}

namespace {

// The share threads started so far, each with its stop flag and whether it has ended.
class SenderThreads {
 public:
  ~SenderThreads() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.stop->store(true, std::memory_order_release);
    for (auto& t : threads_) t.thread.join();
  }

  void start(ShareSenderInputs inputs) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](Running& t) {
      if (!t.done->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
    Running t{.stop = inputs.stop, .done = std::make_shared<std::atomic<bool>>(false), .thread = {}};
    t.thread = std::thread([inputs = std::move(inputs), done = t.done]() mutable {
      pthread_setname_np(pthread_self(), "pantalla");
      share_sender_thread(std::move(inputs));
      done->store(true, std::memory_order_release);
    });
    threads_.push_back(std::move(t));
  }

 private:
  struct Running {
    StopFlag stop;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mutex_;
  std::vector<Running> threads_;
};

}  // namespace

std::function<void(ScreenShareStart)> screen_sender_link(ScreenSenderParts parts) {
  auto threads = std::make_shared<SenderThreads>();
  return [parts = std::move(parts), threads](ScreenShareStart start) {
    ShareSenderInputs in;
    in.choice = start.choice;
    in.stop = start.stop;
    in.share_active = start.share_active;
    in.hardware_encoding = start.hardware_encoding;
    in.configured_fps = start.configured_fps;
    in.bitrate_cap = start.bitrate_cap;
    in.area = parts.area;
    in.reports = std::make_shared<CallShareReports>(start.shared, start.events, start.stop);
    in.video = parts.video;
    in.capturers = parts.capturers;
    in.windows = parts.windows;
    in.encoders = parts.encoders;
    threads->start(std::move(in));
  };
}

}  // namespace vokari::engine
