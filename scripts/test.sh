#!/usr/bin/env bash
# Builds everything and runs every test, stopping at the first failure: the whole CTest suite
# once, under AddressSanitizer and UBSan (scripts/sanitize.sh); the release build with the tests
# that need it (the ones that start the real parlen, the install and package tests, the crafted-number
# table in one process) and the stress test of the real executable; the fuzz targets of the
# loaders for 60 s each; the front-end's Vitest suite. Each phase's wall time and CPU time is
# printed as it ends (docs/testing.md, "How long the test command takes").
set -euo pipefail
cd "$(dirname "$0")/.."

# CPU seconds (user + system) of every finished child process of this shell so far.
children_cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ printf "%d", ($16 + $17) / tick }' "/proc/$$/stat"
}
phase() {
  local name="$1" start=$SECONDS cpu_before
  shift
  cpu_before="$(children_cpu_seconds)"
  "$@"
  echo "test.sh: $name: $((SECONDS - start)) s, $(($(children_cpu_seconds) - cpu_before)) CPU-s," \
    "load $(cut -d' ' -f1 /proc/loadavg)" >&2
}

BUILD_DIR="${PARLEN_BUILD_DIR:-build}"
# The regular tree builds only what the release build's own tests need; the sanitizer tree
# below builds and runs the whole suite.
phase "regular build" env PARLEN_BINARY_TESTS_ONLY=ON \
  PARLEN_CMAKE_ARGS="-DPARLEN_WERROR=ON ${PARLEN_CMAKE_ARGS:-}" bash scripts/build.sh
phase "format check" bash scripts/check_format.sh
phase "CTest of the release build" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
phase "stress test" "$BUILD_DIR/tests/stress/headless_stress_test"
phase "fuzzing" bash scripts/fuzz.sh 60
if [ -f frontend/package.json ]; then
  generated="$(cd "$BUILD_DIR" && pwd)/frontend/generated"
  phase "Vitest" bash -c 'cd frontend && PARLEN_GENERATED_DIR="$1" npx vitest run' _ "$generated"
fi
phase "sanitizer build and CTest" bash scripts/sanitize.sh
