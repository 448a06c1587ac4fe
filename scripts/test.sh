#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, configures,
# builds, runs the extra stages (fuzzing, sanitizer builds) and then the CTest tests.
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
vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release
vk_build "$vk_build_dir"

# Extra stages, each in its own build folder (fuzz targets under clang, the runtime
# primitives under ThreadSanitizer, the media binding under AddressSanitizer, ...).
if ((${#stages[@]})); then
  vk_say "step 4: the extra stages: ${stages[*]}"
  for s in "${stages[@]}"; do
    vk_say "== stage $s"
    started=$SECONDS
    vk_run bash "scripts/stages/$s.sh"
    vk_say "== stage $s passed in $((SECONDS - started)) s"
  done
else
  vk_say "step 4: no extra stages (VOKARI_STAGES=$wanted)"
fi

# The asan stage has run its programs' tests whole under the sanitizers
# (tests/asan_programs.txt): they are not run a second time here.
ctest_args=()
for s in "${stages[@]}"; do
  if [ "$s" = asan ]; then ctest_args+=(-LE '^asan_stage$'); fi
done
vk_say "step 5: the tests (ctest ${ctest_args[*]} $*)"
exec ctest --test-dir "$vk_build_dir" --output-on-failure -j"$vk_jobs" "${ctest_args[@]}" "$@"
