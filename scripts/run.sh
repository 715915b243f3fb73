#!/usr/bin/env bash
# Sets up, builds and starts the desktop program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The program users get carries full debug information, whatever the test command built before.
bash "$here/scripts/build.sh" -DQV_DEBUG_INFO=full
exec "$here/build/quorvane" "$@"
