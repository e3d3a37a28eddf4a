// Keeping the registry in line with the disk: discovery in the models folder and in the
// model hub's cache, the status refresh, and automatic model selection.

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/utf8.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/gguf_metadata.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/path_probe.h"
#include "src/managers/model/safe_paths.h"
#include "src/managers/model/text_utils.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Sizes are divided by this in whole numbers, so a file of 1,572,864 bytes is listed as 1 MB and
// one below 1,048,576 bytes as 0.
constexpr uint64_t kMiB = 1024 * 1024;

// The catalog model that lists a file of this name (any repository), with that file.
std::optional<std::pair<const CatalogModelInfo*, QuantFile>> catalog_file_named(std::string_view name) {
  // The first match in catalog order wins if several models list the same file name.
  for (const auto& info : catalog_model_infos()) {
    for (const auto& f : info.files) {
      if (f.filename == name) return std::make_pair(&info, f);
    }
  }
  return std::nullopt;
}

// The catalog model of this repository that lists a file of this name, with that file.
std::optional<std::pair<const CatalogModelInfo*, QuantFile>> catalog_file_in_repo(std::string_view repo_id,
                                                                                  std::string_view name) {
  for (const auto& info : catalog_model_infos()) {
    const auto* hf = std::get_if<HuggingFaceSource>(&info.source);
    // Models with another kind of source have no repository to compare and are passed over.
    if (!hf || hf->repo_id != repo_id) continue;
    for (const auto& f : info.files) {
      if (f.filename == name) return std::make_pair(&info, f);
    }
  }
  return std::nullopt;
}

void apply_capabilities(ModelInfo& m, const std::optional<GgufModelMetadata>& metadata) {
  GgufCapabilities caps = gguf_model_capabilities(metadata);
  m.supported_languages = std::move(caps.languages);
  m.supports_streaming = caps.supports_streaming;
  m.supports_translation = caps.supports_translation;
  m.supports_language_selection = caps.supports_language_selection;
  m.supports_language_detection = caps.supports_language_detection;
}

// Strips repeated endings too, so "a.gguf.gguf" becomes "a". This feeds the displayed name only;
// the id keeps the full file name.
std::string strip_gguf_endings(std::string name) {
  while (name.ends_with(".gguf")) name.resize(name.size() - 5);
  return name;
}

// The ref to read for a hub repository: "main" when it is a file, else the first other ref.
std::optional<std::string> choose_ref(const fs::path& refs) {
  if (is_regular_following(refs / "main")) return std::string("main");
  std::error_code ec;
  fs::directory_iterator it(refs, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The name later becomes a path component and the revision of the model's source, so it must
    // be valid text and a plain name. A revision with a slash is stored as a subdirectory and
    // fails the regular-file test below. Directory order is unspecified, so with several refs and
    // no "main" the choice among them is not fixed.
    if (!is_valid_utf8(name) || !is_plain_ref_name(name)) continue;
    if (is_regular_following(it->path())) return name;
  }
  return std::nullopt;
}

// Follows the cache layout from ref to commit to snapshot folder and registers the GGUF files
// directly inside that snapshot. A repository without a usable ref, commit or snapshot is skipped
// silently, because the cache is shared with other tools and may hold anything.
void discover_hf_repository(const fs::path& repo_dir, const std::string& repo_id,
                            const std::set<std::pair<std::string, std::string>>& known,
                            ModelRegistry& registry) {
  const auto ref = choose_ref(repo_dir / "refs");
  if (!ref) return;
  const auto commit = read_commit_id(repo_dir / "refs" / *ref);
  if (!commit) return;
  std::error_code ec;
  fs::directory_iterator it(repo_dir / "snapshots" / *commit, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!name.ends_with(".gguf")) continue;
    // Catches files already registered under some other id, such as a catalog id; the check on the
    // id below catches those registered as "repo/file".
    if (known.count({repo_id, name})) continue;
    const std::string id = fmt::format("{}/{}", repo_id, name);
    if (registry.count(id)) continue;

    // A catalog match is tried before the file is opened, so such a file gets its catalog entry
    // and its metadata is not read.
    if (auto found = catalog_file_in_repo(repo_id, name)) {
      ModelInfo m = found->first->to_model_info(found->second, ModelFileState{0, true, false});
      LOG_INFO(kModelLogTarget, "Discovered catalog quant in HF cache: {} ({})", m.id, repo_id);
      // The key is copied out first because the entry holding the id is moved in the same call.
      std::string key = m.id;
      registry.emplace(std::move(key), std::move(m));
      continue;
    }

    const auto metadata = read_gguf_metadata(it->path());
    // Stricter than the models folder, where a file without readable metadata is still registered:
    // the hub cache also holds models that have nothing to do with speech.
    if (!metadata || !metadata->architecture_supported) continue;
    std::error_code size_ec;
    // Snapshot entries are links, and file_size follows them to the blob. If it fails, the model
    // is still listed, with size 0.
    const uint64_t size = fs::file_size(it->path(), size_ec);
    ModelInfo m;
    m.id = id;
    m.name = gguf_model_name(*metadata).value_or(strip_gguf_endings(name));
    m.description = fmt::format("From Hugging Face cache: {}", repo_id);
    m.filename = name;
    // Keeps the ref that was actually found, so cleanup_interrupted() looks the file up under that
    // revision first.
    m.source = HuggingFaceSource{repo_id, *ref};
    m.size_mb = size_ec ? 0 : size / kMiB;
    m.is_downloaded = true;
    m.engine_type = EngineType::SpeechLibrary;
    apply_capabilities(m, metadata);
    LOG_INFO(kModelLogTarget, "Discovered HF cache model: {} ({})", id, repo_id);
    registry.emplace(id, std::move(m));
  }
}

}  // namespace

// Registers the .bin and .gguf files that lie in the models folder but are not yet in the
// registry. A missing folder counts as success with nothing found; an error is returned only when
// the folder exists but cannot be opened.
Status ModelManager::discover_models_dir(const fs::path& models_dir, ModelRegistry& registry) {
  std::error_code ec;
  if (!fs::exists(fs::status(models_dir, ec))) return {};

  // File names of the single-file models already registered; their ids may differ from the file
  // stem, so the later id checks alone would add them twice.
  std::set<std::string> known;
  for (const auto& [id, m] : registry) {
    if (m.engine_type == EngineType::SpeechLibrary && !m.is_directory) known.insert(m.filename);
  }

  fs::directory_iterator it(models_dir, ec);
  if (ec) return make_error(fmt::format("{}: {}", models_dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      LOG_WARN(kModelLogTarget, "Failed to read directory entry: {}", ec.message());
      break;  // the iterator cannot go on after an error
    }
    const fs::path path = it->path();
    if (!is_regular_following(path)) continue;
    const std::string name = path.filename().string();
    // Leaves out hidden files and names that are not valid UTF-8, since the name becomes the id
    // and display text.
    if (!is_valid_utf8(name) || name.starts_with('.') || name.size() < 4) continue;

    std::string stem;
    bool is_gguf;
    if (name.ends_with(".bin")) {
      stem = name.substr(0, name.size() - 4);
      is_gguf = false;
    } else if (name.size() > 4 && name.ends_with(".gguf")) {
      // Takes off one ending only: "tiny.q5.gguf" gets the id "tiny.q5".
      stem = name.substr(0, name.size() - 5);
      is_gguf = true;
    } else {
      continue;
    }
    if (known.count(name)) continue;

    // The folder does not record which repository a file came from, so the name alone decides
    // whether it is a catalog file.
    if (auto found = catalog_file_named(name)) {
      ModelInfo m = found->first->to_model_info(found->second, ModelFileState{0, true, false});
      if (registry.count(m.id)) continue;
      LOG_INFO(kModelLogTarget, "Discovered catalog quant in models dir: {} ({})", m.id, name);
      std::string key = m.id;
      registry.emplace(std::move(key), std::move(m));
      continue;
    }

    // "a.bin" and "a.gguf" share the id "a"; whichever the directory lists first is registered and
    // the other is skipped.
    if (registry.count(stem)) continue;
    std::error_code size_ec;
    uint64_t size = fs::file_size(path, size_ec);
    if (size_ec) {
      LOG_WARN(kModelLogTarget, "Failed to get metadata for {}: {}", name, size_ec.message());
      size = 0;
    }
    // A .bin file goes on without metadata: its name then comes from the stem, and its
    // capabilities are whatever gguf_model_capabilities() gives for none.
    const std::optional<GgufModelMetadata> metadata = is_gguf ? read_gguf_metadata(path) : std::nullopt;
    ModelInfo m;
    m.id = stem;
    m.name =
        (metadata ? gguf_model_name(*metadata) : std::nullopt).value_or(display_name_from_file_stem(stem));
    m.description = "Not officially supported";
    m.filename = name;
    m.source = LocalSource{};
    m.size_mb = size / kMiB;
    m.is_downloaded = true;
    // Marks the entry as one that cleanup_interrupted() removes once its file is gone.
    m.is_custom = true;
    m.engine_type = EngineType::SpeechLibrary;
    apply_capabilities(m, metadata);
    LOG_INFO(kModelLogTarget, "Discovered custom model: {} ({}, {} MB, streaming: {})", stem, name, m.size_mb,
             m.supports_streaming);
    registry.emplace(stem, std::move(m));
  }
  return {};
}

void ModelManager::discover_hf_cache(ModelRegistry& registry) {
  const auto root = hf_hub_cache_root();
  if (!root || !is_directory_following(*root)) return;

  // Pairs rather than bare file names, because different repositories may hold files of the same
  // name.
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& [id, m] : registry) {
    if (const auto* hf = m.hugging_face()) known.insert({hf->repo_id, m.filename});
  }

  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Invalid bytes are replaced in this text only; the folder itself is opened through the
    // iterator's original path.
    const std::string name = utf8_lossy(it->path().filename().string());
    const auto repo_id = hf_repo_id_from_folder_name(name);
    if (!repo_id) continue;
    discover_hf_repository(it->path(), *repo_id, known, registry);
  }
}

// Recomputes each model's state from the disk, removes leftovers of broken-off extractions and
// drops entries that have no reason to stay without their file.
void ModelManager::cleanup_interrupted() {
  std::set<std::string> downloading;
  {
    // The ids are copied and this lock is released before the registry lock is taken, so the two
    // are not held together here.
    std::lock_guard lock(cancel_tokens_->mutex);
    for (const auto& [id, token] : cancel_tokens_->tokens) downloading.insert(id);
  }

  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> vanished;
  HfSnapshotLookup hub_cache;
  for (auto& [id, m] : registry_) {
    const fs::path model_path = models_dir_ / m.filename;
    if (const auto* hf = m.hugging_face()) {
      // A hub model counts as present if it is cached at its own revision, cached at "main", or
      // lies in the models folder. The second lookup is skipped when it would repeat the first.
      m.is_downloaded =
          hub_cache.find(hf->repo_id, m.filename, hf->revision).has_value() ||
          (hf->revision != "main" && hub_cache.find(hf->repo_id, m.filename, "main").has_value()) ||
          exists_following(model_path);
    } else if (m.is_directory) {
      bool extracting;
      {
        // Taken while registry_mutex_ is held, so code that needs both locks must take them in
        // this order or risk a deadlock.
        std::lock_guard extracting_lock(extracting_->mutex);
        extracting = extracting_->ids.count(id) > 0;
      }
      const fs::path working = models_dir_ / (m.filename + ".extracting");
      // A working folder without a running extraction is a leftover. The check on the running set
      // keeps this refresh from deleting files that are still being unpacked.
      if (exists_following(working) && !extracting) {
        LOG_WARN(kModelLogTarget, "Cleaning up interrupted extraction for model: {}", id);
        (void)remove_all_within(models_dir_, working);
      }
      m.is_downloaded = is_directory_following(model_path);
    } else {
      m.is_downloaded = exists_following(model_path);
    }
    m.is_downloading = false;
    const fs::path partial = models_dir_ / (m.filename + ".partial");
    std::error_code ec;
    const uint64_t partial_size = exists_following(partial) ? fs::file_size(partial, ec) : 0;
    // On failure file_size returns the largest value of its type, so the error code has to be
    // checked before the number is used.
    m.partial_size = ec ? 0 : partial_size;

    // A model being downloaded may have no finished file yet, and its entry must survive until the
    // download ends.
    if (!m.is_downloaded && !downloading.count(id)) {
      const auto* hf = m.hugging_face();
      // Only custom models and non-default catalog quants are dropped; other entries stay, marked
      // as not downloaded, so they can still be offered.
      if (m.is_custom || (hf && is_non_default_catalog_quant(hf->repo_id, m.filename))) {
        vanished.push_back(id);
      }
    }
  }
  // Erased after the loop, since erasing the current entry inside it would invalidate the
  // iterator.
  for (const auto& id : vanished) registry_.erase(id);
}

// Clears a selection whose model is gone, then, once onboarding is complete, selects the first
// downloaded model if none is selected. With nothing downloaded the selection stays empty.
void ModelManager::auto_select_model() {
  AppSettings settings = load_stored_settings(app_);
  if (!settings.selected_model.empty()) {
    bool available;
    {
      std::lock_guard lock(registry_mutex_);
      auto it = registry_.find(settings.selected_model);
      available = it != registry_.end() && it->second.is_downloaded;
    }
    if (!available) {
      LOG_INFO(kModelLogTarget, "Selected model '{}' is not available on disk; clearing selection",
               settings.selected_model);
      const std::string stale = settings.selected_model;
      settings = update_settings(app_, [&](AppSettings& s) {
        // Compared again inside the update, so a selection changed since the settings were loaded
        // is not wiped.
        if (s.selected_model == stale) s.selected_model.clear();
      });
    }
  }
  // Comes after the clearing step, so a stale selection is removed even during onboarding.
  if (!settings.onboarding_completed) {
    LOG_DEBUG(kModelLogTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!settings.selected_model.empty()) return;

  for (const auto& m : get_available_models()) {
    if (!m.is_downloaded) continue;
    LOG_INFO(kModelLogTarget, "Auto-selecting model: {} ({})", m.id, m.name);
    update_settings(app_, [&](AppSettings& s) { s.selected_model = m.id; });
    LOG_INFO(kModelLogTarget, "Successfully auto-selected model: {}", m.id);
    return;
  }
}

}  // namespace parlen
