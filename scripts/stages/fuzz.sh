#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, runs each one for a
# while, and fails on any finding (a crash, a sanitizer report, a leak or a timeout).
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=fuzz
source scripts/lib.sh

seconds=${VOKARI_FUZZ_SECONDS:-20}

# libstdc++ 12's std::expected needs clang 16 or later.
CC=clang-16 CXX=clang++-16 vk_configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOKARI_FUZZ=ON -DVOKARI_WITH_MEDIA=OFF -DVOKARI_BENCH=OFF -DVOKARI_SANITIZE=address,undefined
# Only the fuzz targets (and the libraries they link), not the test programs.
vk_build build-fuzz vokari_fuzz

mkdir -p build-fuzz/findings
shopt -s nullglob
targets=(build-fuzz/tests/fuzz/fuzz_*)
status=0
for target in "${targets[@]}"; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/findings/$name-" -print_final_stats=1 > "build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FOUND A PROBLEM (build-fuzz/$name.log, inputs in build-fuzz/findings/)"
    tail -n 60 "build-fuzz/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units" "build-fuzz/$name.log" || true
  fi
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets were built"
  exit 1
fi
exit $status
