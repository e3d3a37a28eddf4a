#include "src/lib/wav_format.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace parlen {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool read_exact(std::ifstream& in, unsigned char* buffer, size_t size) {
  in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

}  // namespace

Result<WavFormat> read_wav_format(const std::filesystem::path& path) {
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::directory) return make_error("Is a directory (os error 21)");
  // Opening a FIFO waits for a writer, and a device may never end: only regular files.
  if (!ec && kind != std::filesystem::file_type::regular) return make_error("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    return make_error(std::strerror(error != 0 ? error : ENOENT));
  }
  std::array<unsigned char, 12> riff{};
  if (!read_exact(in, riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return make_error("no RIFF/WAVE header");

  std::optional<WavFormat> found;
  while (true) {
    std::array<unsigned char, 8> chunk{};
    if (!read_exact(in, chunk.data(), chunk.size())) {
      if (found) return *found;  // no data chunk: the sample reader says so
      return make_error("no fmt chunk");
    }
    const uint32_t size = le32(chunk.data() + 4);
    const bool is_fmt = std::memcmp(chunk.data(), "fmt ", 4) == 0;
    // The samples follow the format they are read with; what comes after them is not read.
    if (found && std::memcmp(chunk.data(), "data", 4) == 0) return *found;
    if (found && is_fmt) return make_error("more than one fmt chunk");
    if (!is_fmt) {
      // Chunks are padded to an even size.
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
      if (!in) {
        if (found) return *found;
        return make_error("no fmt chunk");
      }
      continue;
    }
    if (size < 16) return make_error("fmt chunk too short");
    std::array<unsigned char, 40> fmt{};
    const size_t wanted = size < fmt.size() ? size : fmt.size();
    if (!read_exact(in, fmt.data(), wanted)) return make_error("fmt chunk cut short");
    uint16_t format = le16(fmt.data());
    if (format == kFormatExtensible) {
      if (wanted < 26) return make_error("extensible fmt chunk too short");
      format = le16(fmt.data() + 24);  // first two bytes of the sub-format GUID
    }
    if (format != kFormatPcm && format != kFormatFloat) return make_error("unsupported WAV sample encoding");
    WavFormat out;
    out.channels = le16(fmt.data() + 2);
    out.sample_rate = le32(fmt.data() + 4);
    out.bits_per_sample = le16(fmt.data() + 14);
    out.is_float = format == kFormatFloat;
    found = out;
    // Past the rest of the chunk and its padding, to look on for a second one.
    in.seekg(static_cast<std::streamoff>(size - wanted) + (size & 1), std::ios::cur);
    if (!in) return *found;
  }
}

}  // namespace parlen
