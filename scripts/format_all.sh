#!/usr/bin/env bash
# Applies .clang-format to every tracked C++ source and header of the tree (generated
# protocol code left out), in place. Meant to be run once, in a commit of its own; the
# lines a change touches are checked from then on by scripts/format_check.sh.
#
#   bash scripts/format_all.sh && git diff --shortstat
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=format
source scripts/lib.sh

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  vk_err "clang-format is missing (bash scripts/setup.sh installs it)"
  exit 2
fi
git ls-files -z '*.cpp' '*.h' | grep -zv '\.pb\.' | xargs -0 -P2 -n20 "$formatter" -i
vk_say "formatted; see git diff --shortstat"
