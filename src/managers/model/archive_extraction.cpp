#include "src/managers/model/archive_extraction.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "src/managers/model/download/partial_file.h"
#include "src/managers/model/download/tar_gz_unpack.h"
#include "src/managers/model/download_progress.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Keeps the model in the set of models being extracted for its lifetime.
class ExtractingMark {
 public:
  ExtractingMark(ExtractingModels& set, std::string id) : set_(set), id_(std::move(id)) {
    std::lock_guard lock(set_.mutex);
    set_.ids.insert(id_);
  }
  ~ExtractingMark() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    std::lock_guard lock(set_.mutex);
    set_.ids.erase(id_);
  }

 private:
  ExtractingModels& set_;
  std::string id_;
  bool released_ = false;
};

Error fs_error(const std::error_code& ec) {
  return make_error(os_error_text(ec.value()));
}

// The unpacking failed: nothing of it is kept, so the next download starts from byte 0.
Error report_extraction_failure(AppHandle& app, const std::string& model_id, const std::string& unpack_error,
                                const fs::path& working, const fs::path& partial_path, ExtractingMark& mark) {
  const std::string text = fmt::format("Failed to extract archive: {}", unpack_error);
  std::error_code ignored;
  fs::remove_all(working, ignored);
  fs::remove(partial_path, ignored);
  mark.release();
  EventPayload payload;
  payload["model_id"] = model_id;
  payload["error"] = text;
  (void)app.emit("model-extraction-failed", payload);
  return make_error(text);
}

}  // namespace

Status extract_model_archive(ModelManager& manager, const std::string& model_id, const std::string& filename,
                             const fs::path& partial_path) {
  AppHandle& app = manager.app_handle();
  ExtractingMark mark(*manager.extracting_models(), model_id);
  (void)emit_model_id_event(app, "model-extraction-started", model_id);
  LOG_INFO(kModelLogTarget, "Extracting archive for directory-based model: {}", model_id);

  const fs::path working = manager.models_dir() / (filename + ".extracting");
  const fs::path final_dir = manager.models_dir() / filename;
  std::error_code ec;
  fs::remove_all(working, ec);
  fs::create_directories(working, ec);
  if (ec) return fs_error(ec);

  {
    const int fd = ::open(partial_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    ::close(fd);
  }
  if (auto st = unpack_tar_gz(partial_path, working); !st.ok()) {
    return report_extraction_failure(app, model_id, st.error(), working, partial_path, mark);
  }

  std::vector<fs::path> folders;
  fs::directory_iterator listing(working, ec);
  if (ec) return fs_error(ec);
  // Stepped with an error code: an entry that cannot be read ends the listing (the iterator
  // cannot go past it) instead of throwing out of the extraction.
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) {
      LOG_WARN(kModelLogTarget, "Failed to read an entry of {}: {}", working.string(), ec.message());
      break;
    }
    std::error_code entry_ec;
    if (listing->is_directory(entry_ec) && !listing->is_symlink(entry_ec)) folders.push_back(listing->path());
  }
  const bool single_folder = folders.size() == 1;
  const fs::path source = single_folder ? folders.front() : working;
  // The folder that becomes the model's holds every link's target: `top/x -> ../other` was
  // inside the unpacking folder but would lead beside the model once `top` is moved.
  if (auto st = check_links_stay_inside(source, working); !st.ok()) {
    return report_extraction_failure(app, model_id, st.error(), working, partial_path, mark);
  }

  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    fs::remove_all(final_dir, ec);
    if (ec) return fs_error(ec);
  }
  fs::rename(source, final_dir, ec);
  if (ec) return fs_error(ec);
  if (single_folder) fs::remove_all(working, ec);

  LOG_INFO(kModelLogTarget, "Successfully extracted archive for model: {}", model_id);
  mark.release();
  (void)emit_model_id_event(app, "model-extraction-completed", model_id);
  std::error_code ignored;
  fs::remove(partial_path, ignored);
  return {};
}

}  // namespace parlen
