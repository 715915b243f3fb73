#!/usr/bin/env bash
# Builds the batch tests with ThreadSanitizer into build-tsan/ and runs them.
# Not part of the default test command: a sanitised build takes a few minutes.
# An optional argument is a GoogleTest filter; by default every case of the two batch test files
# but the helper processes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-3}"
files=("$here/tests/unit/compress_images_test.cpp" "$here/tests/unit/batch_integration_test.cpp")
cmake -S "$here" -B "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON >/dev/null
# Each file is built into the unit test program of the highest layer it includes, a few files
# to one compiled unit.
programs=()
for f in "${files[@]}"; do
  unit="$(grep -l "unit/$(basename "$f")" "$here"/build-tsan/tests/CMakeFiles/unit_*.dir/Unity/*.cxx | head -n 1)"
  programs+=("$(basename "$(dirname "$(dirname "$unit")")" .dir)")
done
mapfile -t programs < <(printf '%s\n' "${programs[@]}" | sort -u)
cmake --build "$here/build-tsan" -j"$jobs" --target "${programs[@]}"
suites="$(grep -hoE '^TEST(_F|_P)?\( *[A-Za-z0-9_]+' "${files[@]}" | sed -E 's/.*\( *//' | sort -u | sed 's/$/.*/' | paste -sd:)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for p in "${programs[@]}"; do
  "$here/build-tsan/tests/$p" --gtest_filter="${1:-$suites-*Child.*}"
done
