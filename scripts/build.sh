#!/usr/bin/env bash
# Builds the web UI and the program into build/. Run scripts/setup.sh first (the other scripts do).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"

(cd "$here/ui" && npm run build --silent)
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j "$jobs"
