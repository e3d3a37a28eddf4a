// Construction of the model manager and the registry's record operations.

#include "src/managers/model/model_manager.h"

#include <algorithm>
#include <cstring>

#include "src/catalog/catalog.h"
#include "src/managers/model/builtin_models.h"
#include "src/managers/model/capability_memory.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/languages.h"
#include "src/managers/model/safe_paths.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Shipped among the resources and copied into the models folder on first start.
constexpr const char* kResourceModels[] = {"ggml-small.bin"};

// Older versions kept GigaAM as one file; the current layout is a folder with its vocabulary.
constexpr const char* kGigaamOldFile = "giga-am-v3.int8.onnx";
constexpr const char* kGigaamFolder = "giga-am-v3-int8";
// Only the finished folder gets the final name; while this one exists, a migration is under way or
// was cut short.
constexpr const char* kGigaamBuildingFolder = "giga-am-v3-int8.migrating";

// A key that orders floats by the IEEE 754 total order (-0 below +0, NaN above numbers).
int32_t total_order_key(float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // For a negative float the shift gives all ones and the mask becomes 0x7FFFFFFF, which flips
  // every bit but the sign, so larger magnitudes get smaller keys. -0.0 is 0x80000000 and turns
  // into -1, just below the key 0 of +0.0. Positive values keep their bits.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Looks at the entry itself and does not follow links, so a dangling link counts as present and
// its name as taken. A failed lookup counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

void sort_models_for_listing(std::vector<ModelInfo>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) {
    const uint32_t ra = catalog_rank_of(a.id);
    const uint32_t rb = catalog_rank_of(b.id);
    if (ra != rb) return ra < rb;
    if (a.is_recommended != b.is_recommended) return a.is_recommended;
    // The scores are compared by integer keys because a NaN compared as a float is neither above
    // nor below anything, which would break the strict ordering std::stable_sort requires.
    const int32_t aa = total_order_key(a.accuracy_score);
    const int32_t ab = total_order_key(b.accuracy_score);
    if (aa != ab) return aa > ab;
    const int32_t sa = total_order_key(a.speed_score);
    const int32_t sb = total_order_key(b.speed_score);
    if (sa != sb) return sa > sb;
    return a.name < b.name;  // std::string compares bytes as unsigned, like memcmp
  });
}

ModelManager::ModelManager(AppHandle& app, fs::path models_dir, fs::path capability_memory,
                           ModelRegistry registry)
    : app_(app),
      models_dir_(std::move(models_dir)),
      capability_memory_(std::move(capability_memory)),
      registry_(std::move(registry)),
      cancel_tokens_(std::make_shared<CancelTokens>()),
      extracting_(std::make_shared<ExtractingModels>()),
      rescan_in_progress_(std::make_shared<std::atomic<bool>>(false)) {}

// The order of the steps matters. The registry is filled first, since remembered capabilities
// apply only to ids already in it. The migrations follow, then the refresh of the download states,
// so that it sees the copied and moved files, and the automatic selection comes last.
Result<std::shared_ptr<ModelManager>> ModelManager::create(AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir.ok()) return std::move(data_dir).take_error();
  fs::path models_dir = *data_dir / "models";
  std::error_code ec;
  if (!fs::exists(fs::status(models_dir, ec))) {
    fs::create_directories(models_dir, ec);
    if (ec) {
      return make_error(
          fmt::format("Failed to create models folder {}: {}", models_dir.string(), ec.message()));
    }
  }

  ModelRegistry registry;
  // A later built-in model with the same id replaces an earlier one.
  for (auto& model : builtin_models()) registry.insert_or_assign(model.id, std::move(model));

  size_t seeded = 0;
  for (const auto& info : catalog_model_infos()) {
    // The built-in record wins over a catalog entry with the same id.
    if (registry.count(info.id)) continue;
    registry.emplace(info.id, info.to_model_info(info.default_file(), ModelFileState{}));
    ++seeded;
  }
  LOG_INFO(kModelLogTarget, "Seeded {} catalog model(s) into the registry", seeded);

  // A failed discovery costs only the models it would have found; built-in and catalog models
  // remain, so the start goes on.
  if (auto st = discover_models_dir(models_dir, registry); !st.ok()) {
    LOG_WARN(kModelLogTarget, "Failed to discover custom models: {}", st.error());
  }
  discover_hf_cache(registry);
  fs::path capability_memory = *data_dir / "model_capabilities.json";
  // Runs on the local registry before a manager exists, so no lock is needed. It must also stay
  // ahead of the construction below, which moves the paths and the registry away.
  recall_capabilities(capability_memory, models_dir, registry);

  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<ModelManager> manager(
      new ModelManager(app, std::move(models_dir), std::move(capability_memory), std::move(registry)));
  // Unlike the GigaAM migration below, a bundled model that cannot be copied ends the start with
  // an error.
  if (auto st = manager->migrate_resource_models(); !st.ok()) return std::move(st).take_error();
  // Every failed migration leaves the old file where it was: the start goes on without it,
  // and a later start tries again.
  if (auto st = manager->migrate_gigaam_layout(); !st.ok())
    LOG_WARN(kModelLogTarget, "GigaAM migration did not run; {} stays in place: {}",
             (manager->models_dir_ / kGigaamOldFile).string(), st.error());
  manager->cleanup_interrupted();
  manager->auto_select_model();
  return manager;
}

Status ModelManager::migrate_resource_models() {
  for (const char* name : kResourceModels) {
    const fs::path resource = app_.resolve_resource(std::string("resources/models/") + name);
    std::error_code ec;
    // A build without this resource is no error; the model is skipped.
    if (resource.empty() || !fs::exists(fs::status(resource, ec))) continue;
    const fs::path target = models_dir_ / name;
    // A file the user already has under this name is left alone, whatever it contains.
    if (path_exists(target)) continue;
    LOG_INFO(kModelLogTarget, "Migrating bundled model {} to user directory", name);
    fs::copy_file(resource, target, fs::copy_options::none, ec);
    if (ec) {
      return make_error(fmt::format("Failed to copy bundled model {} to {}: {}", resource.string(),
                                    target.string(), ec.message()));
    }
    LOG_INFO(kModelLogTarget, "Successfully migrated {}", name);
  }
  return {};
}

// The new folder is assembled under a working name (vocabulary first, then the moved model)
// and renamed into place last, so no failure leaves a folder that later starts would take as
// migrated while it lacks its vocabulary; on failure the model file goes back where it was.
Status ModelManager::migrate_gigaam_layout() {
  const fs::path old_file = models_dir_ / kGigaamOldFile;
  const fs::path new_dir = models_dir_ / kGigaamFolder;
  // Nothing to do without the old file, and an existing new folder is never touched or merged
  // into.
  if (!path_exists(old_file) || path_exists(new_dir)) return {};

  LOG_INFO(kModelLogTarget, "Migrating GigaAM from single-file to directory format");
  const fs::path vocab = app_.resolve_resource("resources/models/gigaam_vocab.txt");
  if (log::enabled(log::Level::Info, kModelLogTarget)) {
    LOG_INFO(kModelLogTarget, "Resolved vocab path: {} (exists: {})", vocab.string(), path_exists(vocab));
    LOG_INFO(kModelLogTarget, "Old file: {} (exists: {})", old_file.string(), path_exists(old_file));
    LOG_INFO(kModelLogTarget, "New dir: {} (exists: {})", new_dir.string(), path_exists(new_dir));
  }

  // Checked before anything on disk changes, so a missing vocabulary leaves the old file usable.
  if (!path_exists(vocab))
    return make_error(fmt::format("GigaAM migration: vocabulary {} not found", vocab.string()));

  const fs::path building = models_dir_ / kGigaamBuildingFolder;
  const fs::path moved_model = building / "model.int8.onnx";
  std::error_code ec;
  if (path_exists(building)) {
    // A crash during an earlier attempt: the model file is back in place or still in there.
    if (path_exists(moved_model)) {
      // Clearing the folder would delete a model file, so the choice is left to the user.
      return make_error(
          fmt::format("GigaAM migration: {} holds a model from an earlier attempt; "
                      "move it back to {} or remove the folder",
                      building.string(), old_file.string()));
    }
    if (auto st = remove_all_within(models_dir_, building); !st.ok()) {
      return make_error(fmt::format("GigaAM migration: cannot clear {}: {}", building.string(), st.error()));
    }
  }
  fs::create_directories(building, ec);
  if (ec) {
    return make_error(fmt::format("GigaAM migration: cannot create {}: {}", building.string(), ec.message()));
  }
  // Must run only while the model is not inside the folder, as it deletes everything there. Its
  // own result is dropped because the caller reports the error that led to it.
  const auto abandon = [&] { (void)remove_all_within(models_dir_, building); };

  fs::copy_file(vocab, building / "vocab.txt", fs::copy_options::none, ec);
  if (ec) {
    abandon();
    return make_error(
        fmt::format("GigaAM migration: cannot copy vocabulary {}: {}", vocab.string(), ec.message()));
  }
  // Up to this point the old file has not been touched, so both failures above need only drop the
  // working folder.
  fs::rename(old_file, moved_model, ec);
  if (ec) {
    abandon();
    return make_error(fmt::format("GigaAM migration: cannot move {} to {}: {}", old_file.string(),
                                  moved_model.string(), ec.message()));
  }
  fs::rename(building, new_dir, ec);
  if (ec) {
    const std::string reason = ec.message();
    std::error_code back;
    fs::rename(moved_model, old_file, back);
    // The folder is removed only once the model is back in its old place; if that move failed too,
    // the folder holds the model and has to stay.
    if (!back) abandon();
    return make_error(fmt::format("GigaAM migration: cannot rename {} to {}: {}", building.string(),
                                  new_dir.string(), reason));
  }

  const fs::path partial = models_dir_ / (std::string(kGigaamOldFile) + ".partial");
  // The migration has already succeeded here, so a leftover partial download that cannot be
  // deleted does not turn it into a failure.
  if (path_exists(partial)) (void)remove_file_within(models_dir_, partial);
  LOG_INFO(kModelLogTarget, "GigaAM migration complete");
  return {};
}

// Copies the records under the lock and sorts the copy after releasing it. The map has no fixed
// order, so records that tie on every sort key may change places between calls.
std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> models;
  {
    std::lock_guard lock(registry_mutex_);
    models.reserve(registry_.size());
    for (const auto& [id, model] : registry_) models.push_back(model);
  }
  sort_models_for_listing(models);
  return models;
}

// Returns a copy, so the caller can keep it while other threads change or erase the record.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(std::string(id));
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

namespace {

void apply_capabilities(ModelInfo& m, const LoadedCapabilities& capabilities) {
  m.supports_streaming = capabilities.streaming;
  m.supports_translation = capabilities.translation;
  m.supports_language_detection = capabilities.language_detection;
  std::vector<std::string> normalised = collect_string_set(capabilities.languages);
  // An empty list leaves the record's languages and its selection flag as they were. Otherwise one
  // language turns selection off, as there is nothing to choose, and two or more turn it on.
  if (!normalised.empty()) {
    m.supports_language_selection = normalised.size() > 1;
    m.supported_languages = std::move(normalised);
  }
}

}  // namespace

void ModelManager::update_model_capabilities(std::string_view id, bool supports_streaming,
                                             bool supports_translation, bool supports_language_detection,
                                             const std::vector<std::string>& languages,
                                             const fs::path& loaded_file) {
  // The registry is updated first and the memory file afterwards, each under its own lock and
  // never both at once. A failure in the file part is therefore only logged: the running
  // application already has the new values.
  const LoadedCapabilities capabilities{supports_streaming, supports_translation, supports_language_detection,
                                        languages};
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::string(id));
    if (it == registry_.end()) return;
    apply_capabilities(it->second, capabilities);
  }
  // Without a file there is nothing to tie the capabilities to, so they last only until the
  // application ends.
  if (loaded_file.empty()) return;
  // Done before the memory lock is taken, so that looking at the file on disk holds up no other
  // thread.
  auto record = remember(loaded_file, capabilities);
  if (!record) return;
  // Held from reading to writing: two models loaded at the same time would otherwise both start
  // from the old file, and the later write would lose the other's record.
  std::lock_guard lock(memory_mutex_);
  auto memory = read_capability_memory(capability_memory_);
  // An unreadable memory is started afresh: it only saves a wait for the next load.
  if (!memory.ok()) LOG_WARN(kModelLogTarget, "Replacing the model capability memory: {}", memory.error());
  CapabilityMemory kept = memory.ok() ? std::move(*memory) : CapabilityMemory{};
  auto known = kept.find(std::string(id));
  // The file is written again only if the capabilities, path, size or modification time differ, so
  // loading an unchanged model does not rewrite it.
  if (known != kept.end() && known->second.capabilities == capabilities &&
      known->second.file == record->file && known->second.file_size == record->file_size &&
      known->second.modified_ns == record->modified_ns)
    return;
  kept.insert_or_assign(std::string(id), std::move(*record));
  if (Status written = write_capability_memory(capability_memory_, kept); !written)
    LOG_WARN(kModelLogTarget, "Failed to keep model {}'s capabilities: {}", id, written.error());
}

namespace {

// Whether a record names `model`'s own file: its file (or folder) in the models folder, or its
// file in the model-hub cache, where a load finds it. The memory file may have been written by
// anyone who could write the data folder: a record naming another path (a system folder, whose
// stamp would be a walk of all of it) is not used, and nothing outside the models folder is
// walked.
bool names_own_file(const RememberedCapabilities& record, const ModelInfo& model,
                    const fs::path& models_dir) {
  // The comparison works on the path text: "models/./a.gguf" and "models/a.gguf" are equal, but
  // links are not resolved.
  const fs::path named = record.file.lexically_normal();
  if (const HuggingFaceSource* hub = model.hugging_face()) {
    // The revision of the source is tried first, then "main"; either snapshot counts as the
    // model's own file.
    for (const std::string& revision : {hub->revision, std::string("main")}) {
      auto hit = hf_cache_snapshot_path(hub->repo_id, model.filename, revision);
      std::error_code error;
      // A folder is refused even when the path matches, since its stamp would need a walk outside
      // the models folder.
      if (hit && hit->lexically_normal() == named) return !fs::is_directory(*hit, error);
    }
  }
  // Hub models whose cache path did not match get here as well and may still match a file in the
  // models folder.
  const fs::path base = models_dir.lexically_normal();
  const fs::path own = (base / fs::path(model.filename)).lexically_normal();
  const fs::path relative = own.lexically_relative(base);
  // Keeps file names from leading out of the folder: with base "/d/models" the name "../x" gives
  // "/d/x", whose relative path starts with "..". An absolute name replaces the base when joined
  // and is caught the same way. The test for an empty path has to come before begin() is read.
  if (model.filename.empty() || relative.empty() || *relative.begin() == "..") return false;
  return own == named;
}

}  // namespace

void ModelManager::recall_capabilities(const fs::path& capability_memory, const fs::path& models_dir,
                                       ModelRegistry& registry) {
  auto memory = read_capability_memory(capability_memory);
  if (!memory.ok()) {
    LOG_WARN(kModelLogTarget, "Model capability memory not read: {}", memory.error());
    return;
  }
  for (const auto& [id, record] : *memory) {
    auto it = registry.find(id);
    // The path test comes before still_holds(), so a record naming a foreign path is dropped
    // before its file is checked.
    if (it == registry.end() || !names_own_file(record, it->second, models_dir) || !still_holds(record))
      continue;
    apply_capabilities(it->second, record.capabilities);
  }
}

// Handles a model whose files are gone. Custom models and non-default catalog files lose their
// record; others stay listed as not downloaded. `id` must not refer to the registry's own key,
// because it is logged after the record may have been erased.
void ModelManager::mark_model_unavailable(std::string_view id) {
  // The outcome is noted under the lock and acted on after it is released, so a listener of the
  // event that calls back into the manager does not block on registry_mutex_.
  enum class Change { None, Removed, Marked } change = Change::None;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::string(id));
    if (it != registry_.end()) {
      const ModelInfo& m = it->second;
      const auto* hf = m.hugging_face();
      if (m.is_custom || (hf && is_non_default_catalog_quant(hf->repo_id, m.filename))) {
        // Ends the life of the record, so `m` and `hf` must not be used after it.
        registry_.erase(it);
        change = Change::Removed;
      } else {
        it->second.is_downloaded = false;
        change = Change::Marked;
      }
    }
  }
  if (change == Change::Removed) {
    LOG_INFO(kModelLogTarget, "Removing vanished discovered model '{}'", id);
  } else if (change == Change::Marked) {
    LOG_INFO(kModelLogTarget, "Marking model '{}' as unavailable on disk", id);
  } else {
    // An unknown id changed nothing, so no event is sent.
    return;
  }
  (void)app_.emit("models-updated");
}

}  // namespace parlen
