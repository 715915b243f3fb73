#!/usr/bin/env bash
# Sets up, builds and runs every test; the output ends with CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
cd "$here/build"
# Many tests mostly wait (on quiet times, windows, FFmpeg, chromium), so three run for each core.
ctest --output-on-failure -j"$(($(nproc) * 3))" --timeout 900 </dev/null
