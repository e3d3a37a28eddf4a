#pragma once
// Builds small files of the older whisper format. Every field is public so a test can
// mutate exactly the item it is about, then write the file.

#include <cstdint>
#include <string>
#include <vector>

namespace speech_test {

struct WhisperBinTensorFixture {
  std::string name;
  int32_t type = 0;         // ggml type (0 F32, 1 F16, ...)
  std::vector<int32_t> ne;  // written as given (n_dims = ne.size() unless overridden)
  int32_t n_dims_override = -1;
  int32_t name_len_override = -1;
  // Payload bytes; when empty, the exact size for (type, ne) is filled with seeded data.
  std::vector<unsigned char> payload;
  bool payload_given = false;
};

struct WhisperBinFixture {
  uint32_t magic = 0x67676D6Cu;
  // n_vocab, audio_ctx, audio_width, audio_heads, n_audio_layer, text_ctx, text_width,
  // text_heads, n_text_layer, n_mels, weight_type
  int32_t hparams[11] = {51864, 4, 8, 2, 1, 4, 8, 2, 1, 80, 0};
  int32_t n_mel = 80;
  int32_t n_fft = 201;
  // Defaults to n_mel * 201 seeded values when empty.
  std::vector<float> filterbank;
  bool filterbank_given = false;
  std::vector<std::string> vocab = {"!", "\"", "#", "hello", ""};
  int32_t vocab_count_override = -1;
  std::vector<WhisperBinTensorFixture> tensors;

  // A valid tiny file: the defaults above plus two F32 tensors.
  static WhisperBinFixture valid();

  int32_t& n_vocab() { return hparams[0]; }
  int32_t& n_mels() { return hparams[9]; }

  std::vector<unsigned char> bytes() const;
  bool write(const std::string& path) const;
};

// Bytes of a payload of (type, ne) as the format computes it; 0 when not whole blocks.
uint64_t whisper_bin_payload_bytes(int32_t type, const std::vector<int32_t>& ne);

}  // namespace speech_test
