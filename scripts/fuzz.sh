#!/usr/bin/env bash
# Fuzzes the loaders of outside input with libFuzzer: GGUF and the older whisper format (the
# speech library and the model manager's metadata reader), WAV, the settings file and the
# model catalog. Usage: scripts/fuzz.sh [seconds per target] (default 60).
# Builds only the fuzz targets with clang-19 into build-fuzz/ (every library they use
# instrumented with ASan, UBSan and libFuzzer coverage, but for ggml's CPU kernels) and runs all targets at once, each
# from its committed seed corpus in tests/fuzz/corpus/<target>/ (gguf_fuzz also from every family's
# generated tiny model and crafted copies of it, written to build-fuzz/seeds/ by gguf_seed_writer of
# the regular build in build/ or $PARLEN_BUILD_DIR); inputs that reach new code
# are written to build-fuzz/corpus/<target>/. Any finding (crash, sanitizer report, leak,
# timeout, allocation past the limit) fails the run; its input is in build-fuzz/findings/:
# mend the fault, then add the input to the target's committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
BUILD=build-fuzz
TARGETS=(gguf_fuzz whisper_bin_fuzz wav_fuzz settings_fuzz catalog_fuzz)
# ggml's GGUF reader reads a type field into its enum before validating it; that read is
# not a fault of ours and the value is checked right after, so the enum check is left out.
# ggml's type traits hold each row converter cast to one common pointer type, and calling
# through that table is its interface: the function-type check is left out as well.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=enum,function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# -O1 with line tables (RelWithDebInfo's -O2 would come after the flags above and win): the
# instrumented build compiles a tenth faster at -O1, and the reports keep their lines. ggml's CPU
# kernels are compiled plain and optimised, as in the sanitizer build: they are third-party hot
# loops, not loaders of outside input, and took four times as long to compile instrumented.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DPARLEN_PLAIN_GGML_KERNELS=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPARLEN_FUZZ=ON -DPARLEN_BUILD_BENCHMARKS=OFF -DPARLEN_WERROR=ON >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}"
# The seed writer is not fuzzed: it comes from the regular build (configured here if it is not yet).
PLAIN="${PARLEN_BUILD_DIR:-build}"
if [ -f "$PLAIN/build.ninja" ]; then
  cmake --build "$PLAIN" --target gguf_seed_writer
else
  PARLEN_BUILD_DIR="$PLAIN" bash scripts/build.sh --target gguf_seed_writer
fi
rm -rf "$BUILD/seeds"
"$PLAIN/tests/fuzz/gguf_seed_writer" "$BUILD/seeds/gguf_fuzz" 262144

export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rm -rf "$BUILD/findings" "$BUILD/logs"
pids=()
for target in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$target" "$BUILD/findings/$target" "$BUILD/logs" "$BUILD/seeds/$target"
  # The first folder receives new inputs; the committed seeds are only read.
  "$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=262144 -timeout=30 \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$BUILD/findings/$target/" "$BUILD/corpus/$target" "tests/fuzz/corpus/$target" "$BUILD/seeds/$target" \
    >"$BUILD/logs/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!TARGETS[@]}"; do
  target="${TARGETS[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/logs/$target.log" | grep -o '[0-9]*$') runs, no finding"
  else
    failed=1
    echo "fuzz $target: FINDING (log $BUILD/logs/$target.log, input in $BUILD/findings/$target/)" >&2
    tail -n 60 "$BUILD/logs/$target.log" >&2
  fi
done
exit "$failed"
