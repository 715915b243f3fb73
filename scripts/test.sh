#!/usr/bin/env bash
# Sets up, builds and runs every test; the output ends with CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
cd "$here/build"
# Most tests mostly wait (on timers, windows, chromium), so twice as many run as there are cores.
ctest --output-on-failure -j"$(($(nproc) * 2))" --timeout 900 </dev/null
