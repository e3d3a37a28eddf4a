#pragma once
// Unpacking of a folder model's downloaded archive: into "<file>.extracting" beside the final
// folder, then moved into place, so the final folder appears only complete. While it runs the
// model is in the manager's set of models being extracted, which keeps the start-up clean-up
// away from the working folder.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

Status extract_model_archive(ModelManager& manager, const std::string& model_id, const std::string& filename,
                             const std::filesystem::path& partial_path);

}  // namespace parlen
