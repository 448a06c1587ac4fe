#!/usr/bin/env bash
# The program's main job on a fresh Debian 12 machine: installs what is missing, configures,
# builds, and runs a real call without a window — our signalling server and the test media
# server on loopback, two headless engines (Ana hosts, Beto is invited) — printing the
# invitation link, the knock and admission, what each side hears, a chat line, a file sent
# and checked, the connection figures and the hang-up (with --share, Ana's screen as Beto
# receives it).
# Exits 0 when the call worked and says which step failed, and why, otherwise.
#
# The window is not built yet; when it is, this starts it, and `--headless` keeps the call
# without a window for machines without a display.
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=run
source scripts/lib.sh

usage() {
  cat <<'EOF'
usage: bash scripts/run.sh [--headless] [--share] [--help]

Installs what is missing (Debian packages), configures and builds into build/, then runs a
call between two headless engines on this machine: loopback only, ports chosen at random.

  --headless   the call without a window (the only kind there is so far)
  --share      Ana also shares a screen: the screen of DISPLAY, else a private Xvfb with
               colour bars; the call tells the frames Beto received and their size
  --help       this text

Environment: VOKARI_LOG (trace, debug, info, warn, error: the engines' log level),
CMAKE_BUILD_PARALLEL_LEVEL (build jobs, default: every core), VOKARI_BUILD_DIR (default build).
EOF
}

share=no
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --headless) ;;
    --share) share=yes ;;
    *)
      vk_err "unknown argument: $arg (see bash scripts/run.sh --help)"
      exit 2
      ;;
  esac
done

vk_run bash scripts/setup.sh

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
vk_build "$vk_build_dir" vokari_call_demo media_server

# The demo keeps the engines' log in a file of its own, names it when the call fails and
# removes it otherwise; on INT or TERM it ends the call and removes everything it wrote.
export VOKARI_MEDIA_SERVER="$(cd "$vk_build_dir" && pwd)/testing/media_server/bin/media_server"
demo_args=()
[ "$share" = yes ] && demo_args+=(--share)
vk_say "starting the call"
exec "$demo" "${demo_args[@]}"
