/*
 * Parses the header, filterbank, vocabulary and tensor directory of a model file front to back,
 * and copies tensor payloads into ggml tensors in a separate later step. The parser records a file
 * offset and byte count for each payload and seeks over it, so no weight is read while parsing.
 * The loader opens the stored path again and relies on the offsets and sizes that its caller put
 * in the slots. Both steps go through one small file wrapper and stop at the first failure.
 * Sections carry no position of their own, so they have to be read in file order.
 */
#include "speech/core/whisper_bin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/model_file.h"

namespace transcribe {
namespace {

constexpr const char* kPrefix = "whisper-bin";

// ggml types a tensor record may carry.
constexpr int32_t kAllowedTypes[] = {0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 30};

bool allowed_type(int32_t type) {
  for (int32_t t : kAllowedTypes) {
    if (t == type) return true;
  }
  return false;
}

// True only for ENOENT. Other stat failures, such as denied permission, fall through to the open
// attempt and are reported there as a load failure instead of a missing file.
bool path_missing(const char* path) {
  struct stat st;
  return ::stat(path, &st) != 0 && errno == ENOENT;
}

// Owns the FILE handle and closes it on destruction; copying is deleted because two owners would
// close it twice. The read and seek methods don't test for null, so open() has to be checked
// first.
class Reader {
 public:
  Reader(const char* path, const char* caller) : file_(open_model_file(path, caller)) {}
  ~Reader() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool open() const { return file_ != nullptr; }
  std::FILE* file() const { return file_; }

  // Number of bytes read (short at the end of the file).
  size_t read(void* dst, size_t n) { return std::fread(dst, 1, n, file_); }
  // A request for 0 bytes succeeds, which is how an empty vocabulary token gets through.
  bool read_exact(void* dst, size_t n) { return read(dst, n) == n; }
  // Goes through a local buffer, so *value keeps its old content when the read falls short.
  template <class T>
  bool read_value(T* value) {
    unsigned char bytes[sizeof(T)];
    if (!read_exact(bytes, sizeof bytes)) return false;
    std::memcpy(value, bytes, sizeof bytes);  // the format and the host are little-endian
    return true;
  }

  bool position(uint64_t* out) {
    const off_t pos = ::ftello(file_);
    if (pos < 0) return false;
    *out = static_cast<uint64_t>(pos);
    return true;
  }
  // The range check comes before the cast because a larger value would turn negative as a signed
  // offset. Seeking beyond the end of a file succeeds, so callers must compare with the file size
  // themselves.
  bool seek(uint64_t pos) {
    return pos <= static_cast<uint64_t>(INT64_MAX) && ::fseeko(file_, static_cast<off_t>(pos), SEEK_SET) == 0;
  }
  // Measures by moving to the end, then returns to where it was, so parsing can go on from the
  // same place.
  bool size(uint64_t* out) {
    uint64_t here = 0;
    if (!position(&here) || ::fseeko(file_, 0, SEEK_END) != 0 || !position(out)) return false;
    return seek(here);
  }

 private:
  std::FILE* file_;
};

// Expects the reader to stand at the first tensor record. The format stores no tensor count, so
// the directory ends where the file ends, and only exactly at a record boundary.
transcribe_status read_tensor_directory(Reader& in, uint64_t file_size, WhisperBinFile* out) {
  for (;;) {
    // The first field is read as raw bytes to tell a normal end (0 bytes and end-of-file set) from
    // a cut record (1 to 3 bytes) or a read error.
    unsigned char first[4];
    const size_t got = in.read(first, sizeof first);
    if (got == 0 && std::feof(in.file())) break;
    int32_t n_dims = 0, name_len = 0, type = 0;
    if (got != sizeof first || !in.read_value(&name_len) || !in.read_value(&type)) {
      return load_fail("%s: truncated tensor header (after %zu tensors)", kPrefix, out->tensors.size());
    }
    std::memcpy(&n_dims, first, sizeof n_dims);
    if (n_dims < 1 || n_dims > 4) return load_fail("%s: tensor n_dims=%d out of range", kPrefix, n_dims);
    if (name_len < 1 || name_len > 256)
      return load_fail("%s: tensor name_len=%d out of range", kPrefix, name_len);
    // Checked before the type number is cast to ggml_type and used for the size and the name in
    // messages.
    if (!allowed_type(type)) return load_fail("%s: unknown ttype %d", kPrefix, type);
    WhisperBinTensor tensor;
    tensor.type = type;
    tensor.n_dims = n_dims;
    // Extents beyond n_dims keep their default of 1, so the size calculation can multiply all
    // four.
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t extent = 0;
      if (!in.read_value(&extent)) return load_fail("%s: truncated tensor dims", kPrefix);
      if (extent < 1) return load_fail("%s: tensor dim ne[%d]=%d non-positive", kPrefix, d, extent);
      tensor.ne[d] = extent;
    }
    tensor.name.resize(static_cast<size_t>(name_len));
    if (!in.read_exact(tensor.name.data(), tensor.name.size()))
      return load_fail("%s: truncated tensor name", kPrefix);
    tensor.nbytes = tensor_nbytes_for(type, tensor.ne);
    if (tensor.nbytes == 0) {
      return load_fail(
          "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
          kPrefix, tensor.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)),
          static_cast<long long>(tensor.ne[0]), static_cast<long long>(tensor.ne[1]),
          static_cast<long long>(tensor.ne[2]), static_cast<long long>(tensor.ne[3]));
    }
    // The sum is tested for overflow before it is compared. In a 1000-byte file, a payload at
    // offset 900 with 100 bytes ends at 1000 and passes; with 101 bytes it is refused. The final
    // seek puts the reader on the next record.
    uint64_t end = 0;
    if (!in.position(&tensor.offset) || __builtin_add_overflow(tensor.offset, tensor.nbytes, &end) ||
        end > file_size || !in.seek(end)) {
      return load_fail(
          "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
          kPrefix, tensor.name.c_str(), static_cast<unsigned long long>(tensor.offset),
          static_cast<unsigned long long>(tensor.nbytes));
    }
    out->tensors.push_back(std::move(tensor));
  }
  if (out->tensors.empty()) return load_fail("%s: file declares no tensors", kPrefix);
  return TRANSCRIBE_OK;
}

}  // namespace

// The head counts are tested before they divide, so a zero gives false and no division by zero.
// These limits also bound later sums and allocations that use n_vocab and n_mels.
bool whisper_hparams_plausible(const WhisperBinHparams& hp) {
  const bool vocab_ok = hp.n_vocab == 51864 || hp.n_vocab == 51865 || hp.n_vocab == 51866;
  const bool audio_ok = hp.audio_ctx >= 1 && hp.audio_ctx <= 4096 && hp.audio_width >= 1 &&
                        hp.audio_heads >= 1 && hp.audio_width % hp.audio_heads == 0 &&
                        hp.n_audio_layer >= 1 && hp.n_audio_layer <= 64;
  const bool text_ok = hp.text_ctx >= 1 && hp.text_ctx <= 4096 && hp.text_width >= 1 && hp.text_heads >= 1 &&
                       hp.text_width % hp.text_heads == 0 && hp.n_text_layer >= 1 && hp.n_text_layer <= 64;
  const bool mels_ok = hp.n_mels == 80 || hp.n_mels == 128;
  // ggml files add 1000 times the quantization version to the weight type, so 2007 stands for type
  // 7 and only the remainder is checked.
  const int32_t wtype = hp.weight_type % 1000;
  return vocab_ok && audio_ok && text_ok && mels_ok && wtype >= 0 && wtype <= 30;
}

// Multiplies the extents, divides by the elements per block and multiplies by the bytes per block.
// For Q4_0 (32 elements in 18 bytes), a shape of 64 x 2 gives 128 elements, 4 blocks and 72 bytes.
uint64_t tensor_nbytes_for(int32_t type, const int64_t ne[4]) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
  const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
  const uint64_t block_bytes = ggml_type_size(static_cast<ggml_type>(type));
  // A type number inside the enum's range may still have no block size; without this test the
  // remainder below would divide by zero.
  if (block <= 0 || block_bytes == 0) return 0;
  int64_t elements = 1;
  for (int d = 0; d < 4; ++d) {
    if (ne[d] < 1 || __builtin_mul_overflow(elements, ne[d], &elements)) return 0;
  }
  if (elements % block != 0) return 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(elements / block), block_bytes, &bytes)) return 0;
  return bytes;
}

transcribe_status read_whisper_bin(const char* path, WhisperBinFile* out) {
  *out = WhisperBinFile{};
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (path_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  // Kept so that the payloads can be read later, after this reader has closed the file.
  out->path = path;
  Reader in(path, kPrefix);
  if (!in.open()) return load_fail("%s: failed to open %s", kPrefix, path);
  uint64_t file_size = 0;
  if (!in.size(&file_size)) return load_fail("%s: failed to open %s", kPrefix, path);

  uint32_t magic = 0;
  if (!in.read_value(&magic)) return load_fail("%s: short read on magic", kPrefix);
  if (magic != kWhisperBinMagic) {
    return load_fail("%s: bad magic 0x%08" PRIx32 " (expected 0x%08" PRIx32 ")", kPrefix, magic,
                     kWhisperBinMagic);
  }
  WhisperBinHparams& hp = out->hparams;
  // The order here is the order in the file, one int32 each; moving an entry would assign values
  // to the wrong fields without a read error.
  int32_t* fields[] = {&hp.n_vocab,       &hp.audio_ctx, &hp.audio_width, &hp.audio_heads,
                       &hp.n_audio_layer, &hp.text_ctx,  &hp.text_width,  &hp.text_heads,
                       &hp.n_text_layer,  &hp.n_mels,    &hp.weight_type};
  for (int32_t* field : fields) {
    if (!in.read_value(field)) return load_fail("%s: short read on hparams", kPrefix);
  }
  if (!whisper_hparams_plausible(hp)) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
        "n_vocab=%d) — refusing to load as Whisper",
        kPrefix, hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  out->multilingual = hp.n_vocab > 51864;
  // 51864 gives 51864 - 51765 = 99; 51865 gives 100 - 1 = 99; 51866 gives 101 - 1 = 100.
  out->n_languages = hp.n_vocab - 51765 - (out->multilingual ? 1 : 0);

  if (!in.read_value(&out->n_mel) || !in.read_value(&out->n_fft)) {
    return load_fail("%s: short read on mel filter dims", kPrefix);
  }
  if (out->n_mel != hp.n_mels) {
    return load_fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kPrefix, out->n_mel,
                     hp.n_mels);
  }
  if (out->n_mel < 1 || out->n_fft < 1) {
    return load_fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kPrefix, out->n_mel, out->n_fft);
  }
  if (out->n_fft != kWhisperBinFftBins) {
    return load_fail(
        "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
        kPrefix, out->n_fft);
  }
  // At this point n_mel is 80 or 128, so at most 128 * 201 = 25728 floats are allocated.
  const size_t n_filter = static_cast<size_t>(out->n_mel) * kWhisperBinFftBins;
  out->filterbank.resize(n_filter);
  if (!in.read_exact(out->filterbank.data(), n_filter * sizeof(float))) {
    return load_fail("%s: short read on mel filterbank (%zu floats)", kPrefix, n_filter);
  }

  int32_t n_tokens = 0;
  if (!in.read_value(&n_tokens)) return load_fail("%s: short read on vocab count", kPrefix);
  // The stored count may differ from n_vocab: fewer tokens are accepted, and up to 64 more. The
  // check precedes the reserve so that a corrupt count can't ask for a huge allocation.
  if (n_tokens < 1 || n_tokens > hp.n_vocab + 64) {
    return load_fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kPrefix, n_tokens, hp.n_vocab);
  }
  out->vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t length = 0;
    if (!in.read_value(&length)) return load_fail("%s: short read on vocab token %d length", kPrefix, i);
    // Tested before the string is allocated; a length of exactly 1024 is still accepted.
    if (length > kWhisperBinMaxTokenBytes)
      return load_fail("%s: vocab token %d claims absurd length %u", kPrefix, i, length);
    std::string token(length, '\0');
    if (!in.read_exact(token.data(), length))
      return load_fail("%s: short read on vocab token %d body", kPrefix, i);
    out->vocab.push_back(std::move(token));
  }
  return read_tensor_directory(in, file_size, out);
}

// Each slot seeks to an absolute offset, so slots may come in any order. On failure, tensors of
// earlier slots stay filled. An empty list succeeds once the file has opened.
transcribe_status load_whisper_bin_tensor_data(const WhisperBinFile* file,
                                               const std::vector<WhisperBinStreamSlot>& slots,
                                               const char* caller) {
  Reader in(file->path.c_str(), caller);
  if (!in.open()) return load_fail("%s: failed to reopen %s for tensor data", caller, file->path.c_str());
  std::vector<unsigned char> scratch;
  for (const WhisperBinStreamSlot& slot : slots) {
    if (slot.dst == nullptr) return load_fail("%s: stream slot has null dst tensor", caller);
    const char* name = ggml_get_name(slot.dst);
    const size_t expected = ggml_nbytes(slot.dst);
    // The read below writes this many bytes into the destination, so the slot must agree exactly
    // with ggml's own size for the tensor.
    if (slot.nbytes != expected) {
      return load_fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", caller,
                       name, static_cast<unsigned long long>(slot.nbytes), expected);
    }
    if (slot.dst->buffer == nullptr || slot.dst->data == nullptr) {
      return load_fail("%s: tensor \"%s\" has no backend buffer to load into", caller, name);
    }
    if (!in.seek(slot.offset)) return load_fail("%s: seek failed for tensor \"%s\"", caller, name);
    // Host memory takes the bytes directly; a device's buffer through the scratch copy.
    const bool host = ggml_backend_buffer_is_host(slot.dst->buffer);
    // Grows to the largest device tensor met so far and is reused: sizes 100, 40 and 300 resize it
    // twice.
    if (!host && scratch.size() < expected) scratch.resize(expected);
    if (!in.read_exact(host ? slot.dst->data : scratch.data(), expected))
      return load_fail("%s: short read for tensor \"%s\"", caller, name);
    // Reached only after a full read, so a short file leaves a device tensor untouched, whereas a
    // host tensor may be partly overwritten.
    if (!host) ggml_backend_tensor_set(slot.dst, scratch.data(), 0, expected);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
