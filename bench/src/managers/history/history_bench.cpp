// Storing 10,000 dictations one by one (each in its own committed statement, with its
// retention pass and its event) and paging through 10,000 entries 100 at a time.
//
// Each insert commits with SQLite's default journal and synchronous settings, so on a real
// disk its time is mostly the file system's sync; the "memory_fs" variant runs in /dev/shm to
// show the program's own cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/history/insert_entry.h"
#include "src/settings/settings_store.h"

namespace {

namespace fs = std::filesystem;

fs::path base_dir(bool memory_fs) {
  if (memory_fs && fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

struct TempHistory {
  explicit TempHistory(bool memory_fs) {
    dir = base_dir(memory_fs) / ("parlen-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    app = std::make_unique<parlen::InMemoryAppHandle>(parlen::InMemoryAppHandle::Options{dir});
    parlen::AppSettings settings = parlen::load_stored_settings(*app);
    settings.recording_retention_period = parlen::RecordingRetentionPeriod::Never;
    parlen::write_settings(*app, settings);
    manager = *parlen::history::HistoryManager::create(*app);
  }
  ~TempHistory() { fs::remove_all(dir); }

  // 10,000 rows in one transaction, for the read benchmarks.
  void fill(int rows) {
    sqlite3* db = nullptr;
    sqlite3_open(manager->db_path().c_str(), &db);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
        ") INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
        "SELECT 'parlen-' || i || '.wav', 1700000000 + i, 'Recording', 'a transcript of a dictation' FROM n;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  fs::path dir;
  std::unique_ptr<parlen::InMemoryAppHandle> app;
  std::shared_ptr<parlen::history::HistoryManager> manager;
};

void BM_Insert10000Entries(benchmark::State& state) {
  for (auto _ : state) {
    TempHistory history(state.range(0) == 1);
    for (int i = 0; i < 10000; ++i) {
      auto entry = parlen::history::insert_history_entry(
          *history.manager, "parlen-" + std::to_string(i) + ".wav", "a transcript of a dictation", false,
          std::nullopt, std::nullopt);
      benchmark::DoNotOptimize(entry);
    }
  }
}
BENCHMARK(BM_Insert10000Entries)
    ->ArgName("memory_fs")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PageThrough10000Entries(benchmark::State& state) {
  TempHistory history(state.range(0) == 1);
  history.fill(10000);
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
BENCHMARK(BM_PageThrough10000Entries)->ArgName("memory_fs")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
