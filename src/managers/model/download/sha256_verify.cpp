/*
 * Computes file digests and decides the fate of a downloaded file. Both digest functions share one
 * read loop, which can hash a size-dependent prefix ahead of the content. verify_download_sha256
 * wraps sha256_file_task with events and turns exceptions into errors; the task compares the
 * digest and deletes the file on a mismatch or a failed digest. On failure no completion event is
 * sent, so the returned error is the caller's one sign of it.
 */
#include "src/managers/model/download/sha256_verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "src/managers/model/download/partial_file.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// Closes the descriptor on each way out of the digest function, including its early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives index 10, "a", then index 15, "f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

namespace {

// The digest of `prefix(size)` followed by the file's content.
Result<std::string> file_digest_hex(const std::filesystem::path& path, const EVP_MD* type,
                                    const char* type_name, std::string (*prefix)(uint64_t size) = nullptr) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return make_error(os_error_text(errno));
  DigestContext digest;
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, type, nullptr) != 1) {
    return make_error(fmt::format("{} is not available", type_name));
  }
  // The prefix contains the size, so the size must be known before any content is hashed. It is
  // taken from the open descriptor, hence from the same file that is read below even if the path
  // is replaced meanwhile.
  if (prefix) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return make_error(os_error_text(errno));
    const std::string head = prefix(static_cast<uint64_t>(st.st_size));
    EVP_DigestUpdate(digest.ctx, head.data(), head.size());
  }
  std::vector<unsigned char> block(kBlockBytes);
  for (;;) {
    const ssize_t got = ::read(file.fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    // Zero bytes read means the end of the file; a short read is hashed as it is and the loop goes
    // on.
    if (got == 0) break;
    EVP_DigestUpdate(digest.ctx, block.data(), static_cast<size_t>(got));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.ctx, out, &length);
  return hex(out, length);
}

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  return file_digest_hex(path, EVP_sha256(), "SHA-256");
}

Result<std::string> git_blob_id_file_hex(const std::filesystem::path& path) {
  // For a 12-byte file the prefix is "blob 12" and a NUL, 8 bytes in all. The NUL is built as a
  // one-character string because appending the literal "\0" would stop at the terminator and add
  // nothing.
  return file_digest_hex(path, EVP_sha1(), "SHA-1",
                         [](uint64_t size) { return "blob " + std::to_string(size) + std::string(1, '\0'); });
}

Status sha256_file_task(const std::filesystem::path& path, const std::optional<std::string>& expected_sha256,
                        const std::string& model_id, std::optional<Result<std::string>> computed) {
  if (!expected_sha256) return {};
  // A digest handed in saves reading the file again. An error handed in is not retried from disk;
  // it takes the failure path below.
  Result<std::string> actual = computed ? std::move(*computed) : sha256_file_hex(path);
  std::error_code ignored;
  // An error code from the removal is dropped, so the caller gets the reason the check failed and
  // not a secondary one.
  if (!actual.ok()) {
    std::filesystem::remove(path, ignored);
    return make_error(
        fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id, actual.error()));
  }
  if (*actual == *expected_sha256) {
    LOG_INFO(kDownloadLogTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  LOG_WARN(kDownloadLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id,
           *expected_sha256, *actual);
  std::filesystem::remove(path, ignored);
  return make_error(
      fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

Status verify_download_sha256(const std::optional<std::string>& expected_sha256, const std::string& model_id,
                              const std::filesystem::path& path, const DownloadEventCallback& on_event,
                              std::optional<Result<std::string>> computed) {
  on_event({DownloadEvent::Kind::VerificationStarted, {}});
  Status outcome;
  // Exceptions from the check, such as a failed allocation, become an error result here, so
  // callers have one failure path.
  try {
    outcome = sha256_file_task(path, expected_sha256, model_id, std::move(computed));
  } catch (const std::exception& e) {
    return make_error(fmt::format("SHA256 task panicked: {}", e.what()));
  }
  if (!outcome.ok()) return outcome;
  on_event({DownloadEvent::Kind::VerificationCompleted, {}});
  return {};
}

}  // namespace parlen
