#!/usr/bin/env bash
# Installs the dependencies (scripts/setup.sh), then builds the C++ tree with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/
# (no benchmarks; ggml's CPU kernels, third-party hot loops, plain and optimised) and runs
# the whole CTest suite there. Any sanitizer report fails the run: the process that meets one
# ends with a non-zero status, and every report, also one from a process a test starts, is
# written to build-asan/sanitizer-reports/ and printed at the end. Leaks of third-party
# libraries are suppressed in tests/sanitizers/lsan.supp, and one false report in a library
# built without RTTI in tests/sanitizers/ubsan.supp, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=build-asan
REPORTS="$PWD/$BUILD/sanitizer-reports"
SANITIZE="-fsanitize=address,undefined"
mkdir -p "$BUILD"
# The sanitizers' options are compiled into every executable, so they hold in processes that
# tests start with a cleared environment too.
DEFAULTS="$PWD/$BUILD/sanitizer_defaults.o"
"${CXX:-c++}" -c -O1 $SANITIZE -DPARLEN_SANITIZER_REPORTS="\"$REPORTS\"" \
  -DPARLEN_LSAN_SUPPRESSIONS="\"$PWD/tests/sanitizers/lsan.supp\"" \
  -DPARLEN_UBSAN_SUPPRESSIONS="\"$PWD/tests/sanitizers/ubsan.supp\"" \
  tests/sanitizers/sanitizer_defaults.cpp -o "$DEFAULTS"
# Our code at -O0: instrumented, it compiles in two thirds of -O1's time and is checked the same.
# The speech library, the engines and ggml's graph code, which every model test runs, at -O1.
FLAGS="$SANITIZE -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O0"
# Line tables only (-g1) for the reports' stack traces: full debug information would make the
# build slower and several times larger. Debug would add -g after the flags, so it is replaced.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE $DEFAULTS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" \
  -DPARLEN_BUILD_BENCHMARKS=OFF -DPARLEN_PLAIN_GGML_KERNELS=ON -DPARLEN_TEST_TIMEOUT=900 -DPARLEN_WERROR=ON \
  -DPARLEN_COMPUTE_CODE_FLAGS=-O1 -DPARLEN_LAUNCHER_LINKS_PROGRAM=ON >/dev/null
# The build runs each test program to list its tests; reports from then on count.
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Programs that tests run as an ordinary user (the KDE session's) report here too.
chmod 1777 "$REPORTS"
cmake --build "$BUILD"
# Slower under the sanitizers: each test may take three times the regular run's timeout.
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "${PARLEN_TEST_JOBS:-$(nproc)}" || status=$?
if compgen -G "$REPORTS/*" >/dev/null; then
  for report in "$REPORTS"/*; do
    echo "sanitize: $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
