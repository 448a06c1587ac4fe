#!/usr/bin/env bash
# The statistics reader under AddressSanitizer and UndefinedBehaviorSanitizer, including
# its test of damaged reports. Needs no media library; builds only the reader's tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-stats-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVOKARI_SANITIZE=address,undefined -DVOKARI_WITH_MEDIA=OFF -DVOKARI_BENCH=OFF >/dev/null
cmake --build build-stats-asan --target stats_test
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ./build-stats-asan/tests/stats/stats_test --gtest_brief=1
