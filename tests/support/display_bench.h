#pragma once
// The `main` of a benchmark program that draws windows: its own private X display (no
// window manager) of the given size for the run, then Google Benchmark's usual steps.

#include <benchmark/benchmark.h>

#include "tests/support/x_display.h"

namespace vokari::testkit {

inline int run_benchmarks_on_display(int argc, char** argv, const char* screen = "1920x1080x24") {
  XDisplay display(false, screen);
  if (!display.ok()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vokari::testkit
