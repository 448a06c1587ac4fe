// The entry point of the benchmarks that join the Go test media server: the server's
// binary from the build unless the environment names another, loopback-only media.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "media/factory/runtime.h"
#include "tests/support/loopback.h"

int main(int argc, char** argv) {
  setenv("VOKARI_MEDIA_SERVER", VOKARI_MEDIA_SERVER_BIN, 0);
  vokari::media::media_runtime_set_options(vokari::media::testkit::loopback_factory_options());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
