#!/usr/bin/env bash
# Configures and builds Parlen into build/ (or $PARLEN_BUILD_DIR) after installing dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${PARLEN_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja ${PARLEN_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" "$@"
