#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, configures,
# builds, and runs the CTest tests with the extra stages (fuzzing, sanitizer builds,
# benchmarks) beside them.
#
#   bash scripts/test.sh [CTEST ARGUMENTS...]
#
# The arguments go to ctest (`-L proto`, `-R call_demo`, `-LE slow`, ...). VOKARI_STAGES
# chooses the extra stages of scripts/stages/: "all", "none", or a comma-separated list of
# their names (asan,bench,fuzz,tsan). By default a run without arguments runs them all and a
# filtered run (with arguments) none.
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=test
source scripts/lib.sh

case ${1:-} in
  -h | --help)
    sed -n '2,11s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
esac

shopt -s nullglob
known=()
for stage in scripts/stages/*.sh; do known+=("$(basename "$stage" .sh)"); done
if [ -n "${VOKARI_STAGES+set}" ]; then
  wanted=$VOKARI_STAGES
elif (($#)); then
  wanted=none
else
  wanted=all
fi
stages=()
case $wanted in
  all) stages=("${known[@]}") ;;
  none | "") ;;
  *)
    IFS=, read -ra stages <<<"$wanted"
    for s in "${stages[@]}"; do
      if [ ! -f "scripts/stages/$s.sh" ]; then
        vk_err "unknown stage in VOKARI_STAGES: $s (known: all, none, ${known[*]})"
        exit 2
      fi
    done
    ;;
esac

vk_say "step 1: the Debian packages"
vk_run bash scripts/setup.sh

vk_say "step 2: the layout of the changed lines (.clang-format)"
vk_run bash scripts/format_check.sh

export CMAKE_BUILD_PARALLEL_LEVEL=$vk_jobs
# Compiler-cache keys relative to this checkout, so another clone of the same tree on this
# machine (CI's) reuses the objects a developer build left behind.
export CCACHE_BASEDIR="$PWD"

first=
[ -f "$vk_build_dir/build.ninja" ] || first=" (the first build takes a while)"
vk_say "step 3: configuring and building $vk_build_dir/ on $vk_jobs cores$first"
configure_options=(-DCMAKE_BUILD_TYPE=Release)
for s in "${stages[@]}"; do
  if [ "$s" = bench ]; then configure_options+=(-DVOKARI_BENCH=ON); fi
done
vk_configure "$vk_build_dir" "${configure_options[@]}"
vk_build "$vk_build_dir"

# The extra stages, each in its own build folder (fuzz targets under clang, the runtime
# primitives under ThreadSanitizer, the media binding under AddressSanitizer, ...), run one
# after another beside the tests, which leave much of the machine idle while they wait on
# calls, windows and sound; their output goes to a log, and what each did is told at the end.
# They run in a session of their own: where the kernel shares the processor between sessions
# (its automatic task groups), the stages' few threads get half of it while both are busy,
# not a share per thread beside the many threads of the calls under test.
# The bench stage builds in build/ too: what it configures there is set above, before the
# tests start from that folder, so its own configuring changes nothing under them.
stage_log="$vk_build_dir/log/stages.log"
stages_pid=
if ((${#stages[@]})); then
  vk_say "step 4: the extra stages beside the tests: ${stages[*]} (their output: $stage_log)"
  setsid bash -c '
    for s in "$@"; do
      started=$SECONDS
      echo "== stage $s"
      status=0
      bash "scripts/stages/$s.sh" || status=$?
      if ((status != 0)); then
        echo "== stage $s FAILED (exit status $status) after $((SECONDS - started)) s"
        exit "$status"
      fi
      echo "== stage $s passed in $((SECONDS - started)) s"
    done' stages "${stages[@]}" >"$stage_log" 2>&1 </dev/null &
  stages_pid=$!
else
  vk_say "step 4: no extra stages (VOKARI_STAGES=$wanted)"
fi

# INT or TERM: the stage that is running is stopped too (it passes TERM on to its work).
stop_stages() {
  if [ -n "$stages_pid" ]; then kill -TERM $(pgrep -P "$stages_pid") 2>/dev/null || true; fi
}
trap 'stop_stages; exit 130' INT
trap 'stop_stages; exit 143' TERM

# The asan stage runs its programs' tests whole under the sanitizers (tests/asan_programs.txt);
# with it, they are not run a second time here.
ctest_args=()
for s in "${stages[@]}"; do
  if [ "$s" = asan ]; then ctest_args+=(-LE '^asan_stage$'); fi
done
vk_say "step 5: the tests (ctest ${ctest_args[*]} $*)"
tests_status=0
ctest --test-dir "$vk_build_dir" --output-on-failure -j"$vk_jobs" "${ctest_args[@]}" "$@" || tests_status=$?

stages_status=0
if [ -n "$stages_pid" ]; then
  if kill -0 "$stages_pid" 2>/dev/null; then vk_say "the tests are done; waiting for the extra stages"; fi
  wait "$stages_pid" || stages_status=$?
  grep '^== stage' "$stage_log" | sed "s/^== /$vk_name: /"
  if ((stages_status != 0)); then
    vk_err "an extra stage failed; the last lines of its output:"
    tail -n 80 "$stage_log" | sed 's/^/    /' >&2
    vk_err "the whole output of the stages is in $stage_log"
  fi
fi
if ((tests_status != 0)); then
  vk_err "the tests failed (ctest's exit status $tests_status)"
  exit "$tests_status"
fi
exit "$stages_status"
