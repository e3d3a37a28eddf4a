/*
 * Reads the leading bytes of a model file into a window, parses the key-value section there and
 * turns the wanted values into capabilities and names. The parser works on one window without any
 * I/O and answers with a result, a refusal, or the offset it still needs. read_gguf_metadata
 * drives it: on a need it enlarges the window and parses again from the first byte, until the
 * parse settles, the file ends or the window reaches its cap. Values of other keys are stepped
 * over, but their lengths are still checked, since the next key's position depends on them.
 */
#include "src/managers/model/gguf_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/utf8.h"
#include "src/managers/model/languages.h"
#include "src/managers/model/text_utils.h"

namespace parlen {

namespace {

// Limits that keep a hostile or broken file from making the reader allocate or loop without bound.
constexpr uint64_t kMaxKvCount = 1'000'000;
constexpr uint64_t kMaxStringLength = 64ull * 1024 * 1024;
constexpr uint64_t kMaxArrayLength = 16ull * 1024 * 1024;
// Much lower than kMaxArrayLength, because a decoded array costs one Value per element while a
// skipped one costs no memory.
constexpr uint64_t kMaxStoredArrayLength = 4096;
constexpr size_t kInitialReserve = 1024;
constexpr size_t kFirstWindow = 64 * 1024;
// Metadata that does not fit in this many leading bytes yields no result.
constexpr size_t kMaxWindow = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 21> kSupportedArchitectures = {
    "moss",
    "cohere",
    "canary",
    "gigaam",
    "medasr",
    "whisper",
    "voxtral",
    "granite",
    "parakeet",
    "qwen3_asr",
    "moonshine",
    "cohere_asr",
    "sensevoice",
    "sortformer",
    "canary_qwen",
    "granite_nar",
    "funasr_nano",
    "granite_speech",
    "voxtral_realtime",
    "granite_speech_nar",
    "moonshine_streaming",
};

// The array's size also tells parse_window when it may stop, so each key must be listed once.
constexpr std::array<std::string_view, 7> kWantedKeys = {
    "general.name",
    "general.architecture",
    "stt.variant",
    "general.languages",
    "stt.capability.streaming",
    "stt.capability.translate",
    "stt.capability.lang_detect",
};

// Unscoped, so a raw code from the file compares directly with these names and an unknown code
// remains a plain number.
enum ValueType : uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  kFloat64 = 12,
};

// Byte width of the fixed-size types, 0 for string, array and unknown codes.
uint64_t fixed_size(uint32_t type) {
  // Indexed by the type code; the zeros at 8 and 9 are string and array, whose size is known only
  // from the data.
  static constexpr std::array<uint64_t, 13> kSizes = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return type < kSizes.size() ? kSizes[type] : 0;
}

// A decoded value of a wanted key; only the parts the result needs are kept.
struct Value {
  uint32_t type = 0;
  int64_t integer = 0;  // the 8- and 32-bit integer types
  bool boolean = false;
  std::string text;
  std::vector<Value> elements;
};

using gguf_parse::Invalid;
using gguf_parse::NeedMore;
using gguf_parse::Outcome;

// Offset arithmetic that refuses to wrap.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Cursor functions over one window. They return false on failure, with the reason left in
// `invalid_` or `need_` for failure() to turn into an outcome. The position may already have moved
// by then, so a failed parse is not resumed but started anew on a larger window.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> window) : w_(window) {}

  // Ensures [pos, pos + n) lies in the window; otherwise fills `need` or `invalid`.
  bool have(uint64_t pos, uint64_t n) {
    uint64_t end;
    if (add_overflows(pos, n, end)) {
      invalid_ = "length overflow";
      return false;
    }
    // The need is an offset from the start of the file, not a shortfall: 8 bytes at position 24 in
    // a 28-byte window ask for 32.
    if (end > w_.size()) {
      need_ = end;
      return false;
    }
    return true;
  }

  // Does no bounds check, so the caller must have verified the range. memcpy is used because
  // values in the file need not be aligned for T.
  template <class T>
  T read_le(uint64_t pos) const {
    T v;
    std::memcpy(&v, w_.data() + pos, sizeof(T));
    return v;  // x86_64 and every target we build for are little-endian
  }

  bool read_u32(uint64_t& pos, uint32_t& out) {
    if (!have(pos, 4)) return false;
    out = read_le<uint32_t>(pos);
    pos += 4;
    return true;
  }
  bool read_u64(uint64_t& pos, uint64_t& out) {
    if (!have(pos, 8)) return false;
    out = read_le<uint64_t>(pos);
    pos += 8;
    return true;
  }

  bool read_string(uint64_t& pos, std::string* out) {
    uint64_t length;
    if (!read_u64(pos, length)) return false;
    // Tested before have(), so an absurd length is refused at once instead of making the caller
    // enlarge the window for it.
    if (length > kMaxStringLength) {
      invalid_ = "string length too large";
      return false;
    }
    if (!have(pos, length)) return false;
    if (out) {
      *out = utf8_lossy(std::string_view(reinterpret_cast<const char*>(w_.data() + pos), length));
    }
    pos += length;
    return true;
  }

  // The element type and count that open an array value, checked against the limits every
  // array must keep, whether it is skipped or decoded.
  bool read_array_header(uint64_t& pos, uint32_t& element_type, uint64_t& count) {
    if (!read_u32(pos, element_type) || !read_u64(pos, count)) return false;
    if (element_type == kArray) {
      invalid_ = "nested arrays are not allowed";
      return false;
    }
    if (count > kMaxArrayLength) {
      invalid_ = "array length too large";
      return false;
    }
    return true;
  }

  // Moves past a value without keeping it. Fixed-size elements are crossed in one step: 1000
  // elements of type kFloat32 advance the position by 4000 bytes.
  bool skip_value(uint64_t& pos, uint32_t type) {
    if (const uint64_t size = fixed_size(type); size > 0) {
      if (!have(pos, size)) return false;
      pos += size;
      return true;
    }
    if (type == kString) return read_string(pos, nullptr);
    if (type != kArray) {
      invalid_ = "unknown value type";
      return false;
    }
    uint32_t element_type;
    uint64_t count;
    if (!read_array_header(pos, element_type, count)) return false;
    if (const uint64_t size = fixed_size(element_type); size > 0) {
      uint64_t bytes;
      if (mul_overflows(size, count, bytes)) {
        invalid_ = "length overflow";
        return false;
      }
      if (!have(pos, bytes)) return false;
      pos += bytes;
      return true;
    }
    if (element_type == kString) {
      // Strings vary in length, so each one's length must be read to find the next.
      for (uint64_t i = 0; i < count; ++i) {
        if (!read_string(pos, nullptr)) return false;
      }
      return true;
    }
    invalid_ = "unknown array element type";
    return false;
  }

  // Recursion through decode_array goes one level deep at most, since read_array_header refuses
  // arrays as elements.
  bool decode_value(uint64_t& pos, uint32_t type, Value& out) {
    out.type = type;
    if (type == kString) return read_string(pos, &out.text);
    if (type == kArray) return decode_array(pos, out);
    const uint64_t size = fixed_size(type);
    if (size == 0) {
      invalid_ = "unknown value type";
      return false;
    }
    if (!have(pos, size)) return false;
    switch (type) {
      case kUint8:
        out.integer = read_le<uint8_t>(pos);
        break;
      case kInt8:
        out.integer = read_le<int8_t>(pos);
        break;
      case kUint32:
        out.integer = read_le<uint32_t>(pos);
        break;
      case kInt32:
        out.integer = read_le<int32_t>(pos);
        break;
      case kBool:
        out.boolean = read_le<uint8_t>(pos) != 0;
        break;
      default:
        // The remaining fixed-size types are not used by any wanted field: step over them.
        break;
    }
    pos += size;
    return true;
  }

  bool decode_array(uint64_t& pos, Value& out) {
    uint32_t element_type;
    uint64_t count;
    if (!read_array_header(pos, element_type, count)) return false;
    if (count > kMaxStoredArrayLength) {
      invalid_ = "stored array length too large";
      return false;
    }
    // The count is only the file's claim, so it may reserve no more than 1024 elements up front;
    // beyond that the vector grows as elements are really decoded.
    out.elements.reserve(std::min<uint64_t>(count, kInitialReserve));
    for (uint64_t i = 0; i < count; ++i) {
      Value element;
      if (!decode_value(pos, element_type, element)) return false;
      out.elements.push_back(std::move(element));
    }
    return true;
  }

  // To be called after a function returned false. A refusal takes precedence over a need, because
  // more bytes cannot repair invalid data.
  template <class T>
  Outcome<T> failure() const {
    if (!invalid_.empty()) return Invalid{invalid_};
    return NeedMore{need_};
  }

  size_t size() const { return w_.size(); }

 private:
  std::span<const uint8_t> w_;
  uint64_t need_ = 0;
  std::string invalid_;
};

// Accepts a bool or an 8- or 32-bit integer, where non-zero means true. Another type gives
// nothing, which keeps an unusable flag distinct from one that is false.
std::optional<bool> flag_from(const Value& v) {
  switch (v.type) {
    case kBool:
      return v.boolean;
    case kUint8:
    case kInt8:
    case kUint32:
    case kInt32:
      return v.integer != 0;
    default:
      return std::nullopt;
  }
}

// Wanted keys that are absent or hold an unexpected type leave their field empty; they do not
// spoil the rest of the result.
GgufModelMetadata build_result(const std::map<std::string, Value, std::less<>>& values) {
  GgufModelMetadata m;
  const auto find = [&](std::string_view key) -> const Value* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = find(key);
    if (v && v->type == kString) return v->text;
    return std::nullopt;
  };
  m.name = text_of("general.name");
  m.architecture = text_of("general.architecture");
  m.variant = text_of("stt.variant");
  if (const Value* v = find("general.languages"); v && v->type == kArray) {
    // A single non-string element drops the whole list. An empty array passes and gives an empty
    // list, not an absent one.
    const bool all_strings =
        std::all_of(v->elements.begin(), v->elements.end(), [](const Value& e) { return e.type == kString; });
    if (all_strings) {
      std::vector<std::string> list;
      list.reserve(v->elements.size());
      for (const auto& e : v->elements) list.push_back(e.text);
      m.languages = std::move(list);
    }
  }
  if (const Value* v = find("stt.capability.streaming")) m.streaming = flag_from(*v);
  if (const Value* v = find("stt.capability.translate")) m.translate = flag_from(*v);
  if (const Value* v = find("stt.capability.lang_detect")) m.lang_detect = flag_from(*v);
  m.architecture_supported = m.architecture && is_supported_gguf_architecture(*m.architecture);
  return m;
}

bool is_wanted(std::string_view key) {
  return std::find(kWantedKeys.begin(), kWantedKeys.end(), key) != kWantedKeys.end();
}

// The leading bytes of a file, grown on demand. A larger window keeps the bytes already read
// and reads only what follows them: the same bytes a fresh read from the start would give, without
// zero-filling and copying the whole window again on every retry.
class LeadingBytes {
 public:
  // Without waiting, and only a regular file: a FIFO in a model's place must not hold the reader.
  bool open(const std::filesystem::path& path) {
    // A descriptor that opens but is not a regular file makes this return false, and the
    // destructor still closes it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  ~LeadingBytes() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until the window holds `size` bytes or the file ends; false on a read error.
  bool fill_to(size_t size) {
    if (size > capacity_) {
      // The new buffer is left uninitialised on purpose; window() exposes just the `filled_` bytes
      // that were really read.
      std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
      if (filled_ > 0) std::memcpy(grown.get(), data_.get(), filled_);
      data_ = std::move(grown);
      capacity_ = size;
    }
    while (filled_ < size) {
      // One read may return fewer bytes than asked, hence the loop; the explicit offset continues
      // right after the bytes already held.
      const ssize_t n = ::pread(fd_, data_.get() + filled_, size - filled_, static_cast<off_t>(filled_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The end of the file is not an error: the result is true and the window stays shorter than
      // `size`, which is how read_gguf_metadata recognises it.
      if (n == 0) break;
      filled_ += static_cast<size_t>(n);
    }
    return true;
  }

  std::span<const uint8_t> window() const { return {data_.get(), filled_}; }

 private:
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t filled_ = 0;
};

}  // namespace

namespace gguf_parse {

// Works on a copy of the position, so `pos` is unchanged unless a whole string was read.
Outcome<std::string> read_gguf_string(std::span<const uint8_t> window, uint64_t& pos) {
  Parser p(window);
  std::string text;
  uint64_t cursor = pos;
  if (!p.read_string(cursor, &text)) return p.failure<std::string>();
  pos = cursor;
  return text;
}

Outcome<GgufModelMetadata> parse_window(std::span<const uint8_t> window) {
  Parser p(window);
  // The fixed header is checked in stages, so a wrong magic or version is refused from the first 4
  // or 8 bytes. Bytes 8 to 16 are passed over, the pair count sits at 16 to 24, and the pairs
  // begin at 24.
  if (window.size() < 4) return NeedMore{4};
  if (std::memcmp(window.data(), "GGUF", 4) != 0) return Invalid{"bad magic"};
  if (window.size() < 8) return NeedMore{8};
  const uint32_t version = p.read_le<uint32_t>(4);
  if (version != 2 && version != 3) return Invalid{"unsupported version"};
  if (window.size() < 16) return NeedMore{16};
  if (window.size() < 24) return NeedMore{24};
  const uint64_t kv_count = p.read_le<uint64_t>(16);
  if (kv_count > kMaxKvCount) return Invalid{"too many key-value pairs"};

  std::map<std::string, Value, std::less<>> values;
  uint64_t pos = 24;
  for (uint64_t i = 0; i < kv_count; ++i) {
    std::string key;
    if (!p.read_string(pos, &key)) return p.failure<GgufModelMetadata>();
    uint32_t type;
    if (!p.read_u32(pos, type)) return p.failure<GgufModelMetadata>();
    if (is_wanted(key)) {
      Value value;
      if (!p.decode_value(pos, type, value)) return p.failure<GgufModelMetadata>();
      // A repeated key overwrites the earlier value, so the size of the map counts distinct keys.
      values.insert_or_assign(std::move(key), std::move(value));
      // Once every wanted key is present the rest need not be read, which often spares a larger
      // window. A file lacking one of them is walked through to its last pair.
      if (values.size() == kWantedKeys.size()) break;
    } else if (!p.skip_value(pos, type)) {
      return p.failure<GgufModelMetadata>();
    }
  }
  return build_result(values);
}

}  // namespace gguf_parse

bool is_supported_gguf_architecture(std::string_view architecture) {
  return std::find(kSupportedArchitectures.begin(), kSupportedArchitectures.end(), architecture) !=
         kSupportedArchitectures.end();
}

std::optional<GgufModelMetadata> read_gguf_metadata(const std::filesystem::path& path) {
  LeadingBytes file;
  if (!file.open(path)) return std::nullopt;
  size_t window_size = kFirstWindow;
  for (;;) {
    if (!file.fill_to(window_size)) return std::nullopt;
    auto outcome = gguf_parse::parse_window(file.window());
    if (auto* metadata = std::get_if<GgufModelMetadata>(&outcome)) return std::move(*metadata);
    if (std::holds_alternative<gguf_parse::Invalid>(outcome)) return std::nullopt;
    // Often beyond the next doubling, for instance when a long array is being skipped; taking it
    // into account saves useless retries.
    const uint64_t needed = std::get<gguf_parse::NeedMore>(outcome).offset;
    if (file.window().size() < window_size) return std::nullopt;  // the file ended first: too short
    // From a 64 KiB window, a need of 70 KiB gives 128 KiB and a need of 300 KiB gives 300 KiB. At
    // least doubling keeps the number of parses small, since each begins at the first byte.
    const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(needed, 2ull * window_size), kMaxWindow);
    // Reached when the window is already at the 16 MiB cap; without this test the loop would
    // repeat the same parse forever.
    if (grown <= window_size) return std::nullopt;
    window_size = static_cast<size_t>(grown);
  }
}

GgufCapabilities gguf_model_capabilities(const std::optional<GgufModelMetadata>& metadata) {
  GgufCapabilities caps;
  // Without metadata the model gets no languages and every capability stays off.
  if (!metadata) return caps;
  caps.languages = collect_string_set(metadata->languages.value_or(std::vector<std::string>{}));
  caps.supports_streaming = metadata->streaming.value_or(false);
  caps.supports_translation = metadata->translate.value_or(false);
  // Counted on the collected list, not on the raw one from the file.
  caps.supports_language_selection = caps.languages.size() > 1;
  caps.supports_language_detection = metadata->lang_detect.value_or(false);
  return caps;
}

// Lets the caller treat a blank name like a missing one.
std::optional<std::string> gguf_model_name(const GgufModelMetadata& metadata) {
  if (!metadata.name) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*metadata.name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string display_name_from_file_stem(std::string_view stem) {
  std::string spaced(stem);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  // Both separators become spaces first, so one split handles them together with spaces already in
  // the stem.
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string out;
  for (const auto& word : split_unicode_whitespace(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out += capitalize_first(word);
  }
  return out;
}

}  // namespace parlen
