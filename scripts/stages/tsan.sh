#!/usr/bin/env bash
# The asynchronous runtime primitives, both signalling clients, the audio mixer and the audio
# device threads under ThreadSanitizer. Builds only their test programs (and the Go test media
# server of the ordinary build) in build-tsan/ and fails on any report.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=tsan
source scripts/lib.sh

vk_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOKARI_SANITIZE=thread -DVOKARI_WITH_MEDIA=OFF \
  -DVOKARI_BENCH=OFF
vk_build build-tsan async_test engine_test rtc_signal_test mixer_test wasapi_test apps_test \
  publisher_negotiation_test tray_test desktop_shell_test
# The test media server (Go, not instrumented) of the ordinary build.
vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release
vk_build "$vk_build_dir" media_server
media_server="$(cd "$vk_build_dir" && pwd)/testing/media_server/bin/media_server"

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/stages/tsan.supp"
# Twice, so the races of the load tests get more than one chance to show.
build-tsan/tests/utils/async_test --gtest_repeat=2
# The publisher negotiation, with requests and answers from several threads.
build-tsan/tests/rtc_engine/publisher_negotiation_test --gtest_repeat=3
# The real-time limits take half a minute and check timing, not threads: left to ctest.
build-tsan/tests/engine/engine_test --gtest_filter='-*RealTime'
VOKARI_MEDIA_SERVER="$media_server" \
  build-tsan/tests/rtc_engine/rtc_signal_test
build-tsan/tests/mixer/mixer_test --gtest_filter='Mixer.Threads*' --gtest_repeat=3
# The call engine now stands on the room model, which needs the media library: its tests
# are not built in this media-less build (the media library is not built for this
# sanitizer), and run under AddressSanitizer instead.
# The audio threads on a private sound server; its client library is not instrumented.
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/scripts/stages/tsan_pulse.supp" build-tsan/tests/wasapi/wasapi_test
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/scripts/stages/tsan_pulse.supp" build-tsan/tests/apps/apps_test
# The tray and hot-key thread with its desktop on a test display.
build-tsan/tests/main/tray_test
build-tsan/tests/platform_x11/desktop_shell_test
