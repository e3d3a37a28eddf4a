// Storing 10,000 dictations one by one (each with its retention pass) and paging through them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/history/insert_entry.h"
#include "src/settings/settings_store.h"

namespace {

namespace fs = std::filesystem;

struct TempHistory {
  TempHistory() {
    dir = fs::temp_directory_path() / ("parlen-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    app = std::make_unique<parlen::InMemoryAppHandle>(parlen::InMemoryAppHandle::Options{dir});
    parlen::AppSettings settings = parlen::load_stored_settings(*app);
    settings.recording_retention_period = parlen::RecordingRetentionPeriod::Never;
    parlen::write_settings(*app, settings);
    manager = *parlen::history::HistoryManager::create(*app);
  }
  ~TempHistory() { fs::remove_all(dir); }
  fs::path dir;
  std::unique_ptr<parlen::InMemoryAppHandle> app;
  std::shared_ptr<parlen::history::HistoryManager> manager;
};

void BM_Insert10000Entries(benchmark::State& state) {
  for (auto _ : state) {
    TempHistory history;
    for (int i = 0; i < 10000; ++i) {
      auto entry = parlen::history::insert_history_entry(*history.manager, "parlen-" + std::to_string(i) + ".wav",
                                                         "a transcript of a dictation", false, std::nullopt,
                                                         std::nullopt);
      benchmark::DoNotOptimize(entry);
    }
    history.app->clear_events();
  }
}
BENCHMARK(BM_Insert10000Entries)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PageThrough10000Entries(benchmark::State& state) {
  TempHistory history;
  for (int i = 0; i < 10000; ++i)
    (void)parlen::history::insert_history_entry(*history.manager, "parlen-" + std::to_string(i) + ".wav",
                                                "a transcript of a dictation", false, std::nullopt, std::nullopt);
  for (auto _ : state) {
    std::optional<int64_t> cursor;
    size_t seen = 0;
    for (;;) {
      auto page = history.manager->get_history_entries(cursor, 100);
      seen += page->entries.size();
      if (!page->has_more) break;
      cursor = page->entries.back().id;
    }
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_PageThrough10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
