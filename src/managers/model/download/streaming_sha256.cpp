/*
 * Hashes a growing file on a second thread that trails the writer. advance() raises the count of
 * written bytes and wakes the thread, which reads the file up to that count and sleeps again.
 * finish() marks the end and waits for the outcome; the destructor gives up an unfinished hash and
 * joins the thread. Bytes must be in the file before advance() counts them.
 */
#include "src/managers/model/download/streaming_sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/managers/model/download/partial_file.h"

namespace parlen {

namespace {

constexpr size_t kReadBlockBytes = 1u << 20;

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Hashing starts at byte 0 whatever the count, so the bytes of an earlier attempt are covered too,
// while new ones arrive.
StreamingSha256::StreamingSha256(std::filesystem::path path, uint64_t already_written)
    : path_(std::move(path)), written_(already_written), thread_([this] { run(); }) {}

StreamingSha256::~StreamingSha256() {
  {
    std::lock_guard lock(mutex_);
    // Closing alone would let the thread hash all that is left; this flag stops it before its next
    // read. The join below must finish before the members it uses are destroyed.
    if (!outcome_) abandoned_ = true;
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StreamingSha256::advance(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    written_ += bytes;
  }
  changed_.notify_all();
}

Result<std::string> StreamingSha256::finish() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

void StreamingSha256::run() {
  // Each way out of run() has to pass through here, or finish() would wait forever.
  const auto conclude = [&](Result<std::string> outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  };
  DigestContext digest;
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    return conclude(make_error("SHA-256 is not available"));
  }
  const Fd file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return conclude(make_error(os_error_text(errno)));
  std::vector<unsigned char> block(kReadBlockBytes);
  uint64_t hashed = 0;
  for (;;) {
    uint64_t target = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return hashed < written_ || closing_; });
      if (hashed >= written_) break;  // closing, and everything written is hashed
      // The count is copied so that reading and hashing run without the lock and advance() is not
      // held up. With 1 MiB hashed and 3 MiB written, the inner loop covers 2 MiB before looking
      // again.
      target = written_;
    }
    while (hashed < target) {
      if (abandoned_) return conclude(make_error("abandoned"));
      const size_t want = static_cast<size_t>(std::min<uint64_t>(target - hashed, block.size()));
      const ssize_t got = ::pread(file.fd, block.data(), want, static_cast<off_t>(hashed));
      if (got < 0 && errno == EINTR) continue;
      // A read of zero means the file is shorter than announced. That sets no errno, so EIO stands
      // in for it.
      if (got <= 0) return conclude(make_error(os_error_text(got < 0 ? errno : EIO)));
      EVP_DigestUpdate(digest.ctx, block.data(), static_cast<size_t>(got));
      hashed += static_cast<uint64_t>(got);
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.ctx, out, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 0xf];
  }
  conclude(std::move(hex));
}

}  // namespace parlen
