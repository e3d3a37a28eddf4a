#!/usr/bin/env bash
# Builds the C++ tree with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (no benchmarks) and runs the whole CTest suite there. Any sanitizer report fails its test:
# ASan and UBSan end the process with a non-zero status, and leaks are reported at exit.
# Leaks of third-party libraries are suppressed in tests/sanitizers/lsan.supp, each with its
# reason.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-asan
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g1"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPARLEN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Slower under the sanitizers: a longer timeout than the regular run's.
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 900
