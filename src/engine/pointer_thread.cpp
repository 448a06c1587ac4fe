/*
 * Starts a thread that polls the local pointer through platform::mouse_poll_thread and forwards
 * its reports as CursorMoved events.
 */
#include "src/engine/pointer_thread.h"

#include "platform/audio/thread.h"

namespace vokari::engine {

std::thread start_pointer_thread(rt::StopFlag stop, std::shared_ptr<SharedShareArea> area,
                                 std::shared_ptr<platform::PointerSource> source, rt::QueueSender<CallEvent> events,
                                 std::shared_ptr<ThreadClock> clock) {
  // The lambda owns everything the poll refers to, so those references hold until it returns. The
  // returned std::thread must be joined or detached before its destruction.
  return std::thread([stop = std::move(stop), area = std::move(area), source = std::move(source),
                      events = std::move(events), clock = std::move(clock)] {
    platform::audio::set_thread_name("puntero");
    platform::mouse_poll_thread(
        *stop, [&] { return area->get(); }, *source,
        [&](const platform::PointerReport& r) {
          // After the engine has gone the report is dropped.
          (void)events.send(CursorMoved{.position = r.position, .visible = r.visible, .pressed = r.pressed});
        },
        *clock);
  });
}

}  // namespace vokari::engine
