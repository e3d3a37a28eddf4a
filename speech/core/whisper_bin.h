#pragma once
// The older single-file whisper model format (magic "lmgg", 0x67676D6C little-endian):
// header, mel filterbank, vocabulary and a tensor directory with inline payloads.
//
// read_whisper_bin parses everything but the weights, with strict plausibility checks
// (payloads are skipped by seeking); load_whisper_bin_tensor_data later streams the
// chosen payloads into backend tensors. Every message is logged at error level with the
// given prefix ("whisper-bin" for the parser).

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct ggml_tensor;

namespace transcribe {

constexpr uint32_t kWhisperBinMagic = 0x67676D6Cu;
constexpr int32_t kWhisperBinFftBins = 201;
constexpr uint32_t kWhisperBinMaxTokenBytes = 1024;

struct WhisperBinHparams {
  int32_t n_vocab = 0;
  int32_t audio_ctx = 0;
  int32_t audio_width = 0;
  int32_t audio_heads = 0;
  int32_t n_audio_layer = 0;
  int32_t text_ctx = 0;
  int32_t text_width = 0;
  int32_t text_heads = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t weight_type = 0;
};

struct WhisperBinTensor {
  std::string name;
  int32_t type = 0;  // ggml type
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // payload position in the file
  uint64_t nbytes = 0;
};

struct WhisperBinFile {
  std::string path;
  WhisperBinHparams hparams;
  bool multilingual = false;  // n_vocab > 51864
  int32_t n_languages = 0;    // 99 for 51864/51865, 100 for 51866
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> filterbank;   // n_mel rows of 201 values
  std::vector<std::string> vocab;  // token texts in id order (raw bytes)
  std::vector<WhisperBinTensor> tensors;
};

// One queued payload copy into a backend tensor.
struct WhisperBinStreamSlot {
  ggml_tensor* dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

using BinTensorEntry = WhisperBinTensor;
using BinTensorLoad = WhisperBinStreamSlot;

// 0, 1 (NULL path), 3 (no such file), 4 (malformed), 5 (not a known whisper geometry).
transcribe_status read_whisper_bin(const char* path, WhisperBinFile* out);

bool whisper_hparams_plausible(const WhisperBinHparams& hp);

// Bytes of a tensor of `type` and shape `ne`, 0 when the element count is not a whole
// number of blocks, the type is unknown or the size overflows.
uint64_t tensor_nbytes_for(int32_t type, const int64_t ne[4]);

// 0 or 4.
transcribe_status load_whisper_bin_tensor_data(const WhisperBinFile* file,
                                               const std::vector<WhisperBinStreamSlot>& slots,
                                               const char* caller);

}  // namespace transcribe
