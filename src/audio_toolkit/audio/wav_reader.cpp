#include "src/audio_toolkit/audio/wav_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace parlen {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUID of integer PCM in WAVE_FORMAT_EXTENSIBLE, after its first two bytes.
constexpr std::array<uint8_t, 14> kPcmGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr float kSampleScale = 32767.0f;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Format {
  uint16_t channels = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
};

class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) size_ = 0;
  }
  bool opened() const { return in_.is_open(); }
  // Bytes between the read position and the end of the file.
  uint64_t left() {
    const std::streamoff at = in_.tellg();
    return at < 0 || static_cast<uint64_t>(at) > size_ ? 0 : size_ - static_cast<uint64_t>(at);
  }
  bool read(void* out, size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  bool skip(uint64_t n) {
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }
  Error fail(std::string_view reason) const {
    return make_error(fmt::format("invalid WAV file {}: {}", path_.string(), reason));
  }

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  uint64_t size_ = 0;
};

// Samples are converted block by block, so that memory follows the audio, not twice it.
constexpr size_t kBlockBytes = 1 << 16;

Result<Format> parse_format(Reader& reader, uint32_t size) {
  if (size < 16) return reader.fail("fmt chunk too short");
  if (size > reader.left()) return reader.fail("fmt chunk truncated");
  // Only the first 40 bytes carry anything read here; the rest of a long chunk is skipped.
  std::vector<uint8_t> chunk(std::min<uint32_t>(size, 40));
  if (!reader.read(chunk.data(), chunk.size()) || !reader.skip(size - chunk.size()))
    return reader.fail("fmt chunk truncated");
  uint16_t tag = le16(&chunk[0]);
  Format format{le16(&chunk[2]), le16(&chunk[12]), le16(&chunk[14])};
  if (tag == kFormatExtensible) {
    if (size < 40) return reader.fail("extensible fmt chunk too short");
    tag = le16(&chunk[24]);
    if (std::memcmp(&chunk[26], kPcmGuidTail.data(), kPcmGuidTail.size()) != 0)
      return reader.fail("unknown sample sub-format");
  }
  if (tag == kFormatFloat) return reader.fail("floating-point samples are not supported");
  if (tag != kFormatPcm) return reader.fail(fmt::format("unsupported sample format {}", tag));
  if (format.channels == 0) return reader.fail("no channels");
  if (format.bits == 0 || format.bits > 16)
    return reader.fail(fmt::format("{} bits per sample are not supported (at most 16)", format.bits));
  const uint16_t container = static_cast<uint16_t>(format.block_align / format.channels);
  if (container * format.channels != format.block_align || (container != 1 && container != 2) ||
      container * 8 < format.bits)
    return reader.fail(fmt::format("block alignment {} does not fit {} channels of {} bits",
                                   format.block_align, format.channels, format.bits));
  return format;
}

}  // namespace

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  std::error_code ec;
  if (const auto kind = std::filesystem::status(path, ec).type();
      !ec && kind != std::filesystem::file_type::regular)
    return make_error(fmt::format("cannot open WAV file {}: not a regular file", path.string()));
  Reader reader(path);
  if (!reader.opened())
    return make_error(fmt::format("cannot open WAV file {}: {}", path.string(), std::strerror(errno)));
  uint8_t header[12];
  if (!reader.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0)
    return reader.fail("no RIFF/WAVE header");

  std::optional<Format> format;
  for (;;) {
    uint8_t chunk_header[8];
    if (!reader.read(chunk_header, sizeof chunk_header)) return reader.fail("no data chunk");
    const uint32_t size = le32(chunk_header + 4);
    if (std::memcmp(chunk_header, "fmt ", 4) == 0) {
      // Two formats leave it open which one the samples follow; the header check refuses
      // such a file too.
      if (format) return reader.fail("more than one fmt chunk");
      Result<Format> parsed = parse_format(reader, size);
      if (!parsed) return std::move(parsed).take_error();
      format = *parsed;
      if (size % 2 && !reader.skip(1)) return reader.fail("fmt chunk truncated");
      continue;
    }
    if (std::memcmp(chunk_header, "data", 4) != 0) {
      if (!reader.skip(uint64_t{size} + (size % 2))) return reader.fail("chunk truncated");
      continue;
    }
    if (!format) return reader.fail("data chunk before fmt chunk");
    const size_t bytes_per_sample = format->block_align / format->channels;
    // A writer that streamed the file and could not go back to fill in the size leaves 0 or
    // 0xFFFFFFFF: the samples then run to the end of the file.
    const bool size_unknown = size == 0 || size == 0xFFFFFFFF;
    const uint64_t data_bytes = size_unknown ? reader.left() : size;
    // The header's size is a claim; the file says how much there is.
    if (data_bytes > reader.left()) return reader.fail("data chunk truncated");
    const size_t count = static_cast<size_t>(data_bytes / bytes_per_sample);
    std::vector<float> samples;
    samples.reserve(count);
    std::vector<uint8_t> raw;
    while (samples.size() < count) {
      const size_t block = std::min(count - samples.size(), kBlockBytes / bytes_per_sample);
      raw.resize(block * bytes_per_sample);
      if (!reader.read(raw.data(), raw.size())) return reader.fail("data chunk truncated");
      for (size_t i = 0; i < block; ++i) {
        // 8-bit WAVE samples are unsigned around 128; wider ones are signed little-endian.
        const int16_t value = bytes_per_sample == 1 ? static_cast<int16_t>(raw[i] - 128)
                                                    : static_cast<int16_t>(le16(&raw[2 * i]));
        samples.push_back(static_cast<float>(value) / kSampleScale);
      }
    }
    return samples;
  }
}

}  // namespace parlen
