/*
 * Looks up a sample format's printed name and byte size in one constant table, whose rows must
 * keep the order of the SampleFormat enumerators.
 */
#include "platform/audio/audio_host.h"

#include <array>

namespace parlen::platform::audio {

namespace {
struct FormatInfo {
  std::string_view name;
  size_t bytes;
};
// Indexed by SampleFormat.
constexpr std::array<FormatInfo, 11> kFormats = {{
    {"I8", 1},
    {"I16", 2},
    {"I24", 4},
    {"I32", 4},
    {"I64", 8},
    {"U8", 1},
    {"U16", 2},
    {"U32", 4},
    {"U64", 8},
    {"F32", 4},
    {"F64", 8},
}};
}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  return kFormats[static_cast<size_t>(format)].name;
}

// I24 counts 4 bytes, not 3, so 480 samples take 1920.
size_t sample_format_bytes(SampleFormat format) {
  return kFormats[static_cast<size_t>(format)].bytes;
}

}  // namespace parlen::platform::audio
