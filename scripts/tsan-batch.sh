#!/usr/bin/env bash
# Builds the batch tests with ThreadSanitizer into build-tsan/ and runs them.
# Not part of the default test command: a sanitised build takes a few minutes.
# An optional argument is a GoogleTest filter; by default every test but the helper processes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-3}"
cmake -S "$here" -B "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON >/dev/null
cmake --build "$here/build-tsan" -j"$jobs" --target compress_images_test batch_integration_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$here/build-tsan/tests/compress_images_test" --gtest_filter="${1:--*Child.*}"
"$here/build-tsan/tests/batch_integration_test" --gtest_filter="${1:--*Child.*}"
