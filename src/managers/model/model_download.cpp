/*
 * Runs one model's download from start to finish, choosing the route by the kind of source. Hub
 * models are handed to download_hf_model(), while plain URLs are fetched here into a ".partial"
 * file that is then renamed or unpacked. The registry flags change only after the content is in
 * place, and the completion event follows last.
 */
#include "src/managers/model/model_download.h"

#include <fmt/format.h>

#include "src/managers/model/archive_extraction.h"
#include "src/managers/model/download/partial_file.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// The built-in models list their size in whole megabytes, rounded; a quarter more, and one
// megabyte, leaves room for any rounding while an endless body is still cut off early.
constexpr uint64_t kMegabyte = 1024 * 1024;
// For a model that lists no size.
constexpr uint64_t kUnsizedModelLimit = 16 * 1024 * kMegabyte;

uint64_t direct_download_size_limit(const ModelInfo& model) {
  if (model.size_mb == 0) return kUnsizedModelLimit;
  // Dividing before multiplying stays exact, as a megabyte is a multiple of 4. A model listed at
  // 100 MB may send up to 126 MB.
  return model.size_mb * kMegabyte / 4 * 5 + kMegabyte;
}

DownloadStatus download_from_url(ModelManager& manager, const ModelInfo& model, const UrlSource& source,
                                 const DirectDownloadOptions& options) {
  const fs::path model_path = manager.models_dir() / model.filename;
  const fs::path partial_path = manager.models_dir() / fmt::format("{}.partial", model.filename);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present. The leftover
  // partial file is then removed and the flags are refreshed from disk.
  if (fs::exists(fs::symlink_status(model_path, ec))) {
    std::error_code ignored;
    fs::remove(partial_path, ignored);
    manager.cleanup_interrupted();
    return DownloadStatus::success();
  }

  auto token = register_download(manager, model.id);
  if (!token.ok()) return {token.error(), true};
  // Stays armed through the early returns below; only the success path disarms it and unregisters
  // the download itself.
  DownloadGuard guard(manager, model.id);

  DirectDownloadOptions bounded = options;
  if (!bounded.size_limit) bounded.size_limit = direct_download_size_limit(model);
  auto outcome = download_url_resumable(std::nullopt, manager.app_handle(), model.id, source.url,
                                        partial_path, *token, source.sha256, bounded);
  if (!outcome.ok()) return DownloadStatus::failure(outcome.error());
  // A cancellation is reported as success, without the completion event or any change to the flags
  // here.
  if (outcome->cancelled) {
    LOG_INFO(kModelLogTarget, "Download cancelled for: {}", model.id);
    return DownloadStatus::success();
  }
  if (model.is_directory) {
    if (auto st = extract_model_archive(manager, model.id, model.filename, partial_path); !st.ok()) {
      return DownloadStatus::failure(st.error());
    }
  } else {
    // Both paths share a folder, so the rename copies nothing and the final name appears only with
    // the whole content behind it.
    fs::rename(partial_path, model_path, ec);
    if (ec) return DownloadStatus::failure(os_error_text(ec.value()));
  }

  guard.disarm();
  manager.with_model(model.id, [](ModelInfo& m) {
    m.is_downloaded = true;
    m.is_downloading = false;
    m.partial_size = 0;
  });
  // Flags first, then the registration, then the event: a listener that reacts at once finds the
  // model downloaded and no longer registered as running.
  unregister_download(manager, model.id);
  (void)emit_model_id_event(manager.app_handle(), "model-download-complete", model.id);
  LOG_INFO(kModelLogTarget, "Successfully downloaded model {} to {}", model.id, model_path.string());
  return DownloadStatus::success();
}

}  // namespace

DownloadStatus run_model_download(ModelManager& manager, const std::string& model_id,
                                  const ModelDownloadOptions& options) {
  const auto model = manager.get_model_info(model_id);
  if (!model) return DownloadStatus::failure(fmt::format("Model not found: {}", model_id));
  // Checked before anything else so a second request never touches the running download's
  // files, flags or token.
  if (is_download_registered(manager, model_id)) {
    return {fmt::format("Model {} is already downloading", model_id), true};
  }
  if (const auto* url = std::get_if<UrlSource>(&model->source)) {
    return download_from_url(manager, *model, *url, options.direct);
  }
  if (const auto* hf = model->hugging_face()) {
    return download_hf_model(manager, *model, hf->repo_id, hf->revision, options.hub);
  }
  // Reached by models with neither a URL nor a hub source, such as the LocalSource files found in
  // the models folder.
  return DownloadStatus::failure("No download source for model");
}

}  // namespace parlen
