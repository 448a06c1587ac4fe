#!/usr/bin/env bash
# The include edges of the call engine (src/engine). Three layers, from the ground up:
#   ground    the engine record and the links every feature uses (sealing and sending peer
#             messages, the media room's session, the people, the microphone, remote
#             control, the retry timers, the signalling link, ...): they include no feature
#   features  admission, the media room, room control, sharing, file transfer, statistics:
#             each includes the ground only, never another feature and never the loop
#   loop      the main loop, the engine thread, the notice router and the features' entries
#             (feature_entries.h: a feature's record and its links on the engine), which
#             include them all
# A feature that wants another to act tells it with a notice (engine_notice.h); the router
# hands the notice on. The edges that still break the rule are listed in
# scripts/engine_edges.known; this check fails on any other one (a new back edge), and
# names the listed ones that are gone so the list can shrink with them.
#
#   bash scripts/engine_edges.sh [ROOT]    # prints every such edge; exits 1 on a new one
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# The features, the loop that dispatches to them, and the files that are part of a feature
# under another name.
features=(admission call_statistics file_transfer media_room room_control sharing)
loop=(engine_loop engine_thread notice_router feature_entries)
feature_of() {
  case $1 in
    received_files) echo file_transfer ;;
    *) echo "$1" ;;
  esac
}

is_in() {
  local x=$1
  shift
  for y in "$@"; do [ "$x" = "$y" ] && return 0; done
  return 1
}

edges=()
for file in src/engine/*.h src/engine/*.cpp; do
  from=$(basename "$file")
  from=$(feature_of "${from%.*}")
  is_in "$from" "${loop[@]}" && continue
  while IFS= read -r to; do
    [ "$to" = "$from" ] && continue
    if is_in "$to" "${features[@]}" || is_in "$to" "${loop[@]}"; then edges+=("$from -> $to"); fi
  done < <(sed -n 's|^#include "src/engine/\([a-z_]*\)\.h".*|\1|p' "$file")
done

mapfile -t found < <(printf '%s\n' "${edges[@]}" | grep -v '^$' | sort -u)
mapfile -t known < <(grep -v '^#' scripts/engine_edges.known | grep -v '^$' | sort -u)

status=0
echo "include edges into the engine's features and its loop, from below or beside:"
for e in "${found[@]}"; do
  if is_in "$e" "${known[@]}"; then
    echo "  $e"
  else
    echo "  $e    NEW: a feature or link must not include a feature or the loop"
    status=1
  fi
done
for e in "${known[@]}"; do
  is_in "$e" "${found[@]}" || echo "  gone: $e (remove it from scripts/engine_edges.known)"
done
exit $status
