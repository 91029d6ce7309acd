#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (unit, integration, real windows under a virtual
# display), the stand-in server's tests, and the web UI's unit and browser tests.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"

cd "$here/build"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --output-on-failure -j "${CTEST_JOBS:-4}" "$@"
