#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through CTest, the stress test of the
# real executable, the fuzz targets of the loaders for 60 s each, the front-end's Vitest suite,
# then the whole CTest suite again under AddressSanitizer and UBSan. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
PARLEN_CMAKE_ARGS="-DPARLEN_WERROR=ON ${PARLEN_CMAKE_ARGS:-}" bash scripts/build.sh
bash scripts/check_format.sh
BUILD_DIR="${PARLEN_BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
"$BUILD_DIR/tests/stress/headless_stress_test"
bash scripts/fuzz.sh 60
if [ -f frontend/package.json ]; then
  generated="$(cd "$BUILD_DIR" && pwd)/frontend/generated"
  (cd frontend && PARLEN_GENERATED_DIR="$generated" npx vitest run)
fi
bash scripts/sanitize.sh
