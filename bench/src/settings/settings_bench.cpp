// Settings are never cached: every reader loads the record. These measure that load
// (from the store's memory, nothing to repair) and the pieces it is made of.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "src/app/in_memory_app_handle.h"
#include "src/settings/decode.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"

namespace {

using namespace parlen;

// Times loading, decoding, serializing and updating the settings separately, so the cost of a load
// can be set against its parts. Loading and updating go through an app handle over a temporary
// folder named after the process; decoding and serializing work on default settings in memory.
// Set-up and clean-up stay outside the timed loops.
void BM_LoadStoredSettings(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("parlen-settings-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  InMemoryAppHandle app(InMemoryAppHandle::Options{.data_dir = dir});
  (void)load_stored_settings(app);  // first load writes the defaults
  for (auto _ : state) benchmark::DoNotOptimize(load_stored_settings(app));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadStoredSettings);

void BM_DecodeStoredValue(benchmark::State& state) {
  // Built once before the loop, so only the decoding is timed.
  const nlohmann::json stored = settings_to_json_value(build_default_settings());
  for (auto _ : state) benchmark::DoNotOptimize(settings_from_json_value(stored));
}
BENCHMARK(BM_DecodeStoredValue);

void BM_ReplyForm(benchmark::State& state) {
  const AppSettings settings = build_default_settings();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_app_settings(settings));
}
BENCHMARK(BM_ReplyForm);

void BM_UpdateSettings(benchmark::State& state) {
  // The extra "u" keeps this folder apart from the load benchmark's, which has the same process id
  // in its name.
  const auto dir =
      std::filesystem::temp_directory_path() / ("parlen-settings-bench-u-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  InMemoryAppHandle app(InMemoryAppHandle::Options{.data_dir = dir});
  // Raising the limit makes every update carry a changed value; the increments build on one
  // another across iterations.
  for (auto _ : state) update_settings(app, [](AppSettings& s) { ++s.history_limit; });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateSettings);

}  // namespace

BENCHMARK_MAIN();
