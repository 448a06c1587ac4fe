#!/usr/bin/env bash
# The asynchronous runtime primitives, the audio mixer and the audio device threads under
# ThreadSanitizer. Builds only their test programs in build-tsan/ and fails on any report.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOKARI_SANITIZE=thread -DVOKARI_WITH_MEDIA=OFF -DVOKARI_BENCH=OFF >/dev/null
cmake --build build-tsan --target async_test mixer_test wasapi_test apps_test

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1"
# Twice, so the races of the load tests get more than one chance to show.
build-tsan/tests/utils/async_test --gtest_repeat=2
build-tsan/tests/mixer/mixer_test --gtest_filter='Mixer.Threads*' --gtest_repeat=3
# The audio threads on a private sound server; its client library is not instrumented.
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/scripts/stages/tsan_pulse.supp" build-tsan/tests/wasapi/wasapi_test
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/scripts/stages/tsan_pulse.supp" build-tsan/tests/apps/apps_test
