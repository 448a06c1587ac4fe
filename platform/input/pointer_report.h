#pragma once
// The local pointer over the shared picture, as the sharer's pointer thread "puntero"
// reports it to the others: where it is (0..65535 across the picture on each axis),
// whether it is inside, and whether the left button is held there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/input/remote_input.h"
#include "utils/thread_clock.h"

namespace vokari::platform {

// The pointer on the virtual desktop and its left button.
struct PointerState {
  DesktopPoint at;
  bool left_down = false;
};

// Reads the pointer; used by one thread at a time.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // None when the system could not say this time.
  virtual std::optional<PointerState> read() = 0;
};

struct PointerReport {
  std::uint32_t position = 0;  // x in the low 16 bits, y in the high 16 bits
  bool visible = false;
  bool pressed = false;
  bool operator==(const PointerReport&) const = default;
};

// Decides, pass by pass, what to report: a change at once, the same report again once a
// second has gone by, the first pass always.
class PointerReporter {
 public:
  std::optional<PointerReport> pass(const ScreenRect& area, const std::optional<PointerState>& pointer,
                                    ThreadClock::Time now);

 private:
  std::optional<PointerReport> last_;
  ThreadClock::Time last_at_{};
};

inline constexpr std::chrono::milliseconds kPointerPass{33};

// The body of "puntero": one pass every 33 ms until `stop` is set, then a last report of
// position 0, not visible, not pressed.
void mouse_poll_thread(const std::atomic<bool>& stop, const std::function<ScreenRect()>& area, PointerSource& source,
                       const std::function<void(const PointerReport&)>& send, ThreadClock& clock);

}  // namespace vokari::platform
