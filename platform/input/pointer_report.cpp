/*
 * Turns pointer readings into packed reports and holds back one that repeats the last within a
 * second. The thread body sleeps first, then takes a fresh area, reading and time for each pass.
 */
#include "platform/input/pointer_report.h"

#include <algorithm>

namespace vokari::platform {

namespace {

std::uint32_t scaled(std::int32_t offset, std::int32_t extent) {
  // Clamping puts a pointer outside the area on its nearest edge; offset 960 of 1920 gives 0.5,
  // hence 32767.
  const float f = std::clamp(static_cast<float>(offset) / static_cast<float>(extent), 0.0f, 1.0f);
  return static_cast<std::uint32_t>(f * 65535.0f);
}

}  // namespace

std::optional<PointerReport> PointerReporter::pass(const ScreenRect& area, const std::optional<PointerState>& pointer,
                                                   ThreadClock::Time now) {
  if (area.width <= 0 || area.height <= 0 || !pointer) return std::nullopt;
  const DesktopPoint p = pointer->at;
  // Summed in 64 bits, since left + width could overflow 32.
  const bool visible = p.x >= area.left && std::int64_t{p.x} < std::int64_t{area.left} + area.width &&
                       p.y >= area.top && std::int64_t{p.y} < std::int64_t{area.top} + area.height;
  PointerReport report;
  report.position = scaled(p.x - area.left, area.width) | scaled(p.y - area.top, area.height) << 16;
  report.visible = visible;
  report.pressed = visible && pointer->left_down;
  // last_at_ moves only when a report goes out, so the second runs from the last one returned.
  if (last_ && *last_ == report && now - last_at_ <= std::chrono::seconds(1)) return std::nullopt;
  last_ = report;
  last_at_ = now;
  return report;
}

void mouse_poll_thread(const std::atomic<bool>& stop, const std::function<ScreenRect()>& area, PointerSource& source,
                       const std::function<void(const PointerReport&)>& send, ThreadClock& clock) {
  PointerReporter reporter;
  while (!stop.load(std::memory_order_acquire)) {
    clock.sleep_for(kPointerPass);
    if (auto report = reporter.pass(area(), source.read(), clock.now())) send(*report);
  }
  send(PointerReport{});
}

}  // namespace vokari::platform
