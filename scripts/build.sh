#!/usr/bin/env bash
# Configures and builds Parlen into build/ (or $PARLEN_BUILD_DIR) after installing dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${PARLEN_BUILD_DIR:-build}"
# PARLEN_BINARY_TESTS_ONLY=ON (the test command's regular tree) builds only the tests that need
# the release build; the default builds every test.
cmake -S . -B "$BUILD_DIR" -G Ninja -DPARLEN_BINARY_TESTS_ONLY="${PARLEN_BINARY_TESTS_ONLY:-OFF}" \
  ${PARLEN_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" "$@"
