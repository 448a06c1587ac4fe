#pragma once
// The flag a thread or task shares with whoever may end it: set to ask it to stop (or, as a
// `done` mark, set by the thread itself when it has ended). Shared, so that either side may
// outlive the other.

#include <atomic>
#include <memory>

namespace vokari::rt {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace vokari::rt
