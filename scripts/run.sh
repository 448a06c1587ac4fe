#!/usr/bin/env bash
# The program's main job on a fresh Debian 12 machine: installs what is missing, configures,
# builds, and runs a real call without a window — our signalling server and the test media
# server on loopback, two headless engines (Ana hosts, Beto is invited) — printing the
# invitation link, the knock and admission, what each side hears, a chat line, a file sent
# and checked, the connection figures and the hang-up. Exits 0 when the call worked and
# says which step failed otherwise.
#
# The window is not built yet; when it is, this starts it, and `--headless` keeps the call
# without a window for machines without a display.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  ""|--headless) ;;
  *) echo "usage: bash scripts/run.sh [--headless]" >&2; exit 2 ;;
esac

bash scripts/setup.sh >/dev/null

export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "run: building the call (the first build takes a while)..."
cmake --build build --target vokari_call_demo media_server >/dev/null

export VOKARI_MEDIA_SERVER="$PWD/build/testing/media_server/bin/media_server"
# The engines' log lines go to a file; the call itself is told on the terminal.
log=$(mktemp -t vokari-call-XXXXXX.log)
if build/testing/call_demo/vokari_call_demo 2>"$log"; then
  rm -f "$log"
else
  status=$?
  echo "run: the engines' log is in $log" >&2
  exit $status
fi
