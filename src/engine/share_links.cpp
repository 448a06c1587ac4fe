/*
 * Connects the screen-share sender and the picker's threads to the shared call record and the
 * engine's event queue. Each of the two links is a closure over a shared list of threads, so every
 * copy of a link works on the same list. A share start is turned into sender inputs and a thread;
 * what that thread reports comes back as a write to the record under its lock or as an event. The
 * picker's threads fill the same record through their own adapter.
 */
#include "src/engine/share_links.h"

#include <pthread.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/apps/audio_apps.h"

namespace vokari::engine {

CallShareReports::CallShareReports(SharedCallHandle shared, rt::QueueSender<CallEvent> events, StopFlag stop)
    : shared_(std::move(shared)), events_(std::move(events)), stop_(std::move(stop)) {}

// The stop flag is tested after the lock is taken: a thread that waited for the lock while its
// share was being stopped then finds the flag up and writes nothing.
template <class F>
void CallShareReports::write(F&& f) {
  auto state = shared_->lock();
  if (stopped()) return;
  f(*state);
}

void CallShareReports::set_status(const std::string& text) {
  write([&](SharedCallState& s) { s.share_status = text; });
}

// All four fields change under one lock, so a reader never pairs a new image with the old size.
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

// The record's lock is not held here. The event carries the share's own stop flag, so it can be
// matched to its share even when a stop comes between the test and the send.
void CallShareReports::share_failed(const std::string& text) {
  if (!stopped()) events_.send(ShareFailed{.reason = text, .share = stop_});
}

void CallShareReports::encoder_failed(const std::string& text) {
  if (!stopped()) events_.send(EncoderFailed{text});
}

namespace {

// The share threads started so far, each with its stop flag and whether it has ended. A
// new share's thread starts its capture only once every earlier one has ended (they were
// told to stop when the share was replaced): two senders capturing the X screen at once,
// each on its own connection with its own shared-memory segment, damaged the heap now
// and then. The engine's task never waits for it.
class SenderThreads {
 public:
  // Every flag is raised before the first join, because a waiting thread ends only after the
  // earlier ones have. The threads never take this mutex, so joining under it cannot deadlock.
  ~SenderThreads() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.stop->store(true, std::memory_order_release);
    for (auto& t : threads_) t.thread.join();
  }

  void start(ShareSenderInputs inputs) {
    std::lock_guard lock(mutex_);
    // Ended threads are joined before their entries go, since destroying a joinable std::thread
    // terminates the program.
    std::erase_if(threads_, [](Running& t) {
      if (!t.done->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
    // With A still finishing and B waiting for it, a third share C collects the flags of both.
    std::vector<std::shared_ptr<std::atomic<bool>>> earlier;
    for (const Running& t : threads_) earlier.push_back(t.done);
    Running t{.stop = inputs.stop, .done = std::make_shared<std::atomic<bool>>(false), .thread = {}};
    t.thread = std::thread([inputs = std::move(inputs), done = t.done, earlier = std::move(earlier)]() mutable {
      pthread_setname_np(pthread_self(), "pantalla");
      // A share stopped during this wait skips its capture but still marks itself done below, so
      // those behind it move on.
      for (const auto& e : earlier) e->wait(false, std::memory_order_acquire);
      if (!inputs.stop->load(std::memory_order_acquire)) share_sender_thread(std::move(inputs));
      done->store(true, std::memory_order_release);
      done->notify_all();
    });
    threads_.push_back(std::move(t));
  }

 private:
  struct Running {
    StopFlag stop;
    rt::StopFlag done;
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
    in.area = start.area ? start.area : parts.area;
    // Taken on the caller's thread, before the new sender exists: if this returns 5, a late write
    // by the sender holding 4 is refused from here on.
    in.area_generation = in.area->begin_share();
    in.reports = std::make_shared<CallShareReports>(start.shared, start.events, start.stop);
    in.video = parts.video;
    in.capturers = parts.capturers;
    in.windows = parts.windows;
    in.encoders = parts.encoders;
    in.own_windows = parts.own_windows;
    threads->start(std::move(in));
  };
}

CallPickerState::CallPickerState(SharedCallHandle shared) : shared_(std::move(shared)) {}

void CallPickerState::bind_stop(StopFlag stop) {
  // The record's lock guards `stop_` too; the record itself does not change.
  auto state = shared_->read();
  stop_ = std::move(stop);
}

void CallPickerState::replace_sources(std::vector<ShareSource> sources) {
  auto state = shared_->lock();
  if (stopped()) return;
  // Keys pair the kind with the id, so screen 0 and window 0 stay distinct. The set must be built
  // before the list is moved into the record.
  std::set<PreviewKey> listed;
  for (const ShareSource& s : sources) listed.insert({s.is_window, s.id});
  std::erase_if(state->previews, [&](const auto& entry) { return !listed.contains(entry.first); });
  state->share_sources = std::move(sources);
}

// The copy is made before the temporary guard is released, so the caller gets a list of its own.
std::vector<ShareSource> CallPickerState::sources() { return shared_->read()->share_sources; }

bool CallPickerState::windows_tab() { return shared_->read()->picker_windows_tab; }

bool CallPickerState::has_preview(PreviewKey key) { return shared_->read()->previews.contains(key); }

void CallPickerState::store_preview(PreviewKey key, std::shared_ptr<const PickerPreview> preview) {
  auto state = shared_->lock();
  if (stopped()) return;
  state->previews[key] = std::move(preview);
}

// Needs no stop test, as erasing cannot refill an emptied list.
void CallPickerState::remove_preview(PreviewKey key) {
  auto state = shared_->lock();
  if (state.seen().previews.contains(key)) state->previews.erase(key);
}

void CallPickerState::replace_audio_apps(std::vector<AudioApp> apps) {
  auto state = shared_->lock();
  if (stopped()) return;
  state->audio_apps = std::move(apps);
}

std::function<StopFlag(SharedCallHandle)> picker_threads_link(PickerParts parts) {
  struct Openings {
    std::mutex mutex;
    std::vector<std::unique_ptr<picker::PickerThreads>> threads;
  };
  auto openings = std::make_shared<Openings>();
  return [parts = std::move(parts), openings](SharedCallHandle shared) {
    std::lock_guard lock(openings->mutex);
    // Earlier openings were told to stop at their closing: their threads have ended.
    std::erase_if(openings->threads, [](const auto& t) { return t->stop_flag()->load(std::memory_order_acquire); });

    auto state = std::make_shared<CallPickerState>(shared);
    picker::PickerContext ctx;
    ctx.state = state;
    ctx.capturers = parts.capturers;
    ctx.windows = parts.windows;
    std::function<void(StopFlag)> meter;
    if (parts.audio) {
      meter = [audio = parts.audio, state](StopFlag stop) {
        apps::list_audio_apps(*stop, *audio,
                              [&](std::vector<AudioApp> apps) { state->replace_audio_apps(std::move(apps)); });
      };
    }
    auto threads = std::make_unique<picker::PickerThreads>(std::move(ctx), std::move(meter));
    StopFlag stop = threads->stop_flag();
    // The flag exists only once the threads do, so they may already be using the state when it is
    // bound.
    state->bind_stop(stop);
    openings->threads.push_back(std::move(threads));
    return stop;
  };
}

}  // namespace vokari::engine
