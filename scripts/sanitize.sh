#!/usr/bin/env bash
# Builds the C++ tree with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (no benchmarks; ggml's CPU kernels, third-party hot loops, plain and optimised) and runs
# the whole CTest suite there. Any sanitizer report fails its test:
# ASan and UBSan end the process with a non-zero status, and leaks are reported at exit.
# Leaks of third-party libraries are suppressed in tests/sanitizers/lsan.supp, each with its
# reason.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-asan
# Set before the build too: it runs each test program to list its tests.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g1"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPARLEN_BUILD_BENCHMARKS=OFF -DPARLEN_PLAIN_GGML_KERNELS=ON -DPARLEN_TEST_TIMEOUT=900 >/dev/null
cmake --build "$BUILD"
# Slower under the sanitizers: each test may take three times the regular run's timeout.
ctest --test-dir "$BUILD" --output-on-failure -j "${PARLEN_TEST_JOBS:-$(nproc)}"
