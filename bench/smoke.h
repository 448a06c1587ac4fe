#pragma once
// How long each case measures, as its registration asks, unless the run fixes it:
//   - VOKARI_BENCH_ITERATIONS=N: every case runs exactly N iterations (an instruction
//     count under callgrind: the count of a 21-iteration run less that of a 1-iteration
//     run is 20 warm iterations, whatever the machine's load);
//   - VOKARI_BENCH_SMOKE set (the bench stage of scripts/test.sh): every case runs once,
//     so a benchmark that stopped working fails the run without its measuring time.
// Every registration states its length through these, so that both switches reach it:
//
//   BENCHMARK(BM_Frame)->Apply(vokari::bench::min_time<2.0>);
//   BENCHMARK(BM_Start)->Iterations(vokari::bench::iterations(5));
//   BENCHMARK(BM_Copy)->Apply(vokari::bench::default_time);  // the command line's min time

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vokari::bench {

inline bool smoke_run() {
  static const bool on = std::getenv("VOKARI_BENCH_SMOKE") != nullptr;
  return on;
}

// The iterations every case runs in this run, 0 when each chooses its own.
inline benchmark::IterationCount fixed_iterations() {
  static const benchmark::IterationCount n = [] {
    const char* text = std::getenv("VOKARI_BENCH_ITERATIONS");
    if (text == nullptr) return benchmark::IterationCount{smoke_run() ? 1 : 0};
    const std::string_view s(text);
    benchmark::IterationCount value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size() || value < 1) {
      std::fprintf(stderr, "VOKARI_BENCH_ITERATIONS must be a whole number of at least 1\n");
      std::exit(2);
    }
    return value;
  }();
  return n;
}

// A case that measures for at least `Seconds`.
template <double Seconds>
void min_time(benchmark::internal::Benchmark* b) {
  if (const auto n = fixed_iterations()) {
    b->Iterations(n);
  } else {
    b->MinTime(Seconds);
  }
}
// A case that measures as long as the command line's --benchmark_min_time says.
inline void default_time(benchmark::internal::Benchmark* b) {
  if (const auto n = fixed_iterations()) b->Iterations(n);
}
// A case that runs `n` iterations.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) {
  const auto fixed = fixed_iterations();
  return fixed != 0 ? fixed : n;
}
// An argument that sets how long a case measures (seconds, rounds): `smoke` in a smoke run.
inline std::int64_t arg(std::int64_t n, std::int64_t smoke) { return smoke_run() ? smoke : n; }

}  // namespace vokari::bench
