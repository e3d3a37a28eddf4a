// Rescan, download cancellation and deletion of models.

#include <fmt/format.h>

#include "base/utf8.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/path_probe.h"
#include "src/managers/model/safe_paths.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

// A caller that finds another rescan running gets false at once and does not wait for it. The flag
// covers only this method: follow_folder_change and look_again call discover_again directly, so
// two discovery passes can still overlap.
bool ModelManager::rescan_local_models() {
  // exchange sets the flag and returns its old value in one step, so of two callers arriving
  // together just one sees false and goes on.
  if (rescan_in_progress_->exchange(true)) {
    LOG_DEBUG(kModelLogTarget, "Model rescan already in progress; skipping");
    return false;
  }
  // Clears the flag on every way out, exceptions included.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{*rescan_in_progress_};
  // The guard object is built only after the early return, so a caller turned away above cannot
  // clear the flag of the rescan that is running.
  discover_again();
  auto_select_model();
  (void)app_.emit("models-updated");
  return true;
}

void ModelManager::follow_folder_change() {
  discover_again();
  // A file moved away for a moment must not cost the user the choice: only a missing choice is
  // made here, never one cleared.
  if (load_stored_settings(app_).selected_model.empty()) auto_select_model();
  (void)app_.emit("models-updated");
}

// The lookup comes after discovery, so a model whose files have just appeared is found. An id that
// is still unknown gives false, the same answer as a known model that is not downloaded.
bool ModelManager::look_again(std::string_view id) {
  discover_again();
  (void)app_.emit("models-updated");
  const auto model = get_model_info(id);
  return model && model->is_downloaded;
}

// Scans into a private copy of the registry and then merges only the new ids back. The mutex is
// held for the copy and for the merge, not for the disk scans between them, so other users of the
// registry do not wait on the disk.
void ModelManager::discover_again() {
  ModelRegistry copy;
  {
    std::lock_guard lock(registry_mutex_);
    copy = registry_;
  }
  if (auto st = discover_models_dir(models_dir_, copy); !st.ok()) {
    // A failed folder scan is not fatal: the hub cache is still scanned, and whatever reached the
    // copy is still merged.
    LOG_WARN(kModelLogTarget, "Rescan: failed to discover custom models: {}", st.error());
  }
  discover_hf_cache(copy);
  recall_capabilities(capability_memory_, models_dir_, copy);

  size_t added = 0;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [id, model] : copy) {
      // emplace leaves an existing id untouched, so live state such as is_downloading is not
      // overwritten by the older copy. With a and b registered and a, b and c in the copy, only c
      // goes in and added becomes 1. Changes the scans made to known entries are dropped with the
      // copy.
      if (registry_.emplace(id, std::move(model)).second) ++added;
    }
  }
  cleanup_interrupted();
  if (added != 0) LOG_INFO(kModelLogTarget, "Model rescan discovered {} new model(s)", added);
}

// The token and the registry have separate mutexes, taken one after the other and never held
// together here. An id without a token is only logged: the flag is still lowered, cleanup runs and
// the event goes out.
void ModelManager::cancel_download(const std::string& id) {
  LOG_DEBUG(kModelLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(cancel_tokens_->mutex);
    auto it = cancel_tokens_->tokens.find(id);
    if (it != cancel_tokens_->tokens.end()) {
      it->second.cancel();
      LOG_INFO(kModelLogTarget, "Cancellation token triggered for: {}", id);
    } else {
      LOG_WARN(kModelLogTarget, "No active download found for: {}", id);
    }
  }
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) it->second.is_downloading = false;
  }
  cleanup_interrupted();
  (void)app_.emit("model-download-cancelled", id);
  LOG_INFO(kModelLogTarget, "Download cancellation initiated for: {}", id);
}

// Hub models and models in the models folder take different routes. A failed removal returns
// before the registry is changed or the event emitted, though some files may already be gone.
// Finding no files on disk is not an error, so a stale entry can still be deleted.
Status ModelManager::delete_model(const std::string& id) {
  LOG_DEBUG(kModelLogTarget, "ModelManager: delete_model called for: {}", id);
  const auto model = get_model_info(id);
  if (!model) return make_error("Model not found: " + id);
  LOG_DEBUG(kModelLogTarget, "ModelManager: Found model info: {}", model_info_debug_text(*model));

  bool deleted = false;
  if (const auto* hf = model->hugging_face()) {
    const bool non_default = is_non_default_catalog_quant(hf->repo_id, model->filename);
    if (auto st = delete_hub_files(*model, *hf, deleted); !st.ok()) return st;
    if (!deleted) {
      LOG_DEBUG(kModelLogTarget,
                "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
    }
    // Only an entry for a non-default quant leaves the registry; any other hub model stays
    // registered after its files are deleted.
    if (non_default) {
      std::lock_guard lock(registry_mutex_);
      registry_.erase(id);
    }
    cleanup_interrupted();
  } else {
    if (auto st = delete_folder_files(*model, deleted); !st.ok()) return st;
    // A custom model is dropped from the registry, while any other stays registered without its
    // files.
    if (model->is_custom) {
      {
        std::lock_guard lock(registry_mutex_);
        registry_.erase(id);
      }
      LOG_DEBUG(kModelLogTarget, "ModelManager: removed custom model from available models");
    } else {
      cleanup_interrupted();
      LOG_DEBUG(kModelLogTarget, "ModelManager: download status updated");
    }
  }
  (void)app_.emit("model-deleted", id);
  return {};
}

// Removes a hub model's files. Every removal stays inside the repository's cache folder,
// which is built from the repository id; link targets are followed only into that folder.
Status ModelManager::delete_hub_files(const ModelInfo& model, const HuggingFaceSource& hf, bool& deleted) {
  const bool non_default = is_non_default_catalog_quant(hf.repo_id, model.filename);
  auto snapshot = hf_cache_snapshot_path(hf.repo_id, model.filename, hf.revision);
  // A file missing under the recorded revision is looked for once more under "main". If that fails
  // too, the cache part is skipped and only the models folder is handled.
  if (!snapshot && hf.revision != "main")
    snapshot = hf_cache_snapshot_path(hf.repo_id, model.filename, "main");
  const auto repo_dir = hf_repo_folder(hf.repo_id);

  if (snapshot && repo_dir) {
    std::error_code ec;
    // The containment test below compares path components, so the repository folder must be
    // canonical like the blob path. If it cannot be resolved, nothing has been removed yet.
    const fs::path repo_canonical = fs::canonical(*repo_dir, ec);
    if (ec) return make_error(fmt::format("{}: {}", repo_dir->string(), ec.message()));

    if (non_default) {
      // Only this file's data: its blob (when the snapshot entry links into the repository)
      // and the snapshot entry itself; failures here are not worth stopping for.
      if (fs::is_symlink(fs::symlink_status(*snapshot, ec))) {
        // The link has to be resolved while it still exists, because the blob's location is read
        // from it. A blob outside the repository is left in place, and only the snapshot entry
        // goes.
        const fs::path blob = fs::canonical(*snapshot, ec);
        if (!ec && is_strictly_inside(repo_canonical, blob)) {
          LOG_INFO(kModelLogTarget, "Deleting HF cache blob at: {}", blob.string());
          (void)remove_file_within(repo_canonical, blob);
        }
      }
      LOG_INFO(kModelLogTarget, "Deleting HF cache file at: {}", snapshot->string());
      // This works even though the blob is already gone and the link dangles: the removal resolves
      // the entry's parent folder, not the entry itself.
      if (remove_file_within(repo_canonical, *snapshot).ok()) deleted = true;
    } else {
      const std::string folder_name = repo_dir->filename().string();
      // A folder name without the "models--" prefix, or one that is not valid UTF-8, is left
      // alone, and deleted stays false.
      if (is_valid_utf8(folder_name) && folder_name.starts_with("models--")) {
        LOG_INFO(kModelLogTarget, "Deleting HF cache repo at: {}", repo_dir->string());
        // The parent serves as the base because a folder does not count as strictly inside itself.
        // The whole repository goes, including any other files cached from it.
        if (auto st = remove_all_within(repo_dir->parent_path(), *repo_dir); !st.ok()) return st;
        deleted = true;
      }
    }
  }

  // Copies in the models folder are removed as well, both the finished file and its ".partial".
  // For "m.gguf" these are "m.gguf" and "m.gguf.partial", and either one sets deleted.
  for (const fs::path& path : {models_dir_ / model.filename, models_dir_ / (model.filename + ".partial")}) {
    if (!exists_following(path)) continue;
    LOG_INFO(kModelLogTarget, "Deleting model file at: {}", path.string());
    if (auto st = remove_file_within(models_dir_, path); !st.ok()) return st;
    deleted = true;
  }
  return {};
}

// Removes the model first and its ".partial" after it, so an error on the model leaves the partial
// in place. Here deleted records only the model itself, not the partial.
Status ModelManager::delete_folder_files(const ModelInfo& model, bool& deleted) {
  const fs::path model_path = models_dir_ / model.filename;
  const fs::path partial_path = models_dir_ / (model.filename + ".partial");
  LOG_DEBUG(kModelLogTarget, "ModelManager: Model path: {}", model_path.string());
  LOG_DEBUG(kModelLogTarget, "ModelManager: Partial path: {}", partial_path.string());

  if (model.is_directory) {
    // A directory model is removed only if a directory is really there; a plain file at that path
    // is left alone.
    if (is_directory_following(model_path)) {
      LOG_INFO(kModelLogTarget, "Deleting model directory at: {}", model_path.string());
      if (auto st = remove_all_within(models_dir_, model_path); !st.ok()) return st;
      LOG_INFO(kModelLogTarget, "Model directory deleted successfully");
      deleted = true;
    }
  } else if (exists_following(model_path)) {
    LOG_INFO(kModelLogTarget, "Deleting model file at: {}", model_path.string());
    if (auto st = remove_file_within(models_dir_, model_path); !st.ok()) return st;
    LOG_INFO(kModelLogTarget, "Model file deleted successfully");
    deleted = true;
  }

  if (exists_following(partial_path)) {
    LOG_INFO(kModelLogTarget, "Deleting partial file at: {}", partial_path.string());
    if (auto st = remove_file_within(models_dir_, partial_path); !st.ok()) return st;
    LOG_INFO(kModelLogTarget, "Partial file deleted successfully");
  } else if (!deleted) {
    LOG_DEBUG(kModelLogTarget, "ModelManager: no files found on disk for {}; clearing stale entry", model.id);
  }
  return {};
}

}  // namespace parlen
