#!/usr/bin/env bash
# The program's main job: starts the client. The client program arrives with the call
# engine; until then this says so instead of failing on a missing file.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/src/main/vokari ]; then
  exec build/src/main/vokari "$@"
fi
echo "run: the client program is not built yet (it arrives with the call engine)." >&2
echo "run: 'bash scripts/test.sh' builds and tests what exists." >&2
exit 2
