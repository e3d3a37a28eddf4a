#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through CTest, then the front-end's Vitest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/check_format.sh
BUILD_DIR="${PARLEN_BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
if [ -f frontend/package.json ]; then
  (cd frontend && npx vitest run)
fi
