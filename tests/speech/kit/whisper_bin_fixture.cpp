/*
 * Serializes the fixture's fields in file order: magic, hyperparameters, filterbank, vocabulary,
 * then each tensor's header, name and payload. Numbers are copied in the host's byte order.
 * Override fields change only the count or length that is written, not the data after it, which is
 * how a test gets a file that contradicts itself.
 */
#include "tests/speech/kit/whisper_bin_fixture.h"

#include <cstring>

#include "ggml.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {
namespace {

template <class T>
void put(std::vector<unsigned char>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

}  // namespace

uint64_t whisper_bin_payload_bytes(int32_t type, const std::vector<int32_t>& ne) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
  const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
  if (block <= 0) return 0;
  int64_t elements = 1;
  for (int32_t n : ne) elements *= n;
  // Quantized types are stored in whole blocks, so a partial block has no size. For F16 with ne
  // {8, 16}, 128 elements of 2 bytes give 256.
  if (elements <= 0 || elements % block != 0) return 0;
  return static_cast<uint64_t>(elements / block) * ggml_type_size(static_cast<ggml_type>(type));
}

WhisperBinFixture WhisperBinFixture::valid() {
  WhisperBinFixture f;
  WhisperBinTensorFixture a;
  a.name = "encoder.conv1.weight";
  a.type = 0;
  a.ne = {3, 80, 8};
  WhisperBinTensorFixture b;
  b.name = "decoder.token_embedding.weight";
  b.type = 1;
  b.ne = {8, 16};
  f.tensors = {a, b};
  return f;
}

std::vector<unsigned char> WhisperBinFixture::bytes() const {
  std::vector<unsigned char> out;
  put(out, magic);
  for (int32_t v : hparams) put(out, v);
  put(out, n_mel);
  put(out, n_fft);
  std::vector<float> filters = filterbank;
  // The flag decides: filterbank_given with an empty vector writes no filter values at all.
  if (!filterbank_given && n_mel > 0 && n_fft > 0) {
    filters = seeded_floats(static_cast<size_t>(n_mel) * static_cast<size_t>(n_fft), 7);
  }
  for (float v : filters) put(out, v);
  put(out, vocab_count_override >= 0 ? vocab_count_override : static_cast<int32_t>(vocab.size()));
  for (const std::string& token : vocab) {
    put(out, static_cast<uint32_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
  }
  uint32_t seed = 11;
  for (const WhisperBinTensorFixture& t : tensors) {
    put(out, t.n_dims_override >= 0 ? t.n_dims_override : static_cast<int32_t>(t.ne.size()));
    put(out, t.name_len_override >= 0 ? t.name_len_override : static_cast<int32_t>(t.name.size()));
    put(out, t.type);
    for (int32_t n : t.ne) put(out, n);
    out.insert(out.end(), t.name.begin(), t.name.end());
    if (t.payload_given) {
      out.insert(out.end(), t.payload.begin(), t.payload.end());
    } else {
      const uint64_t n = whisper_bin_payload_bytes(t.type, t.ne);
      // The + 1 covers sizes that are not a multiple of four: 6 bytes need two floats, of which 6
      // bytes are copied. Stepping the seed gives each generated payload its own repeatable data.
      std::vector<float> noise = seeded_floats(static_cast<size_t>(n / sizeof(float) + 1), seed++);
      const unsigned char* raw = reinterpret_cast<const unsigned char*>(noise.data());
      out.insert(out.end(), raw, raw + n);
    }
  }
  return out;
}

bool WhisperBinFixture::write(const std::string& path) const {
  return write_file_bytes(path, bytes());
}

}  // namespace speech_test
