#pragma once
// Work that may run beside the caller: on a thread of its own, joined when the returned
// handle goes, or on the caller's thread, before returning, when no thread can be had.

#include <functional>
#include <system_error>
#include <thread>

namespace vokari {

inline std::jthread run_beside(std::function<void()> job) {
  try {
    return std::jthread(job);
  } catch (const std::system_error&) {
    job();
    return {};
  }
}

}  // namespace vokari
