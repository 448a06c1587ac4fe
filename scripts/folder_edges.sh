#!/usr/bin/env bash
# The include edges between the folders of the tree: each folder includes only folders of
# a lower rank, in this order from the ground up:
#   0  utils                                 runtime primitives, logging, TLS, the network link
#   1  platform, src/proto, src/mixer, src/ruido
#   2  media, src/shell                      the media library's binding; the installation layout
#   3  rtc_engine, src/picker, src/hwenc, src/apps
#   4  room, src/wasapi
#   5  src/engine, src/update                the call engine; self-update
#   6  src/ui                                the window
#   7  src/main                              the client's start and its wiring
#   8  installer
#   9  testing, tests, bench                 may include anything
# Folders of the same rank do not include one another. The finer orders inside the engine
# and the media binding have scripts of their own (engine_edges.sh, media_edges.sh). The
# edges that still break this order are listed in scripts/folder_edges.known; this check
# fails on any other one (a new upward edge) and names the listed ones that are gone, so
# that the list only shrinks.
#
#   bash scripts/folder_edges.sh [ROOT]    # prints every upward edge; exits 1 on a new one
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
. scripts/edges_lib.sh

declare -A rank=(
  [utils]=0
  [platform]=1 [src/proto]=1 [src/mixer]=1 [src/ruido]=1
  [media]=2 [src/shell]=2
  [rtc_engine]=3 [src/picker]=3 [src/hwenc]=3 [src/apps]=3
  [room]=4 [src/wasapi]=4
  [src/engine]=5 [src/update]=5
  [src/ui]=6
  [src/main]=7
  [installer]=8
  [testing]=9 [tests]=9 [bench]=9
)

# The folder a path belongs to: the first two parts under src/, else the first.
folder_of() {
  local path=$1 first=${1%%/*}
  if [ "$first" = src ]; then
    local rest=${path#src/}
    folder="src/${rest%%/*}"
  else
    folder=$first
  fi
}

# One grep for every include, and only shell built-ins per line: the check runs beside the
# whole test suite and must not pay a process per file.
edges=()
while IFS= read -r line; do
  file=${line%%:*}
  target=${line#*:#include \"}
  target=${target%%\"*}
  [[ $target == */* ]] || continue
  folder_of "$file"
  from=$folder
  folder_of "$target"
  to=$folder
  [ "$to" = "$from" ] && continue
  from_rank=${rank[$from]:-}
  to_rank=${rank[$to]:-}
  # A folder outside the order (the media library's own headers) has no edges.
  [ -z "$from_rank" ] || [ -z "$to_rank" ] && continue
  [ "$from_rank" -eq 9 ] && continue
  if [ "$to_rank" -ge "$from_rank" ]; then edges+=("$file -> $target"); fi
done < <(grep -rH '^#include "' utils platform src media rtc_engine room installer --include='*.h' --include='*.cpp' || true)

report_edges "include edges between folders that run upwards or sideways:" \
  scripts/folder_edges.known "a folder must include only folders of a lower rank"
