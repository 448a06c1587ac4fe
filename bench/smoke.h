#pragma once
// The minimum time and iteration count a benchmark registers, as it asks for them; in a
// smoke run (VOKARI_BENCH_SMOKE set, as the bench stage of scripts/test.sh does) every case
// runs once instead, so a benchmark that stopped working fails the run without its
// measuring time.
//
//   BENCHMARK(BM_Frame)->MinTime(vokari::bench::min_time(2.0));

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace vokari::bench {

inline bool smoke_run() {
  static const bool on = std::getenv("VOKARI_BENCH_SMOKE") != nullptr;
  return on;
}
inline double min_time(double seconds) { return smoke_run() ? 1e-3 : seconds; }
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke_run() ? 1 : n; }
// An argument that sets how long a case measures (seconds, rounds): `smoke` in a smoke run.
inline std::int64_t arg(std::int64_t n, std::int64_t smoke) { return smoke_run() ? smoke : n; }

}  // namespace vokari::bench
