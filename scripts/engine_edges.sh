#!/usr/bin/env bash
# The include edges between the call engine's feature files (src/engine): a feature
# includes the shared records and links below it, never another feature's header and never
# the engine loop above it. The edges that still run that way are listed in
# scripts/engine_edges.known; this check fails on any other one (a new back edge), and
# names the listed ones that are gone so the list can shrink with them.
#
#   bash scripts/engine_edges.sh [ROOT]    # prints every feature edge; exits 1 on a new one
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# The features, and the loop that dispatches to them.
features=(admission call_statistics connect_signalling file_transfer media_room room_control sharing)
loop=(engine_loop engine_thread)

is_in() {
  local x=$1
  shift
  for y in "$@"; do [ "$x" = "$y" ] && return 0; done
  return 1
}

edges=()
for file in src/engine/*.h src/engine/*.cpp; do
  from=$(basename "$file")
  from=${from%.*}
  is_in "$from" "${features[@]}" || continue
  while IFS= read -r to; do
    [ "$to" = "$from" ] && continue
    if is_in "$to" "${features[@]}" || is_in "$to" "${loop[@]}"; then edges+=("$from -> $to"); fi
  done < <(sed -n 's|^#include "src/engine/\([a-z_]*\)\.h".*|\1|p' "$file")
done

mapfile -t found < <(printf '%s\n' "${edges[@]}" | sort -u)
mapfile -t known < <(grep -v '^#' scripts/engine_edges.known | grep -v '^$' | sort -u)

status=0
echo "include edges between the engine's features (and into its loop):"
for e in "${found[@]}"; do
  if is_in "$e" "${known[@]}"; then
    echo "  $e"
  else
    echo "  $e    NEW: a feature must not include another feature or the loop"
    status=1
  fi
done
for e in "${known[@]}"; do
  is_in "$e" "${found[@]}" || echo "  gone: $e (remove it from scripts/engine_edges.known)"
done
exit $status
