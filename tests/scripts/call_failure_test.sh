#!/usr/bin/env bash
# A call that cannot reach its signalling server (the network cut: a namespace of its own
# without the loopback interface up) says on the terminal which step failed, what the
# engine shows, the engine's logged reason and where the whole log is; the log is kept,
# everything else it wrote is removed.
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

if ((failures)); then exit 1; fi
echo "all passed"
