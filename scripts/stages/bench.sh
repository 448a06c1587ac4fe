#!/usr/bin/env bash
# The benchmarks (bench/), built in the ordinary build folder, not run: what they measure
# needs a quiet machine, and no test reads it. They are not part of the default build (a
# filtered test run does not wait for them); this stage keeps them compiling in every full
# run of scripts/test.sh, CI's included.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=bench
source scripts/lib.sh
# As in scripts/test.sh: the compiler cache's keys relative to this checkout.
export CCACHE_BASEDIR="$PWD"

vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release -DVOKARI_BENCH=ON
vk_say "building the benchmarks in $vk_build_dir/"
vk_build "$vk_build_dir" vokari_bench
