#!/usr/bin/env bash
# Builds Parlen and runs it with the given arguments (default: --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target parlen
[ "$#" -gt 0 ] || set -- --help
exec "${PARLEN_BUILD_DIR:-build}/src/parlen" "$@"
