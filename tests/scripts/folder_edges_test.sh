#!/usr/bin/env bash
# The layering check catches what it is there for: on a copy of src/ui, a screen that
# includes the frame (upwards), the window host that includes the kit (upwards), two
# screens that include each other (a cycle) and a file without a rank each fail it and
# are named; the copy as it stands passes.
#
#   bash tests/scripts/folder_edges_test.sh ROOT
set -euo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src" "$work/utils" "$work/platform" "$work/media" "$work/rtc_engine" "$work/room" "$work/installer"
cp "$root/scripts/folder_edges.sh" "$root/scripts/edges_lib.sh" "$root/scripts/folder_edges.known" "$work/scripts/"
cp -r "$root/src/ui" "$work/src/ui"

fail() {
  echo "FAIL: $*"
  exit 1
}
check() {  # check NAME EXPECTED-LINE...: the check fails and prints each expected line
  local name=$1 out status=0
  shift
  out=$(bash "$work/scripts/folder_edges.sh" "$work" 2>&1) || status=$?
  [ $status -eq 1 ] || fail "$name: exit $status, wanted 1"$'\n'"$out"
  for line in "$@"; do
    grep -qF -- "$line" <<<"$out" || fail "$name: no line \"$line\" in"$'\n'"$out"
  done
}

bash "$work/scripts/folder_edges.sh" "$work" >/dev/null || fail "the copy as it stands does not pass"

cp "$work/src/ui/tiles.cpp" "$work/tiles.keep"
echo '#include "src/ui/app.h"' >>"$work/src/ui/tiles.cpp"
check upward "src/ui/tiles.cpp -> src/ui/app.h    NEW"
cp "$work/tiles.keep" "$work/src/ui/tiles.cpp"

cp "$work/src/ui/side_panel.cpp" "$work/side_panel.keep"
echo '#include "src/ui/call_screen.h"' >>"$work/src/ui/side_panel.cpp"
check cycle "src/ui include cycle: call_screen -> side_panel -> call_screen"
cp "$work/side_panel.keep" "$work/src/ui/side_panel.cpp"

cp "$work/src/ui/host/fonts.cpp" "$work/fonts.keep"
echo '#include "src/ui/widgets.h"' >>"$work/src/ui/host/fonts.cpp"
check "host upward" "src/ui/host/fonts.cpp -> src/ui/widgets.h    NEW"
cp "$work/fonts.keep" "$work/src/ui/host/fonts.cpp"

touch "$work/src/ui/loose.h"
check unranked "src/ui/loose.h has no rank in src/ui"
rm "$work/src/ui/loose.h"

bash "$work/scripts/folder_edges.sh" "$work" >/dev/null || fail "the restored copy does not pass"
echo "ok"
