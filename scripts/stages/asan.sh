#!/usr/bin/env bash
# The project's test executables that matter most for memory safety (the media binding, the
# statistics model, the room model, local media, and the hostile-client probes of the test
# signalling server) under AddressSanitizer with leak checks and UndefinedBehaviorSanitizer, in
# their own build folder. Fails on any finding. Only the executables listed in
# tests/asan_programs.txt are built; a full run of scripts/test.sh takes their tests from
# here, not from its ordinary CTest run. The project's code outside tests/ is instrumented;
# the tests' own code is compiled as in the ordinary build (VOKARI_SANITIZE_TESTS=OFF), so
# the compiler cache hands its objects over from there.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=asan
source scripts/lib.sh

# The programs, from the list CMake also reads (to label their tests).
mapfile -t targets < <(grep -vE '^[[:space:]]*(#|$)' tests/asan_programs.txt)

vk_configure_asan
vk_say "building ${#targets[@]} test programs in build-asan/"
vk_build build-asan "${targets[@]}"
# Some of them join rooms on the test media server (Go, not instrumented): the one of the
# ordinary build.
vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release
vk_build "$vk_build_dir" media_server
export VOKARI_MEDIA_SERVER="$(cd "$vk_build_dir" && pwd)/testing/media_server/bin/media_server"

# No fill of new blocks (max_malloc_fill_size=0): the sanitizer's own checks do not need it,
# and filling every audio frame's buffer, on pages the quarantine keeps fresh, took a third
# of the call tests' processor time. A quarter of the default quarantine (64 MB of freed
# blocks held back before reuse, a few seconds of a call's frames) still catches a use
# after free within that time, and took a fifth off the call tests' processor time (and 40 %
# off their memory).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:max_malloc_fill_size=0:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The programs run side by side (they take free ports and displays of their own, as under
# CTest), each into its own log; the log of a failing one is printed whole.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# INT or TERM stops the programs still running.
trap 'kill $(jobs -pr) 2>/dev/null; exit 130' INT
trap 'kill $(jobs -pr) 2>/dev/null; exit 143' TERM
jobs=$vk_jobs
# A program that hangs ends at this limit (seconds) and fails the stage with its log; the
# longest takes about five minutes on two busy cores.
limit=${VOKARI_ASAN_LIMIT:-1800}
for t in "${targets[@]}"; do
  exe=$(find build-asan -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "asan: $t was not built" >&2
    exit 1
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( started=$SECONDS
    if timeout --kill-after=30 "$limit" "$exe" --gtest_brief=1 >"$logs/$t.log" 2>&1; then touch "$logs/$t.ok"; fi
    echo $((SECONDS - started)) >"$logs/$t.s" ) &
done
wait
status=0
for t in "${targets[@]}"; do
  if [ -e "$logs/$t.ok" ]; then
    echo "== asan: $t passed ($(cat "$logs/$t.s") s)"
  else
    echo "== asan: $t FAILED after $(cat "$logs/$t.s") s (at most $limit s)" >&2
    cat "$logs/$t.log" >&2
    status=1
  fi
done
exit $status
