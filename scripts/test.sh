#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, configures,
# builds, runs the extra stages (fuzzing, sanitizer builds) and then every CTest test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
# Compiler-cache keys relative to this checkout, so another clone of the same tree on this
# machine (CI's) reuses the objects a developer build left behind.
export CCACHE_BASEDIR="$PWD"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build

# Extra stages, each in its own build folder (fuzz targets under clang, the runtime
# primitives under ThreadSanitizer, the media binding under AddressSanitizer, ...).
shopt -s nullglob
for stage in scripts/stages/*.sh; do
  echo "== stage $(basename "$stage" .sh)"
  bash "$stage"
done

ctest --test-dir build --output-on-failure -j"$jobs" "$@"
