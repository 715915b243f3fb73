#!/usr/bin/env bash
# Sets up, builds and runs every test; the output ends with CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
cd "$here/build"
# Twice as many tests as cores: many of them mostly wait (watch timers, X servers, windows coming up).
ctest --output-on-failure -j"$(($(nproc) * 2))" --timeout 900 </dev/null
