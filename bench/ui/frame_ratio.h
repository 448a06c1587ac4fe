#pragma once
// Two kinds of frame taken in turn, each flushed, so that both see the same load.

#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/ui/render_threads.h"

namespace vokari::ui::bench {

// Draws `base` then `other` once per iteration; counters: the p50 of each
// ("<name>_p50_ms"), their ratio (other / base), the software rasteriser's CPU per frame
// of each ("<name>_raster_cpu_ms") and this thread's, which builds the frame and hands
// the rasteriser its shapes ("<name>_main_cpu_ms").
template <class Base, class Other>
void alternate_frames(benchmark::State& state, const std::string& base_name, Base base, const std::string& other_name,
                      Other other) {
  std::vector<double> base_ms, other_ms;
  double base_render = 0, other_render = 0, base_main = 0, other_main = 0;
  for (auto _ : state) {
    const double r0 = render_threads_cpu_ms();
    const double m0 = this_thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    base();
    glFinish();
    const auto t1 = std::chrono::steady_clock::now();
    const double m1 = this_thread_cpu_ms();
    const double r1 = render_threads_cpu_ms();
    other();
    glFinish();
    const auto t2 = std::chrono::steady_clock::now();
    const double m2 = this_thread_cpu_ms();
    const double r2 = render_threads_cpu_ms();
    base_main += m1 - m0;
    other_main += m2 - m1;
    base_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    other_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    base_render += r1 - r0;
    other_render += r2 - r1;
  }
  if (base_ms.empty()) return;
  std::sort(base_ms.begin(), base_ms.end());
  std::sort(other_ms.begin(), other_ms.end());
  const auto n = static_cast<double>(base_ms.size());
  const double base_p50 = base_ms[base_ms.size() / 2], other_p50 = other_ms[other_ms.size() / 2];
  state.counters[base_name + "_p50_ms"] = base_p50;
  state.counters[other_name + "_p50_ms"] = other_p50;
  state.counters["ratio"] = other_p50 / base_p50;
  state.counters[base_name + "_raster_cpu_ms"] = base_render / n;
  state.counters[other_name + "_raster_cpu_ms"] = other_render / n;
  state.counters[base_name + "_main_cpu_ms"] = base_main / n;
  state.counters[other_name + "_main_cpu_ms"] = other_main / n;
}

}  // namespace vokari::ui::bench
