#pragma once
// The sharer's pointer thread "puntero": it runs beside the share's capture for one share,
// reads the share area under its lock and reports the local pointer over the shared
// picture to the engine as `CursorMoved` events, until the share's stop flag is set.

#include <atomic>
#include <memory>
#include <thread>

#include "platform/input/pointer_report.h"
#include "src/engine/call_event.h"
#include "src/engine/share_area.h"
#include "utils/async/queue.h"
#include "utils/thread_clock.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

std::thread start_pointer_thread(rt::StopFlag stop, std::shared_ptr<SharedShareArea> area,
                                 std::shared_ptr<platform::PointerSource> source, rt::QueueSender<CallEvent> events,
                                 std::shared_ptr<ThreadClock> clock = std::make_shared<SystemThreadClock>());

}  // namespace vokari::engine
