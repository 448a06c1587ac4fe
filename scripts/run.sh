#!/usr/bin/env bash
# The program's main job on a fresh Debian 12 machine: installs what is missing, configures,
# builds, and runs a real call on this machine — our signalling server and the test media
# server on loopback with a fresh test authority.
#
# With a display (DISPLAY set): a headless host, Ana, opens a room and prints the link, and
# the program's window (the development client, pointed at these servers) opens with the
# link: type a name and press "Entrar"; Ana admits you, speaks her tone, writes in the chat
# and offers a small file. Closing the window ends the demo; exit 0 when the window's call
# was admitted.
#
# With --headless, or without a display: two headless engines (Ana hosts, Beto is invited),
# printing the invitation link, the knock and admission, what each side hears, a chat line,
# a file sent and checked, the connection figures and the hang-up. Exits 0 when the call
# worked and says which step failed, and why, otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=run
source scripts/lib.sh

usage() {
  cat <<'EOF'
usage: bash scripts/run.sh [--headless] [--share] [--help]

Installs what is missing (Debian packages), configures and builds into build/, then runs a
call on this machine (loopback only, ports chosen at random): with a display, the program's
window joins a room a headless host opened; without one, or with --headless, a call between
two headless engines.

  --headless   the call between two headless engines, without a window
  --share      (headless call) Ana also shares a screen: the screen of DISPLAY, else a
               private Xvfb with colour bars; the call tells the frames Beto received
  --help       this text

Environment: VOKARI_LOG (trace, debug, info, warn, error: the engines' log level),
CMAKE_BUILD_PARALLEL_LEVEL (build jobs, default: every core), VOKARI_BUILD_DIR (default build).
EOF
}

demo_args=()
headless=
share=
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --headless) headless=1 ;;
    --share) headless=1 share=1 ;;
    *)
      vk_err "unknown argument: $arg (see bash scripts/run.sh --help)"
      exit 2
      ;;
  esac
done

# Setup, configure and build hold the build folder: a second run.sh waits for the first
# rather than build beside it into the same logs.
vk_hold_build "$vk_build_dir"
vk_run bash scripts/setup.sh

# A DISPLAY that cannot be opened is no display: say why, and go on as without one.
if [ -n "${DISPLAY:-}" ] && { [ -z "$headless" ] || [ -n "$share" ]; } && command -v xdpyinfo >/dev/null; then
  if ! why=$(xdpyinfo 2>&1 >/dev/null); then
    why=$(printf '%s\n' "$why" | sed -n '/./{s/^xdpyinfo: *//;s/\.$//;p;q}')
    if [ -n "$share" ]; then
      vk_say "DISPLAY=$DISPLAY cannot be opened (${why:-xdpyinfo failed}): Ana shares a private Xvfb instead"
    else
      vk_say "DISPLAY=$DISPLAY cannot be opened (${why:-xdpyinfo failed}): the window cannot open there, so the call runs between two headless engines"
      headless=1
    fi
    unset DISPLAY
  fi
fi

export CCACHE_BASEDIR="$PWD"
demo="$vk_build_dir/testing/call_demo/vokari_call_demo"
first=
[ -x "$demo" ] || first=1
vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release
if [ -n "$first" ]; then
  vk_say "first build of the call and the test media server on $vk_jobs cores (it takes a while; the log is $vk_build_dir/log/build.log)"
else
  vk_say "bringing the build up to date"
fi
if [ -z "$headless" ] && [ -z "${DISPLAY:-}" ]; then
  vk_say "no DISPLAY: the window cannot open here, so the call runs between two headless engines"
  headless=1
fi
if [ -n "$headless" ]; then
  vk_build "$vk_build_dir" vokari_call_demo media_server
  [ -n "$share" ] && demo_args+=(--share)
else
  vk_build "$vk_build_dir" vokari_call_demo media_server vokari_dev
  demo_args=(--host-for-window "$(cd "$vk_build_dir" && pwd)/src/main/vokari_dev")
fi

# The demo keeps the engines' log in a file of its own, names it when the call fails and
# removes it otherwise; on INT or TERM it ends the call and removes everything it wrote.
export VOKARI_MEDIA_SERVER="$(cd "$vk_build_dir" && pwd)/testing/media_server/bin/media_server"
vk_release_build
vk_say "starting the call"
exec "$demo" "${demo_args[@]}"
