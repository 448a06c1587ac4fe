# Shared by the scripts (sourced, never run): what each step says, long work with its
# progress on the terminal and its whole output in a log, the end of that log when it
# fails, and INT/TERM passed on to the work that is running.
#
# Every line the scripts print starts with "$vk_name: " (run, test, setup, a stage's name).

vk_name=${vk_name:-vokari}
# The build folder of the ordinary build; the logs of setup, configure and build go to
# its log/ folder.
vk_build_dir=${VOKARI_BUILD_DIR:-build}
vk_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

vk_say() { printf '%s: %s\n' "$vk_name" "$*"; }
vk_err() { printf '%s: %s\n' "$vk_name" "$*" >&2; }

# Shows the lines of standard input that match $1 (an extended regular expression): on a
# terminal as one line that each new one replaces, otherwise as plain lines.
vk_show_progress() {
  local pattern=$1 line cols shown=
  if [ -t 1 ]; then
    cols=$(tput cols 2>/dev/null || echo 80)
    while IFS= read -r line; do
      [[ $line =~ $pattern ]] || continue
      printf '\r\033[K  %s' "${line:0:cols-3}"
      shown=1
    done
    if [ -n "$shown" ]; then printf '\r\033[K'; fi
  else
    while IFS= read -r line; do
      if [[ $line =~ $pattern ]]; then printf '  %s\n' "$line"; fi
    done
  fi
}

# Waits for the child `$1`; an INT or TERM meanwhile is passed on to it (as TERM: a
# background child of a script ignores INT) and, once the child has ended, ends this
# script with 130 or 143. Returns the child's status.
vk_wait_child() {
  local pid=$1 status
  vk_signal=
  trap "vk_signal=INT; kill -TERM $pid 2>/dev/null || true" INT
  trap "vk_signal=TERM; kill -TERM $pid 2>/dev/null || true" TERM
  while :; do
    local before=$vk_signal
    status=0
    wait "$pid" || status=$?
    # `wait` also returns when a signal was trapped; then the child may still be running.
    [ "$vk_signal" != "$before" ] || break
  done
  trap - INT TERM
  case $vk_signal in
    INT) vk_err "interrupted"; exit 130 ;;
    TERM) vk_err "stopped"; exit 143 ;;
  esac
  return "$status"
}

# vk_run COMMAND...: runs the command (another script, say) with INT and TERM passed on to
# it; returns its status.
vk_run() {
  "$@" &
  vk_wait_child "$!"
}

# vk_step WHAT LOG PATTERN COMMAND...: runs the command with its output in LOG, showing
# the lines that match PATTERN (nothing when empty) while it runs. When it fails, prints
# the last lines of LOG and LOG's path, and ends the script with the command's status.
vk_step() {
  local what=$1 log=$2 pattern=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  : >"$log"
  "$@" >>"$log" 2>&1 </dev/null &
  local pid=$! show= status=0
  if [ -n "$pattern" ]; then
    tail --pid="$pid" -s 0.2 -n +1 -f "$log" 2>/dev/null | vk_show_progress "$pattern" &
    show=$!
  fi
  vk_wait_child "$pid" || status=$?
  if [ -n "$show" ]; then wait "$show" 2>/dev/null || true; fi
  if ((status != 0)); then
    vk_err "$what failed (exit status $status); the last lines of its output:"
    tail -n 30 "$log" | sed 's/^/    /' >&2
    vk_err "its whole output is in $log"
    exit "$status"
  fi
}

# vk_hold_build DIR: holds the build folder DIR for this script until vk_release_build (or
# the script's end). While another script holds it, this one says so and waits: two runs
# never build the same folder or write the same logs at once.
vk_hold_build() {
  local dir=$1
  mkdir -p "$dir/log"
  exec {vk_build_lock}>>"$dir/log/.lock"
  if ! flock -n "$vk_build_lock"; then
    vk_say "another run is setting up or building $dir/; waiting for it to finish"
    flock "$vk_build_lock"
  fi
}

vk_release_build() {
  if [ -n "${vk_build_lock:-}" ]; then
    exec {vk_build_lock}>&-
    vk_build_lock=
  fi
}

# vk_configure DIR [-DNAME=VALUE...]: configures DIR with Ninja unless it already is, from
# this source folder, with these values. Ninja itself configures again whenever a CMake
# file changes, so a folder that is configured needs nothing more.
vk_configure() {
  local dir=$1
  shift
  if vk_configured "$dir" "$@"; then return 0; fi
  vk_say "configuring $dir/"
  vk_step "configuring $dir/" "$dir/log/configure.log" "" cmake -S . -B "$dir" -G Ninja "$@"
}

vk_configured() {
  local dir=$1 cache=$1/CMakeCache.txt option name value
  shift
  [ -f "$dir/build.ninja" ] && [ -f "$cache" ] || return 1
  grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$cache" || return 1
  grep -qxF "CMAKE_GENERATOR:INTERNAL=Ninja" "$cache" || return 1
  for option in "$@"; do
    name=${option#-D}
    value=${name#*=}
    name=${name%%=*}
    grep -qE "^${name}:[A-Z]+=" "$cache" || return 1
    [ "$(grep -E "^${name}:[A-Z]+=" "$cache" | head -n 1 | cut -d= -f2-)" = "$value" ] || return 1
  done
}

# vk_build DIR TARGET...: builds the targets (everything when none) with ninja's progress.
vk_build() {
  local dir=$1
  shift
  vk_step "the build in $dir/" "$dir/log/build.log" '^\[[0-9]+/[0-9]+\]' \
    ninja -C "$dir" -j "$vk_jobs" "$@"
}

# The address sanitizer's build folder (build-asan/), configured as its stage and the fuzz
# stage's replays both use it.
vk_configure_asan() {
  vk_configure build-asan -DCMAKE_BUILD_TYPE=Release -DVOKARI_SANITIZE=address,undefined -DVOKARI_SANITIZE_TESTS=OFF \
    -DVOKARI_BENCH=OFF
}
