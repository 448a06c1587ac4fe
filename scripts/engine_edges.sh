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
. scripts/edges_lib.sh

# The features, the loop that dispatches to them, and the files that are part of a feature
# under another name.
features=(admission call_statistics file_transfer media_room room_control sharing)
loop=(engine_loop engine_thread notice_router feature_entries)
declare -A feature_of=([received_files]=file_transfer)

# One grep for every include, and only shell built-ins per line: the check runs beside the
# whole test suite and must not pay a process per file.
edges=()
while IFS= read -r line; do
  from=${line%%:*}
  from=${from##*/}
  from=${from%.*}
  from=${feature_of[$from]:-$from}
  is_in "$from" "${loop[@]}" && continue
  to=${line#*:#include \"src/engine/}
  to=${to%%.h\"*}
  [[ $to =~ ^[a-z_]+$ ]] || continue
  [ "$to" = "$from" ] && continue
  if is_in "$to" "${features[@]}" || is_in "$to" "${loop[@]}"; then edges+=("$from -> $to"); fi
done < <(grep -H '^#include "src/engine/' src/engine/*.h src/engine/*.cpp || true)

report_edges "include edges into the engine's features and its loop, from below or beside:" \
  scripts/engine_edges.known "a feature or link must not include a feature or the loop"
