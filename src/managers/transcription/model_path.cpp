/*
 * Turns a registered model's id into a path on disk that could be opened a moment ago. The
 * registry's entry is read first, then the hub cache is tried for hub models, and last the models
 * folder, where a ".partial" neighbour also counts. Names pass the component check before they are
 * joined to a folder or looked up in the cache. Missing files are reported back to the registry,
 * while unreadable ones only give an error.
 */
#include "src/managers/transcription/model_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "src/managers/model/hf_cache.h"

namespace parlen {

namespace fs = std::filesystem;

bool is_safe_model_file_name(std::string_view name) {
  // A NUL is refused because the path later reaches open() as a C string, which would end there
  // and name another file.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // For "a/" the second round starts at the end of the name, so the part is empty and the name
    // is refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<fs::path> join_model_file(const fs::path& folder, std::string_view name) {
  if (!is_safe_model_file_name(name)) return std::nullopt;
  const fs::path base = folder.lexically_normal();
  fs::path joined = (base / fs::path(std::string(name))).lexically_normal();
  // Belt and braces: the component check above already keeps the join below the folder.
  const fs::path relative = joined.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return joined;
}

namespace {

// The error_code overload keeps a failed status from throwing. Links are followed, so a dangling
// one counts as missing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// A model that exists but cannot be read (its mode, an owner of its own) fails here with the
// system's reason, such as "Permission denied", rather than as a damaged model later.
Result<fs::path> readable(const fs::path& path) {
  // O_RDONLY opens folders as well as files, and O_NONBLOCK keeps a FIFO without a writer from
  // blocking the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return make_error(fmt::format("Cannot read the model {}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  return path;
}

std::optional<fs::path> hub_cache_hit(const ModelInfo& model, const HuggingFaceSource& hub) {
  if (!is_safe_model_file_name(model.filename)) return std::nullopt;
  // The model's own revision wins; "main" is only a second choice, and is not looked up twice.
  if (auto hit = hf_cache_snapshot_path(hub.repo_id, model.filename, hub.revision)) return hit;
  if (hub.revision != "main") return hf_cache_snapshot_path(hub.repo_id, model.filename, "main");
  return std::nullopt;
}

}  // namespace

Result<fs::path> resolve_model_path(ModelManager& models, std::string_view model_id) {
  const auto model = models.get_model_info(model_id);
  if (!model) return make_error(fmt::format("Model not found: {}", model_id));
  if (!model->is_downloaded) return make_error(fmt::format("Model not available: {}", model_id));
  if (model->is_downloading) return make_error(fmt::format("Model is currently downloading: {}", model_id));

  const HuggingFaceSource* hub = model->hugging_face();
  if (hub) {
    // A cache hit that cannot be opened ends in an error here, without falling back to the models
    // folder.
    if (auto hit = hub_cache_hit(*model, *hub)) return readable(*hit);
  }

  const auto candidate = join_model_file(models.models_dir(), model->filename);
  if (!candidate)
    return make_error(
        fmt::format("Model file name of {} is not a plain relative path: {}", model_id, model->filename));
  // += extends the last component, giving "m.bin.partial" beside "m.bin"; /= would name a child of
  // it.
  fs::path partial = *candidate;
  partial += ".partial";

  if (hub) {
    if (!path_exists(*candidate)) {
      models.mark_model_unavailable(model_id);
      return make_error(fmt::format("Complete model file not found in HF cache or models dir: {}", model_id));
    }
    // For a hub model the file itself decides, so a leftover partial is removed and a failed
    // removal is ignored. For the other models below, a partial means the model is incomplete.
    if (path_exists(partial)) {
      std::error_code ignored;
      fs::remove(partial, ignored);
    }
    return readable(*candidate);
  }
  if (!model->is_directory) {
    if (!path_exists(*candidate)) {
      models.mark_model_unavailable(model_id);
      return make_error(fmt::format("Complete model file not found: {}", model_id));
    }
    if (path_exists(partial)) return make_error(fmt::format("Model file is incomplete: {}", model_id));
    return readable(*candidate);
  }
  // A regular file in the folder's place fails here too, and marks the model unavailable.
  if (!is_folder(*candidate)) {
    models.mark_model_unavailable(model_id);
    return make_error(fmt::format("Complete model directory not found: {}", model_id));
  }
  if (path_exists(partial)) return make_error(fmt::format("Model directory is incomplete: {}", model_id));
  return readable(*candidate);
}

}  // namespace parlen
