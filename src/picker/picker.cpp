/*
 * Keeps a list of shareable screens and windows, with a thumbnail for each where one could be
 * captured, up to date from background threads. One thread rebuilds the list and owns two more
 * that read it back to capture screen and window thumbnails. They exchange data only through the
 * mutex-guarded picker state, so a capture never runs while that lock is held. A shared stop flag
 * ends the loops, and destroying the owner object sets it and then joins.
 */
#include "src/picker/picker.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <utility>

namespace vokari::picker {

using namespace std::chrono_literals;

// Drops previews of vanished sources under the same lock as the swap. The key includes the kind,
// so a screen and a window with equal ids stay apart. A preview stored late for a vanished source
// goes at the next replacement.
void LockedPickerState::replace_sources(std::vector<ShareSource> sources) {
  std::lock_guard lock(mutex_);
  std::set<PreviewKey> listed;
  // Must run before the list is moved from below.
  for (const ShareSource& s : sources) listed.insert({s.is_window, s.id});
  std::erase_if(previews_, [&](const auto& entry) { return !listed.contains(entry.first); });
  sources_ = std::move(sources);
}
// Returns a copy, so callers can loop over it, and move out of it, without the lock.
std::vector<ShareSource> LockedPickerState::sources() {
  std::lock_guard lock(mutex_);
  return sources_;
}
bool LockedPickerState::windows_tab() {
  std::lock_guard lock(mutex_);
  return windows_tab_;
}
void LockedPickerState::set_windows_tab(bool on) {
  std::lock_guard lock(mutex_);
  windows_tab_ = on;
}
bool LockedPickerState::has_preview(PreviewKey key) {
  std::lock_guard lock(mutex_);
  return previews_.contains(key);
}
void LockedPickerState::store_preview(PreviewKey key, std::shared_ptr<const PickerPreview> preview) {
  std::lock_guard lock(mutex_);
  previews_[key] = std::move(preview);
}
void LockedPickerState::remove_preview(PreviewKey key) {
  std::lock_guard lock(mutex_);
  previews_.erase(key);
}
// Copies the map but shares the pictures, which are const and stay alive while a reader holds
// them.
std::map<PreviewKey, std::shared_ptr<const PickerPreview>> LockedPickerState::previews() {
  std::lock_guard lock(mutex_);
  return previews_;
}

namespace {

bool stopped(const PickerContext& ctx) { return ctx.stop->load(); }

// Empty text counts as blank too. The unsigned char parameter keeps isspace defined for UTF-8
// bytes above 127.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Starts a named thread; a thread that cannot be made is left out (an empty handle).
std::thread named_thread(const char* name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// Joining an empty handle would throw, and named_thread can return one.
void join_started(std::thread& t) {
  if (t.joinable()) t.join();
}

}  // namespace

// A kind whose capturer cannot be made is absent from the new list, so its previews are dropped as
// well.
void source_list_round(PickerContext& ctx) {
  std::vector<ShareSource> list;
  if (std::unique_ptr<ScreenCapturer> screens = ctx.capturers(CaptureKind::Screens)) {
    std::vector<CaptureSourceInfo> found = screens->source_list();
    // Names follow position, not id: index 0 becomes "Pantalla 1", and the numbers shift when an
    // earlier screen disappears.
    for (std::size_t i = 0; i < found.size(); ++i)
      list.push_back({"Pantalla " + std::to_string(i + 1), found[i].id, 0, false, false});
  }
  if (std::unique_ptr<ScreenCapturer> windows = ctx.capturers(CaptureKind::Windows)) {
    for (CaptureSourceInfo& w : windows->source_list()) {
      // Titles must match exactly; "Program Manager" is the Windows desktop's own window.
      if (blank(w.title) || w.title == "Vokari" || w.title == "Program Manager") continue;
      if (ctx.windows && ctx.windows->capture_excluded(w.id)) continue;
      // Without window support the pid is 0 and nothing counts as excluded or minimised.
      const uint32_t pid = ctx.windows ? ctx.windows->owner_pid(w.id) : 0;
      const bool minimised = ctx.windows && ctx.windows->minimised(w.id);
      list.push_back({std::move(w.title), w.id, pid, true, minimised});
    }
  }
  ctx.state->replace_sources(std::move(list));
}

// Leaves the slot as it was when the result holds no frame or a size is not positive; that check
// also makes the unsigned casts valid.
void picker_screen_frame(std::shared_ptr<const PickerPreview>& slot, const ScreenCaptureResult& result) {
  const FrameView* frame = std::get_if<FrameView>(&result);
  if (frame == nullptr || frame->width <= 0 || frame->height <= 0) return;
  slot = make_thumbnail(frame->pixels.data(), std::size_t{frame->stride} * static_cast<std::size_t>(frame->height),
                        frame->stride, static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height),
                        kScreenThumbnailWidth);
}

// Capturers persist across rounds, one per listed screen, and are destroyed once their screen
// leaves the list.
void screen_preview_round(PickerContext& ctx, ScreenCapturers& capturers) {
  std::vector<uint64_t> ids;
  for (const ShareSource& s : ctx.state->sources())
    if (!s.is_window) ids.push_back(s.id);
  std::erase_if(capturers,
                [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
  const bool windows_tab = ctx.state->windows_tab();
  for (uint64_t id : ids) {
    if (stopped(ctx)) return;
    auto it = capturers.find(id);
    if (it == capturers.end()) {
      auto entry = std::make_unique<ScreenSlot>();
      entry->capturer = ctx.capturers(CaptureKind::Screens);
      if (!entry->capturer) continue;
      // The list may be older than this capturer's view, so it starts only on an id it reports
      // itself; otherwise the next round tries again.
      bool found = false;
      for (const CaptureSourceInfo& s : entry->capturer->source_list()) found |= s.id == id;
      if (!found) continue;
      entry->capturer->start(id,
                             [slot = entry->slot](ScreenCaptureResult result) { picker_screen_frame(*slot, result); });
      it = capturers.emplace(id, std::move(entry)).first;
    }
    // The Window tab only fills in screens that have no thumbnail yet.
    if (windows_tab && ctx.state->has_preview({false, id})) continue;
    it->second->capturer->capture_frame();
    // Emptying the slot stores each thumbnail once; with no new frame the earlier preview stays.
    if (std::shared_ptr<const PickerPreview> preview = std::exchange(*it->second->slot, nullptr))
      ctx.state->store_preview({false, id}, std::move(preview));
  }
}

// Gives an error, a null pointer when there is no staged picture yet, or the thumbnail. The caller
// keeps polling on the first two.
std::expected<std::shared_ptr<const PickerPreview>, std::string> on_picker_window_frame(
    platform::WindowCaptureSession& session) {
  auto staged = session.to_staging();
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return std::shared_ptr<const PickerPreview>();
  const platform::WindowPixels& p = **staged;
  return make_thumbnail(p.pixels.data(), p.pixels.size(), p.stride, p.width, p.height, kWindowThumbnailWidth);
}

// The first round captures even with the Window tab hidden; later hidden rounds only sleep. An
// empty list or a stop leaves first_round set, so that initial pass is still due.
void window_preview_round(PickerContext& ctx, bool& first_round) {
  ThreadClock& clock = *ctx.clock;
  const bool windows_tab = ctx.state->windows_tab();
  std::vector<ShareSource> windows;
  for (ShareSource& s : ctx.state->sources())
    if (s.is_window) windows.push_back(std::move(s));
  const auto pause = windows_tab ? kWindowRoundShown : kWindowRoundHidden;
  if (windows.empty() || (!first_round && !windows_tab)) {
    clock.sleep_for(pause);
    return;
  }
  for (const ShareSource& w : windows) {
    if (stopped(ctx)) return;
    // Windows here are never "hung"; a minimised one has no picture to give.
    if (ctx.windows && !ctx.windows->minimised(w.id)) {
      if (auto session = ctx.windows->start_capture(w.id, false)) {
        const auto start = clock.now();
        // Waits for one usable thumbnail, up to kWindowFrameWait per window.
        while (clock.now() - start < kWindowFrameWait && !stopped(ctx)) {
          auto next = (*session)->next();
          if (next && *next) {
            auto thumbnail = on_picker_window_frame(**session);
            if (thumbnail && *thumbnail) {
              ctx.state->store_preview({true, w.id}, std::move(*thumbnail));
              break;
            }
          }
          clock.sleep_for(kWindowFramePoll);
        }
        (*session)->close();
      }
    }
    // This flag dates from when the list was built, whereas the check above asks afresh.
    if (w.minimised) ctx.state->remove_preview({true, w.id});
  }
  clock.sleep_for(pause);
  first_round = false;
}

void screen_preview_thread(PickerContext ctx) {
  ThreadClock& clock = *ctx.clock;
  ScreenCapturers capturers;
  while (!stopped(ctx)) {
    const auto start = clock.now();
    screen_preview_round(ctx, capturers);
    // Negative when the round outlasted kScreenRound; the minimum sleep then applies.
    const auto left = kScreenRound - std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start);
    clock.sleep_for(std::max<std::chrono::microseconds>(left, kScreenRoundMin));
  }
}

void window_preview_thread(PickerContext ctx) {
  bool first_round = true;
  while (!stopped(ctx)) window_preview_round(ctx, first_round);
}

void source_list_thread(PickerContext ctx) {
  // Each thread gets its own copy of the context, sharing the state and stop flag.
  std::thread screens = named_thread("previas-pantalla", [ctx] { screen_preview_thread(ctx); });
  std::thread windows = named_thread("previas-ventana", [ctx] { window_preview_thread(ctx); });
  while (!stopped(ctx)) {
    source_list_round(ctx);
    // Sleeping in short pieces lets a stop be noticed after at most one kListSleep.
    for (int i = 0; i < kListSleeps && !stopped(ctx); ++i) ctx.clock->sleep_for(kListSleep);
  }
  join_started(screens);
  join_started(windows);
}

PickerThreads::PickerThreads(PickerContext ctx, std::function<void(rt::StopFlag)> audio_apps)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
  // Replaces any flag the caller set, and must precede the move of ctx into the thread.
  ctx.stop = stop_;
  threads_.push_back(named_thread("previas", [ctx = std::move(ctx)] { source_list_thread(ctx); }));
  if (audio_apps) {
    threads_.push_back(
        named_thread("medidor", [audio_apps = std::move(audio_apps), stop = stop_] { audio_apps(stop); }));
  }
}

// The flag must be set before joining, or the loops would never end. This blocks until running
// captures and sleeps finish, and audio_apps must also return on the flag.
PickerThreads::~PickerThreads() {
  stop_->store(true);
  for (std::thread& t : threads_) join_started(t);
}

}  // namespace vokari::picker
