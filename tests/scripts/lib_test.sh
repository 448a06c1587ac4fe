#!/usr/bin/env bash
# scripts/lib.sh: a failed build prints the compiler's error and the log's path, a
# configured folder is not configured again, and TERM or INT to a script stops the work it
# runs and ends the script at once. And the two commands' arguments.
#   lib_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# A project with one file that does not compile.
mkdir -p "$tmp/broken"
cat >"$tmp/broken/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(broken LANGUAGES CXX)
add_executable(broken broken.cpp)
CMAKE
printf 'int main() { return no_such_name; }\n' >"$tmp/broken/broken.cpp"
cat >"$tmp/build.sh" <<SCRIPT
cd "$tmp/broken"
vk_name=probe
source "$src/scripts/lib.sh"
vk_configure build -DCMAKE_BUILD_TYPE=Release
vk_build build
SCRIPT
status=0
bash "$tmp/build.sh" >"$tmp/out" 2>&1 || status=$?
grep -q "no_such_name" "$tmp/out" || fail "the compiler's error is not shown"
grep -q "probe: its whole output is in build/log/build.log" "$tmp/out" || fail "the log's path is not shown"
grep -q "probe: configuring build/" "$tmp/out" || fail "the first run does not configure"
((status != 0)) || fail "a failed build ends the script with 0"
bash "$tmp/build.sh" >"$tmp/out2" 2>&1 || true
if grep -q "configuring" "$tmp/out2"; then fail "a configured folder is configured again"; fi
cat "$tmp/out" "$tmp/out2"

# TERM, and INT, to a script in the middle of a long step: the step's command is stopped,
# the script ends with 143 or 130 without waiting for it.
for sig in TERM INT; do
  cat >"$tmp/long.sh" <<SCRIPT
vk_name=probe
source "$src/scripts/lib.sh"
vk_step "sleeping" "$tmp/long.log" "" sleep 1000
SCRIPT
  # In its own session, like a command started from a terminal or a supervisor (which
  # do not ignore INT, as a script's background commands do).
  setsid env --default-signal=INT bash "$tmp/long.sh" >"$tmp/long.out" 2>&1 &
  pid=$!
  sleeper=
  for ((i = 0; i < 600; i++)); do
    sleeper=$(pgrep -s "$pid" -x sleep || true)
    [ -n "$sleeper" ] && break
    sleep 0.1
  done
  [ -n "$sleeper" ] || fail "$sig: the step did not start"
  kill -s "$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  expected=$([ "$sig" = TERM ] && echo 143 || echo 130)
  [ "$status" = "$expected" ] || fail "$sig: the script ended with $status, not $expected"
  for ((i = 0; i < 100; i++)); do pgrep -s "$pid" >/dev/null || break; sleep 0.1; done
  if pgrep -s "$pid" >/dev/null; then fail "$sig: the step's command still runs"; fi
  cat "$tmp/long.out"
done

# Two scripts holding one build folder: the second says it waits, and writes its log only
# once the first has let go.
cat >"$tmp/hold.sh" <<SCRIPT
vk_name=\$1
source "$src/scripts/lib.sh"
vk_hold_build "$tmp/held"
echo "\$1 holds" >>"$tmp/held/log/order"
while [ ! -e "$tmp/go-\$1" ]; do sleep 0.05; done
vk_step "writing" "$tmp/held/log/build.log" "" echo "\$1 wrote"
vk_release_build
SCRIPT
bash "$tmp/hold.sh" first >"$tmp/first.out" 2>&1 &
first=$!
for ((i = 0; i < 600; i++)); do grep -q "first holds" "$tmp/held/log/order" 2>/dev/null && break; sleep 0.05; done
bash "$tmp/hold.sh" second >"$tmp/second.out" 2>&1 &
second=$!
touch "$tmp/go-second"
for ((i = 0; i < 600; i++)); do grep -q "waiting" "$tmp/second.out" && break; sleep 0.05; done
grep -q "second: another run is setting up or building $tmp/held/; waiting for it to finish" "$tmp/second.out" \
  || fail "the second run does not say it waits: $(cat "$tmp/second.out")"
if grep -q "second holds" "$tmp/held/log/order"; then fail "two runs held the build folder at once"; fi
touch "$tmp/go-first"
wait "$first" || fail "the first holder failed"
wait "$second" || fail "the second holder failed"
[ "$(cat "$tmp/held/log/order")" = "$(printf 'first holds\nsecond holds')" ] \
  || fail "holders out of order: $(cat "$tmp/held/log/order")"

# Arguments: help on standard output with 0, an unknown argument or stage named with 2,
# before anything is installed or built.
status=0
bash "$src/scripts/run.sh" --help >"$tmp/help" 2>"$tmp/help.err" || status=$?
[ "$status" = 0 ] && grep -q "^usage: bash scripts/run.sh" "$tmp/help" && [ ! -s "$tmp/help.err" ] \
  || fail "run.sh --help: status $status, $(cat "$tmp/help.err")"
status=0
bash "$src/scripts/run.sh" --hedless >"$tmp/bad" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "unknown argument: --hedless" "$tmp/bad" || fail "run.sh --hedless: status $status"
status=0
VOKARI_STAGES=asan,fuz bash "$src/scripts/test.sh" >"$tmp/bad" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "unknown stage in VOKARI_STAGES: fuz" "$tmp/bad" || fail "VOKARI_STAGES=asan,fuz: status $status"

if ((failures)); then exit 1; fi
echo "all passed"
