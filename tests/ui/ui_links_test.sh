#!/usr/bin/env bash
# The window draws from the engine's records and view: linked alone, its libraries bring
# neither the media library, XTest nor PulseAudio. Reads the link line of a program that
# links only vokari_ui (static libraries show there by name) and the shared libraries the
# linked program needs.
#   ui_links_test.sh NINJA BUILD_DIR PROBE_TARGET PROBE_FILE
set -euo pipefail
ninja=$1 build=$2 target=$3 probe=$4
forbidden='tg_owt|libtgowt|libXtst|-lXtst|libpulse|-lpulse|vokari_call\.a|vokari_wasapi|vokari_platform_x11_input'

link=$("$ninja" -C "$build" -t commands "$target" | tail -n 1)
case $link in
  *"$target"*) ;;
  *) echo "no link line for $target in: $link" >&2; exit 1 ;;
esac
found=$(tr ' ' '\n' <<<"$link" | grep -E "$forbidden" | sort -u || true)
if [ -n "$found" ]; then
  echo "the window's link line brings:" >&2
  echo "$found" >&2
  exit 1
fi

needed=$(ldd "$probe" | grep -E 'libXtst|libpulse|tg_owt' || true)
if [ -n "$needed" ]; then
  echo "the window's program needs:" >&2
  echo "$needed" >&2
  exit 1
fi
echo "link line and shared libraries hold none of the media library, XTest or PulseAudio"
