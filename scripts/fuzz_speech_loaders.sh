#!/usr/bin/env bash
# Fuzzes the speech library's model-file loaders (GGUF and the older whisper format) with
# libFuzzer. Not part of CI. Usage: scripts/fuzz_speech_loaders.sh [seconds] (default 180).
# Builds with clang into build-fuzz/ (everything instrumented with ASan, UBSan and
# libFuzzer coverage), writes the seed corpus from the test kit's generated fixtures into
# build-fuzz/corpus/, and runs the fuzzer; findings land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-180}"
BUILD=build-fuzz
# ggml's GGUF reader reads a type field into its enum before validating it; that read is
# not a fault of ours and the value is checked right after, so the enum check is left out.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=enum -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPARLEN_FUZZ=ON -DPARLEN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" --target speech_loader_fuzz speech_fuzz_seeds
mkdir -p "$BUILD/corpus" "$BUILD/findings"
"$BUILD/tests/speech/fuzz/speech_fuzz_seeds" "$BUILD/corpus"
"$BUILD/tests/speech/fuzz/speech_loader_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 \
  -rss_limit_mb=2048 -artifact_prefix="$BUILD/findings/" "$BUILD/corpus"
