#pragma once
// Checks a downloaded file against its expected SHA-256 before it is moved into place. A file
// that fails the check, or cannot be read for it, is deleted so the next download starts
// afresh.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "src/managers/model/download_progress.h"

namespace parlen {

inline constexpr const char* kDownloadLogTarget = "parlen_app_lib::managers::model::download";

// The file's SHA-256 as 64 lowercase hexadecimal digits, read in 64 KiB blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The file's git blob id, 40 lowercase hexadecimal digits: the SHA-1 of "blob {size}\0"
// followed by the content, which a model hub gives as the ETag of a file kept in git itself.
Result<std::string> git_blob_id_file_hex(const std::filesystem::path& path);

// The blocking check: nothing to do without a digest; the digest must match byte for byte
// (no case folding). `computed` is the file's digest when the caller hashed it while writing
// it (or the text of why that failed); otherwise the file is read.
Status sha256_file_task(const std::filesystem::path& path, const std::optional<std::string>& expected_sha256,
                        const std::string& model_id,
                        std::optional<Result<std::string>> computed = std::nullopt);

// Announces the check, runs it, and announces success; also without a digest.
Status verify_download_sha256(const std::optional<std::string>& expected_sha256, const std::string& model_id,
                              const std::filesystem::path& path, const DownloadEventCallback& on_event,
                              std::optional<Result<std::string>> computed = std::nullopt);

}  // namespace parlen
