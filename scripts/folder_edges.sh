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
# and the media binding have scripts of their own (engine_edges.sh, media_edges.sh).
#
# Inside src/ui the files have ranks of their own (ui_rank below), from the ground up:
#   0  host      the window host (src/ui/host)
#   1  kit       drawing, texts, rules and settings that know no screen
#   2  records   the screens' state records and the application object that keeps them
#   3  screens   each screen and floating window, drawing from its record and the call
#   4  app       the frame: it dispatches to the screens
# A file includes only files of its own rank or below, every file has a rank, and the
# files (a header and its source as one) include one another in no cycle.
#
# The edges that still break these orders are listed in scripts/folder_edges.known; this check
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

# The ranks of src/ui's files, by name without extension (see the top).
declare -A ui_rank=(
  [palette]=1 [glyphs]=1 [text]=1 [widgets]=1 [style]=1 [gallery]=1 [settings]=1 [frame_rules]=1
  [call_snapshot]=1 [call_text]=1 [window_requests]=1 [banners]=1 [annotations]=1 [remote_control]=1
  [control_bar]=1 [home_rules]=1 [uninstall_question]=1
  [client_app]=2 [floating_state]=2 [screen_records]=2
  [home]=3 [settings_screen]=3 [call_screen]=3 [call_bars]=3 [call_overlays]=3 [side_panel]=3 [tiles]=3
  [share_picker]=3 [remote_view]=3 [floating_windows]=3
  [app]=4 [client_window]=4
)
# The rank of a file of src/ui (host files: 0), or empty when it has none.
ui_rank_of() {
  local path=$1
  if [[ $path == src/ui/host/* ]]; then
    urank=0
    return
  fi
  local stem=${path#src/ui/}
  stem=${stem%.*}
  urank=${ui_rank[$stem]:-}
}
declare -A ui_next=()  # file name -> the names it includes (one space-separated string)
for file in $(find src/ui -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) | sort); do
  ui_rank_of "$file"
  [ -z "$urank" ] && edges+=("$file has no rank in src/ui (add it to ui_rank)")
done
while IFS= read -r line; do
  file=${line%%:*}
  target=${line#*:#include \"}
  target=${target%%\"*}
  [[ $target == src/ui/* ]] || continue
  ui_rank_of "$file"
  from_rank=$urank
  ui_rank_of "$target"
  to_rank=$urank
  [ -z "$from_rank" ] || [ -z "$to_rank" ] && continue
  if [ "$to_rank" -gt "$from_rank" ]; then edges+=("$file -> $target"); fi
  from=${file#src/ui/}
  from=${from%.*}
  to=${target#src/ui/}
  to=${to%.*}
  [[ $to == host/* ]] && continue
  [ "$from" = "$to" ] || ui_next[$from]+=" $to"
done < <(grep -H '^#include "src/ui/' src/ui/*.h src/ui/*.cpp src/ui/host/*.h src/ui/host/*.cpp || true)

# The cycles among src/ui's files: a depth-first walk, each cycle named once by the path
# that closes it.
declare -A ui_state=()  # 1 on the walk's path, 2 done
ui_path=()
ui_walk() {
  local node=$1 next i
  ui_state[$node]=1
  ui_path+=("$node")
  for next in ${ui_next[$node]:-}; do
    if [ "${ui_state[$next]:-0}" = 1 ]; then
      local cycle="" found=0
      for i in "${ui_path[@]}"; do
        [ "$i" = "$next" ] && found=1
        [ $found = 1 ] && cycle+="$i -> "
      done
      edges+=("src/ui include cycle: $cycle$next")
    elif [ "${ui_state[$next]:-0}" = 0 ]; then
      ui_walk "$next"
    fi
  done
  unset 'ui_path[${#ui_path[@]}-1]'
  ui_state[$node]=2
}
for node in $(printf '%s\n' "${!ui_next[@]}" | sort); do
  [ "${ui_state[$node]:-0}" = 0 ] && ui_walk "$node"
done

report_edges "include edges between folders that run upwards or sideways, and in src/ui upwards or in a cycle:" \
  scripts/folder_edges.known "a folder must include only folders of a lower rank, src/ui's files only their rank or below, in no cycle"
