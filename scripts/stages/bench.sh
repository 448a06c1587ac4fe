#!/usr/bin/env bash
# The benchmarks (bench/), built in the ordinary build folder and each run once: every case
# for exactly one iteration (VOKARI_BENCH_SMOKE, see bench/smoke.h), so a benchmark that stops
# working (a crash, a case that reports an error) fails the run, while what they measure,
# which needs a quiet machine and which no test reads, is not measured here. They are not
# part of the default build (a filtered test run does not wait for them); this stage keeps
# them compiling and running in every full run of scripts/test.sh, CI's included.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=bench
source scripts/lib.sh
# As in scripts/test.sh: the compiler cache's keys relative to this checkout.
export CCACHE_BASEDIR="$PWD"

vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release -DVOKARI_BENCH=ON
vk_say "building the benchmarks in $vk_build_dir/"
vk_build "$vk_build_dir" vokari_bench media_server media_server_tests

mapfile -t programs < <(grep -v '^$' "$vk_build_dir/bench/benchmarks.txt")
if ((${#programs[@]} == 0)); then
  vk_err "no benchmark programs were built"
  exit 1
fi
vk_say "running ${#programs[@]} benchmark programs and the media server's Go benchmarks once each"
logs="$vk_build_dir/log/bench"
rm -rf "$logs"
mkdir -p "$logs"
# INT or TERM stops the programs still running.
trap 'kill $(jobs -pr) 2>/dev/null; exit 130' INT
trap 'kill $(jobs -pr) 2>/dev/null; exit 143' TERM
# Every case of a smoke run runs one iteration (a batch, for a case that runs in batches),
# which its name shows ("/iterations:1"); a case without it states its length past
# bench/smoke.h, so that neither the smoke run nor VOKARI_BENCH_ITERATIONS reaches it:
# names them.
not_run_once() {
  awk '/"name": / { if ($2 !~ /\/iterations:1[\/"]/) { print "not run once (its length is set past bench/smoke.h): " $2; found = 1 } }
       END { exit !found }' "$1"
}
started=$SECONDS
# The test media server's Go benchmarks, once each, from its race-detector test program,
# beside the others.
build_abs=$(cd "$vk_build_dir" && pwd)
( began=$SECONDS
  if (cd testing/media_server &&
    MEDIA_SERVER_BIN="$build_abs/testing/media_server/bin/media_server" \
      "$build_abs/testing/media_server/bin/media_server.test" -test.run '^$' -test.bench . -test.benchtime 1x \
      -test.timeout 600s) >"$logs/media_server.go_bench.log" 2>&1 &&
    grep -q '^Benchmark' "$logs/media_server.go_bench.log"; then touch "$logs/media_server.go_bench.ok"; fi
  echo $((SECONDS - began)) >"$logs/media_server.go_bench.s" ) &
for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  while [ "$(jobs -rp | wc -l)" -ge "$vk_jobs" ]; do wait -n || true; done
  ( began=$SECONDS
    if VOKARI_BENCH_SMOKE=1 "$exe" --benchmark_min_time=0.001 --benchmark_out="$logs/$name.json" \
      --benchmark_out_format=json >"$logs/$name.log" 2>&1 &&
      ! grep -q '"error_occurred": true' "$logs/$name.json" &&
      ! not_run_once "$logs/$name.json" >>"$logs/$name.log"; then touch "$logs/$name.ok"; fi
    echo $((SECONDS - began)) >"$logs/$name.s" ) &
done
wait
status=0
for exe in "${programs[@]}" media_server.go_bench; do
  name=$(basename "$exe")
  if [ -e "$logs/$name.ok" ]; then
    echo "bench: $name ran ($(cat "$logs/$name.s") s)"
  else
    echo "bench: $name FAILED after $(cat "$logs/$name.s") s (its output: $logs/$name.log)" >&2
    tail -n 40 "$logs/$name.log" >&2
    status=1
  fi
done
vk_say "the benchmarks ran in $((SECONDS - started)) s"
exit $status
