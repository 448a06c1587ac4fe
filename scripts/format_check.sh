#!/usr/bin/env bash
# Checks the layout of the C++ lines a change touches against .clang-format. Only lines
# that differ from the base are looked at, so code nobody touched is never reformatted.
#
#   bash scripts/format_check.sh      # prints what would change; exits 1 when anything would
#   git clang-format-14 <base>        # applies it to the working tree
#
# The base is VOKARI_FORMAT_BASE when set, else the commit where this branch left `main`
# (on `main` itself: HEAD, so only uncommitted changes count). Outside a git checkout
# nothing is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=format
source scripts/lib.sh

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  vk_say "not a git checkout: the layout is not checked"
  exit 0
fi
formatter=$(command -v clang-format-14 || command -v clang-format || true)
driver=$(command -v git-clang-format-14 || command -v git-clang-format || true)
if [ -z "$formatter" ] || [ -z "$driver" ]; then
  vk_err "clang-format is missing (bash scripts/setup.sh installs it)"
  exit 2
fi

base=${VOKARI_FORMAT_BASE:-}
if [ -z "$base" ]; then
  base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
fi

out=$("$driver" --binary "$formatter" --extensions h,cpp,cc --diff "$base" 2>&1) || {
  printf '%s\n' "$out" >&2
  vk_err "the layout check could not run"
  exit 2
}
case $out in
  "" | "no modified files to format" | "clang-format did not modify any files")
    vk_say "the changed lines follow .clang-format"
    exit 0
    ;;
esac
printf '%s\n' "$out"
vk_err "changed lines do not follow .clang-format; apply with: git clang-format-14 $base"
exit 1
