#!/usr/bin/env bash
# TERM (what kill, timeout and supervisors send) to `scripts/run.sh`, and INT to its
# process group (Ctrl-C), in the middle of the call: the call ends, run.sh exits 143 or 130,
# no process it started is left, and nothing it wrote stays in the temporary folder.
#   run_stopped_test.sh SOURCE_DIR BUILD_DIR   (the build folder has the call built)
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

for sig in TERM INT; do
  mkdir "$tmp/$sig"
  out="$tmp/$sig.out"
  # Its own session: every process it starts can be found afterwards. INT is not ignored,
  # as from a terminal.
  TMPDIR="$tmp/$sig" VOKARI_BUILD_DIR="$build" setsid env --default-signal=INT bash "$src/scripts/run.sh" --headless >"$out" 2>&1 &
  pid=$!
  # Mid-call: once Beto is in.
  for ((i = 0; i < 3000; i++)); do
    grep -q "los dos están en la llamada" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "los dos están en la llamada" "$out"; then
    fail "$sig: the call did not get going"
    cat "$out"
    kill -KILL -- "-$pid" 2>/dev/null || true
    continue
  fi
  if [ "$sig" = TERM ]; then kill -s TERM "$pid"; else kill -s INT -- "-$pid"; fi
  status=0
  wait "$pid" || status=$?
  expected=$([ "$sig" = TERM ] && echo 143 || echo 130)
  [ "$status" = "$expected" ] || fail "$sig: run.sh ended with $status, not $expected"
  for ((i = 0; i < 200; i++)); do pgrep -s "$pid" >/dev/null || break; sleep 0.1; done
  if pgrep -s "$pid" >/dev/null; then
    fail "$sig: processes left: $(pgrep -a -s "$pid" | tr '\n' ';')"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  left=$(find "$tmp/$sig" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || fail "$sig: left behind in the temporary folder: $left"
  grep -q "La llamada se interrumpió" "$out" || fail "$sig: the interruption is not told"
  cat "$out"
done

if ((failures)); then exit 1; fi
echo "all passed"
