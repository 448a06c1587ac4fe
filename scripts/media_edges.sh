#!/usr/bin/env bash
# The include edges between the areas of the media binding (media/): each area includes
# only the areas below it, in this order from the ground up:
#   core       conventions, frame queue, track handles
#   transform  the frame-transformer chain, the packet trailer, the frame snapshot
#   video, audio
#   peer       peer connections, descriptions, data channels, senders and receivers
#   e2ee       frame and data-packet encryption
#   factory    the factory, the runtime, the local tracks and the native doors
# The sources of every area may also open the native doors (media/factory/native.h): that
# is where the typed handles meet the library's objects. The edges that still run upwards
# are listed in scripts/media_edges.known; this check fails on any other one and names the
# listed ones that are gone so the list can shrink with them.
#
#   bash scripts/media_edges.sh [ROOT]    # prints every upward edge; exits 1 on a new one
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
. scripts/edges_lib.sh

# Each area's rank; an area not listed here is outside the order and has no edges.
declare -A rank=([core]=0 [transform]=1 [video]=2 [audio]=2 [peer]=3 [e2ee]=4 [factory]=5)
# stats is a library of its own, below the binding.
rank[stats]=-1

# One grep for every include, and only shell built-ins per line: the check runs beside the
# whole test suite and must not pay a process per file.
edges=()
while IFS= read -r line; do
  file=${line%%:*}
  target=${line#*:#include \"media/}
  target=${target%%\"*}
  [[ $target =~ ^[a-z0-9_]+/[a-z0-9_]+\.h$ ]] || continue
  from=${file#media/}
  from=${from%%/*}
  [ "$from" = stats ] && continue
  from_rank=${rank[$from]:-}
  [ -z "$from_rank" ] && continue
  to=${target%%/*}
  [ "$to" = "$from" ] && continue
  to_rank=${rank[$to]:-}
  [ -z "$to_rank" ] && continue
  [ "$target" = factory/native.h ] && [ "${file##*.}" = cpp ] && continue
  if [ "$to_rank" -gt "$from_rank" ] || [ "$to_rank" -eq "$from_rank" ]; then
    edges+=("$from -> $to")
  fi
done < <(grep -H '^#include "media/' media/*/*.h media/*/*.cpp || true)

report_edges "upward include edges between the media areas:" \
  scripts/media_edges.known "an area must include only the areas below it"
