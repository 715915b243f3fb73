#!/usr/bin/env bash
# Sets up, builds and runs every test; the output ends with CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A warning in our code stops the build. A fresh tree keeps line tables only (the same machine code,
# built in less time); a tree the run command built keeps its full debug information.
if [ -f "$here/build/CMakeCache.txt" ]; then
  bash "$here/scripts/build.sh" -DQV_WARNINGS_AS_ERRORS=ON
else
  bash "$here/scripts/build.sh" -DQV_WARNINGS_AS_ERRORS=ON -DQV_DEBUG_INFO=lines
fi
cd "$here/build"
# Many tests mostly wait (on quiet times, windows, FFmpeg, chromium), so three run for each core.
ctest --output-on-failure -j"$(($(nproc) * 3))" --timeout 900 </dev/null
