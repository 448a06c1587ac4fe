# What the layering checks (engine_edges.sh, media_edges.sh, folder_edges.sh) share;
# sourced, not run.

# Whether the first argument is among the others.
is_in() {
  local x=$1
  shift
  for y in "$@"; do [ "$x" = "$y" ] && return 0; done
  return 1
}

# report_edges HEADING KNOWN RULE: prints the edges of the array `edges` under HEADING,
# marking each one not listed in the file KNOWN as NEW with RULE, and names the listed
# ones that are gone so that the list can shrink with them. Exits 1 on a new edge.
report_edges() {
  local heading=$1 known_file=$2 rule=$3 e status=0
  local -a found known
  mapfile -t found < <(printf '%s\n' "${edges[@]}" | grep -v '^$' | sort -u)
  mapfile -t known < <(grep -v '^#' "$known_file" | grep -v '^$' | sort -u)
  echo "$heading"
  for e in "${found[@]}"; do
    if is_in "$e" "${known[@]}"; then
      echo "  $e"
    else
      echo "  $e    NEW: $rule"
      status=1
    fi
  done
  for e in "${known[@]}"; do
    is_in "$e" "${found[@]}" || echo "  gone: $e (remove it from $known_file)"
  done
  exit $status
}
