// How long discovery spends per GGUF file and how long the one-time catalog parse takes.

#include <benchmark/benchmark.h>
#include <gguf.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/catalog/catalog.h"
#include "src/managers/model/gguf_metadata.h"

namespace {

namespace fs = std::filesystem;

// A metadata-only file whose wanted keys sit after a tokenizer list of `tokens` pieces, as in
// real speech models, so the reader must grow its window past the first 64 KiB.
fs::path write_model_file(size_t tokens) {
  const fs::path path = fs::temp_directory_path() / ("bench_meta_" + std::to_string(tokens) + ".gguf");
  std::vector<std::string> pieces;
  pieces.reserve(tokens);
  for (size_t i = 0; i < tokens; ++i) pieces.push_back("piece_" + std::to_string(i));
  std::vector<const char*> items;
  for (const auto& p : pieces) items.push_back(p.c_str());
  gguf_context* ctx = gguf_init_empty();
  gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", items.data(), items.size());
  gguf_set_val_str(ctx, "general.architecture", "whisper");
  gguf_set_val_str(ctx, "general.name", "Bench Model");
  gguf_write_to_file(ctx, path.c_str(), true);
  gguf_free(ctx);
  return path;
}

void BM_ReadGgufMetadata(benchmark::State& state) {
  const fs::path path = write_model_file(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto metadata = parlen::read_gguf_metadata(path);
    benchmark::DoNotOptimize(metadata);
  }
  fs::remove(path);
}
BENCHMARK(BM_ReadGgufMetadata)->Arg(0)->Arg(50'000)->Arg(250'000)->Unit(benchmark::kMicrosecond);

void BM_ParseBundledCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = parlen::parse_catalog_text(parlen::bundled_catalog_text());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_ParseBundledCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
