/*
 * Writes float samples as a WAV file and prepares private folders. save_wav_file sends the header
 * and then each converted sample through a BufferedFile, which gathers them into larger writes,
 * and afterwards seeks back to fill in the two size fields. Errors are recorded inside
 * BufferedFile while the closing steps still run, and the recorded text becomes the returned
 * Status.
 */
#include "src/audio_toolkit/audio/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "src/utils/log.h"

namespace parlen::audio {

namespace {
constexpr const char* kTarget = "parlen_app_lib::audio_toolkit::audio::utils";
constexpr size_t kBufferSize = 8192;

// Reads errno, so it has to be called right after the failing system call, before another call can
// change it.
std::string os_error(const char* what, const std::filesystem::path& path) {
  return fmt::format("{} '{}': {}", what, path.string(), std::strerror(errno));
}

// Lowest byte first, as RIFF requires on any host: 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// An 8 KiB write-behind buffer over a file descriptor; the first error sticks.
class BufferedFile {
 public:
  BufferedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Closes the descriptor if close() has not run; bytes still in the buffer are not flushed here.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (used_ == buffer_.size() && !flush()) return false;
      const size_t take = std::min(n, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
    }
    return true;
  }
  bool flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t w = ::write(fd_, buffer_.data() + done, used_ - done);
      if (w < 0) {
        // An interrupted call wrote nothing, so the same range is tried again.
        if (errno == EINTR) continue;
        record(os_error("Failed to write", path_));
        // The rest is dropped, so that a later flush() does not send it to another file position.
        used_ = 0;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    used_ = 0;
    return true;
  }
  // Needs an empty buffer, so flush() must come first: pending bytes would otherwise land at
  // `offset` ahead of the value.
  bool write_at(off_t offset, uint32_t value) {
    uint8_t bytes[4];
    put_u32(bytes, value);
    if (::lseek(fd_, offset, SEEK_SET) < 0) {
      record(os_error("Failed to seek in", path_));
      return false;
    }
    return write(bytes, 4) && flush();
  }
  bool close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the descriptor again even if
    // closing fails.
    fd_ = -1;
    if (::close(fd) != 0) {
      record(os_error("Failed to close", path_));
      return false;
    }
    return true;
  }
  void record(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::filesystem::path path_;
  std::array<uint8_t, kBufferSize> buffer_{};
  size_t used_ = 0;
  std::string error_;
};
}  // namespace

int16_t float_to_pcm16(float sample) {
  // Comes first because comparisons with NaN are false, and the cast at the end would then be
  // undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 gives 16383.5 and so 16383; -1.0 gives -32767, and -32768 needs a sample below -1.0.
  const float scaled = std::trunc(sample * 32767.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

Status save_wav_file(std::filesystem::path path, std::vector<float> samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error("Failed to create", path));
  BufferedFile file(fd, path);
  // A file that already existed keeps its old mode through O_TRUNC; recordings are private.
  if (::fchmod(fd, 0600) != 0) file.record(os_error("Failed to set permissions on", path));

  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  uint8_t header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, 16000);
  // Bytes per second: 16000 samples of 2 bytes in one channel.
  put_u32(header + 28, 32000);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);

  // If fchmod failed, its recorded error keeps both the header and the samples from being written.
  bool ok = file.error().empty() && file.write(header, sizeof header);
  for (size_t i = 0; ok && i < samples.size(); ++i) {
    const int16_t v = float_to_pcm16(samples[i]);
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)};
    ok = file.write(bytes, 2);
  }
  // Even after a failure the sizes are written and what was buffered is flushed, so the
  // partial file on disk describes what it holds.
  ok = file.flush() && ok;
  // The RIFF size leaves out the first 8 bytes, so 44 - 8 = 36 header bytes count; 16000 samples
  // give 32036 here and 32000 below.
  ok = file.write_at(4, 36 + data_size) && ok;
  ok = file.write_at(40, data_size) && ok;
  ok = file.close() && ok;
  if (!ok) return make_error(file.error());
  LOG_DEBUG(kTarget, "Saved WAV file: {}", path.string());
  return {};
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(fmt::format("Failed to create folder '{}': {}", folder.string(), ec.message()));
  // The mode is set explicitly because the umask shapes what create_directories makes; it applies
  // to this folder, not to its parents.
  if (::chmod(folder.c_str(), 0700) != 0) return make_error(os_error("Failed to set permissions on", folder));
  return {};
}

}  // namespace parlen::audio
