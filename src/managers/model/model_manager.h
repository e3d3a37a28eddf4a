#pragma once
// ModelManager owns everything the application knows about speech models: the models
// folder, the registry of built-in, catalog and discovered models, the bookkeeping of running
// downloads and extractions, and the guard against concurrent rescans. One instance is built
// at start-up and shared by reference for the life of the process.
//
// Threads and locks: any thread may call the public methods (command workers, the
// transcription manager's threads, the tray, start-up code).
//   registry_mutex_          guards registry_. Held only for lookups, copies and changes, and by
//                            cleanup_interrupted() for its whole pass, including its file checks.
//   extracting_->mutex       guards the set of ids whose archive is being unpacked.
//   cancel_tokens_->mutex    guards the map of running downloads' cancellation tokens.
//   memory_mutex_            serialises the changes of the capability memory file; never held
//                            with another lock.
// Order: registry_mutex_ before extracting_->mutex; cancel_tokens_->mutex is never held
// together with either. rescan_in_progress_ lets one rescan work at a time.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/model/cancellation_token.h"
#include "src/managers/model/model_info.h"

namespace parlen {

using ModelRegistry = std::unordered_map<std::string, ModelInfo>;

// Shared with download tasks, which keep them beyond a single call.
struct CancelTokens {
  std::mutex mutex;
  std::unordered_map<std::string, CancellationToken> tokens;  // model id -> running download
};
struct ExtractingModels {
  std::mutex mutex;
  std::unordered_set<std::string> ids;  // models whose archive is being unpacked
};

inline constexpr const char* kModelLogTarget = "parlen_app_lib::managers::model";

class ModelManager {
 public:
  // Builds the manager: models folder, built-in table, catalog seeding, discovery, the
  // one-time file migrations, the first status refresh and automatic selection. The handle
  // must outlive the manager.
  static Result<std::shared_ptr<ModelManager>> create(AppHandle& app);

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  AppHandle& app_handle() const { return app_; }

  // Registry records.
  std::vector<ModelInfo> get_available_models() const;
  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // What the speech library reported of a model it loaded from `loaded_file`; kept in the data
  // folder too (capability_memory.h), so the next start knows it before the model loads again.
  void update_model_capabilities(std::string_view id, bool supports_streaming, bool supports_translation,
                                 bool supports_language_detection, const std::vector<std::string>& languages,
                                 const std::filesystem::path& loaded_file = {});
  void mark_model_unavailable(std::string_view id);

  // Discovery into a map no other thread uses meanwhile; entries are only added.
  static Status discover_models_dir(const std::filesystem::path& models_dir, ModelRegistry& registry);
  static void discover_hf_cache(ModelRegistry& registry);
  // Refreshes every record's download state from disk and drops vanished discovered models.
  void cleanup_interrupted();
  // Clears a selection that is not on disk and, after onboarding, picks a downloaded model.
  void auto_select_model();

  // The work of the rescan command; false when another rescan was already running.
  bool rescan_local_models();
  // Before a model is said to be missing: the folders are read again (a file put back or added
  // since the last look is found) without changing the selection; whether `id` is on disk now.
  bool look_again(std::string_view id);
  // After the models folder changed on disk: the folders are read again, and a model is chosen
  // when none is (a choice whose file went away stays, as it may come back).
  void follow_folder_change();
  // Triggers a running download's token and refreshes the state; never fails.
  void cancel_download(const std::string& id);
  // Removes a model's files and brings the registry up to date.
  Status delete_model(const std::string& id);

  // Download bookkeeping, for the downloader.
  std::shared_ptr<CancelTokens> cancel_tokens() const { return cancel_tokens_; }
  std::shared_ptr<ExtractingModels> extracting_models() const { return extracting_; }
  std::shared_ptr<std::atomic<bool>> rescan_in_progress() const { return rescan_in_progress_; }
  // Changes one record under the registry lock; false when the id is not registered.
  template <class F>
  bool with_model(std::string_view id, F&& change) {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::string(id));
    if (it == registry_.end()) return false;
    change(it->second);
    return true;
  }

 private:
  ModelManager(AppHandle& app, std::filesystem::path models_dir, std::filesystem::path capability_memory,
               ModelRegistry registry);
  // Gives the registry's models what the library reported when they last loaded, where their
  // files are unchanged since. A record counts only for the model whose own file it names.
  static void recall_capabilities(const std::filesystem::path& capability_memory,
                                  const std::filesystem::path& models_dir, ModelRegistry& registry);

  // Discovery of the models folder and the hub cache into the registry, then every record's
  // download state from disk.
  void discover_again();
  Status migrate_resource_models();
  Status migrate_gigaam_layout();
  Status delete_hub_files(const ModelInfo& model, const HuggingFaceSource& source, bool& deleted);
  Status delete_folder_files(const ModelInfo& model, bool& deleted);

  AppHandle& app_;
  const std::filesystem::path models_dir_;
  const std::filesystem::path capability_memory_;  // the file of capability_memory.h
  std::mutex memory_mutex_;                        // one read-change-write of that file at a time
  mutable std::mutex registry_mutex_;
  ModelRegistry registry_;
  std::shared_ptr<CancelTokens> cancel_tokens_;
  std::shared_ptr<ExtractingModels> extracting_;
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_;
};

// The listing order: featured rank, recommended first, accuracy and speed descending (IEEE
// total order), then name by bytes. Stable, so fully tied records keep their input order.
void sort_models_for_listing(std::vector<ModelInfo>& models);

}  // namespace parlen
