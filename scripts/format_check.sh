#!/usr/bin/env bash
# Checks the layout of the C++ lines a change touches against .clang-format. Only lines
# that differ from the base are looked at, so code nobody touched is never reformatted.
#
#   bash scripts/format_check.sh      # prints what would change; exits 1 when anything would
#   git clang-format-14 <base>        # applies it to the working tree
#
# The base is VOKARI_FORMAT_BASE when set, else the commit where this branch left `main`
# (or `origin/main`). On `main` itself, or with no `main` to compare with, it is the commit
# before HEAD, so the last commit (a merge: all it brought) and uncommitted changes are
# checked; a clone without that commit checks every file. Outside a git checkout nothing is
# checked. Files moved whole are not checked (see below).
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
  base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null || true)
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    # git's empty tree: every line of every file counts as changed.
    base=$(git rev-parse -q --verify 'HEAD~1^{commit}' || git hash-object -t tree /dev/null)
  fi
fi
vk_say "checking the lines changed since $(git rev-parse --short "$base")"

# A file moved whole counts as all new lines to the formatter, which would reformat it as a
# whole and hide the move: moved files (git's rename detection) are left out.
mapfile -t moved < <(git diff -M --diff-filter=R --name-only "$base" -- '*.h' '*.cpp' '*.cc')
mapfile -t changed < <(git diff --diff-filter=d --name-only "$base" -- '*.h' '*.cpp' '*.cc' | sort -u)
files=()
for f in "${changed[@]}"; do
  keep=1
  for m in "${moved[@]}"; do [ "$f" = "$m" ] && keep=0; done
  [ $keep = 1 ] && files+=("$f")
done
if [ ${#files[@]} -eq 0 ]; then
  vk_say "the changed lines follow .clang-format"
  exit 0
fi
out=$("$driver" --binary "$formatter" --extensions h,cpp,cc --diff "$base" -- "${files[@]}" 2>&1) || {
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
