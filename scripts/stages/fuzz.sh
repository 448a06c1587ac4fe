#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, runs each one for a
# while from its committed seeds (tests/fuzz/corpus/<target>/), several at once but no
# more than the machine's cores, and fails on any finding (a crash, a failed invariant, a
# sanitizer report, a leak or a timeout). Without VOKARI_FUZZ_MEDIA, the targets that link
# the media binding run as replays from the address sanitizer's build instead (their
# libraries are built there for that stage anyway): the same entry points over the same
# seeds and random changes of them, for as long each, without libFuzzer's coverage.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=fuzz
source scripts/lib.sh

# A short run each in every test run: the committed seeds and what a few seconds of changes
# find; a longer search is a matter of VOKARI_FUZZ_SECONDS.
seconds=${VOKARI_FUZZ_SECONDS:-5}

# libstdc++ 12's std::expected needs clang 16 or later. The targets that decode what the
# media server and peers send link the media binding: VOKARI_FUZZ_MEDIA=ON builds them too
# (with the media library; a much longer build). Only what the targets need is built.
media=${VOKARI_FUZZ_MEDIA:-OFF}
CC=clang-16 CXX=clang++-16 vk_configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOKARI_FUZZ=ON -DVOKARI_WITH_MEDIA="$media" -DVOKARI_FUZZ_MEDIA="$media" -DVOKARI_BENCH=OFF \
  -DVOKARI_SANITIZE=address,undefined
# Only the fuzz targets (and the libraries they link), not the test programs.
vk_build build-fuzz vokari_fuzz

mkdir -p build-fuzz/findings
shopt -s nullglob
targets=()
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] && targets+=("$target")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets were built"
  exit 1
fi

replays=()
if [ "$media" != ON ]; then
  vk_configure_asan
  vk_say "building the replays of the media targets in build-asan/"
  vk_build build-asan vokari_fuzz_replay
  for target in build-asan/tests/fuzz/replay_fuzz_*; do
    [[ -x "$target" && -f "$target" ]] && replays+=("$target")
  done
fi

# One target: new inputs go to build-fuzz/corpus/<name>, the committed seeds are read too.
run_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  seeds="tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [[ -d "$seeds" ]] || seeds=
  if "$target" "$corpus" ${seeds:+"$seeds"} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/findings/$name-" -print_final_stats=1 > "build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$name.log" | awk '{print $2}') runs"
    return 0
  fi
  echo "fuzz: $name FOUND A PROBLEM (build-fuzz/$name.log, inputs in build-fuzz/findings/)"
  tail -n 60 "build-fuzz/$name.log"
  return 1
}

# One replay (see above): its seeds are the committed ones.
replay_one() {
  local target=$1 name
  name=$(basename "$target")
  name=${name#replay_}
  if ASAN_OPTIONS="detect_leaks=1:handle_abort=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$target" -seconds="$seconds" -timeout=10 -artifact="build-fuzz/findings/$name-replay" \
      "tests/fuzz/corpus/$name" > "build-fuzz/$name-replay.log" 2>&1; then
    echo "fuzz: $name (replay) for ${seconds}s: $(grep -oE 'replay: [0-9]+ inputs' "build-fuzz/$name-replay.log" | awk '{print $2}') runs"
    return 0
  fi
  echo "fuzz: $name (replay) FOUND A PROBLEM (build-fuzz/$name-replay.log, the input in build-fuzz/findings/$name-replay)"
  tail -n 60 "build-fuzz/$name-replay.log"
  return 1
}

status=0
running=0
for target in "${targets[@]}" "${replays[@]}"; do
  if ((running >= vk_jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  case $target in
    */replay_*) replay_one "$target" & ;;
    *) run_one "$target" & ;;
  esac
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
