#!/usr/bin/env bash
# Fails when a tracked C++ file does not match the root .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.c' '*.cc' | xargs -0 -r clang-format-15 --dry-run -Werror
