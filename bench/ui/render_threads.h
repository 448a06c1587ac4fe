#pragma once
// The CPU time of the software rasteriser's threads, which a frame's wall time on a
// loaded machine hides.

#include <dirent.h>

#include <ctime>
#include <fstream>
#include <string>

namespace vokari::ui::bench {

// The CPU time (ms) of this process's rendering threads (the software rasteriser's
// "llvmpipe-N") so far, read from each thread's CPU clock.
inline double render_threads_cpu_ms() {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (name.rfind("llvmpipe", 0) != 0) continue;
    const auto tid = static_cast<clockid_t>(std::stol(e->d_name));
    timespec t{};
    // The per-thread scheduler clock of a thread by its id (the kernel's encoding).
    if (clock_gettime((~tid << 3) | 6, &t) == 0)
      total += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  closedir(tasks);
  return total;
}

// The CPU time (ms) of the calling thread so far.
inline double this_thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace vokari::ui::bench
