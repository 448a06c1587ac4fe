#!/usr/bin/env bash
# A call that cannot reach its signalling server (the network cut: a namespace of its own
# without the loopback interface up) says on the terminal which step failed, what the
# engine shows, the engine's logged reason and where the whole log is; the log is kept,
# everything else it wrote is removed. So do a media server that cannot listen and a
# window that ends before anyone joined.
#   call_failure_test.sh CALL_DEMO MEDIA_SERVER
set -euo pipefail
demo=$1
export VOKARI_MEDIA_SERVER=$2
if ! unshare -rn true 2>/dev/null; then
  echo "no network namespaces here"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tmp"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

status=0
TMPDIR="$tmp/tmp" unshare -rn "$demo" >"$tmp/out" 2>"$tmp/err" || status=$?
cat "$tmp/out" "$tmp/err"
[ "$status" = 1 ] || fail "the demo ended with $status, not 1"
grep -q "La llamada falló en el paso: Ana abre la sala" "$tmp/err" || fail "the failed step is not named"
grep -q "Ana: la llamada falló; fallo: No se pudo conectar al servidor" "$tmp/err" || fail "the engine's failure is not shown"
grep -q "\[senal\] \[warning\] conexión con el servidor de señalización: no se pudo conectar" "$tmp/err" \
  || fail "the engine's logged reason is not shown"
log=$(sed -n 's/^El registro de los motores está en //p' "$tmp/err")
[ -n "$log" ] && [ -f "$log" ] || fail "the log's path is not named, or the log is gone"
left=$(find "$tmp/tmp" -mindepth 1 -maxdepth 1 ! -path "$log")
[ -z "$left" ] || fail "left behind besides the log: $left"

# A media server that cannot listen, and a window that ends before anyone joins (its
# display could not be opened): each is named in one line with its own words, the log is
# kept and named, and nothing else stays.
cat >"$tmp/server" <<'STANDIN'
#!/bin/sh
echo "2026/01/01 00:00:00 listen tcp 127.0.0.1:0: bind: address already in use" >&2
exit 1
STANDIN
cat >"$tmp/window" <<'STANDIN'
#!/bin/sh
echo "[2026-01-01 00:00:00.000] [fault] [critical] GLFW: X11: Failed to open display :99" >&2
exit 1
STANDIN
chmod +x "$tmp/server" "$tmp/window"
run_case() {  # NAME EXPECTED-LINE WORDS-SHOWN DEMO-ARGUMENTS...
  local name=$1 expected=$2 words=$3
  shift 3
  rm -rf "$tmp/tmp" && mkdir "$tmp/tmp"
  local status=0
  TMPDIR="$tmp/tmp" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  cat "$tmp/out" "$tmp/err"
  [ "$status" = 1 ] || fail "$name: the demo ended with $status, not 1"
  grep -qF "$expected" "$tmp/err" || fail "$name: not told: $expected"
  grep -qF "$words" "$tmp/err" || fail "$name: its own words are not shown: $words"
  if grep -qE "Failure|\(VOKARI_MEDIA_SERVER\)" "$tmp/out" "$tmp/err"; then fail "$name: a test framework's words"; fi
  local log
  log=$(sed -n 's/^El registro de los motores está en //p' "$tmp/err")
  [ -n "$log" ] && [ -f "$log" ] || fail "$name: the log's path is not named, or the log is gone"
  left=$(find "$tmp/tmp" -mindepth 1 -maxdepth 1 ! -path "$log")
  [ -z "$left" ] || fail "$name: left behind besides the log: $left"
}
VOKARI_MEDIA_SERVER="$tmp/server" run_case "media server" \
  "La llamada falló en el paso: the test media server did not start: 2026/01/01 00:00:00 listen tcp 127.0.0.1:0: bind: address already in use" \
  "address already in use" "$demo"
run_case "window" \
  "La llamada falló en el paso: entrar desde la ventana. Nadie entró a la llamada desde la ventana: la ventana terminó con el estado 1" \
  "GLFW: X11: Failed to open display :99" "$demo" --host-for-window "$tmp/window"

if ((failures)); then exit 1; fi
echo "all passed"
