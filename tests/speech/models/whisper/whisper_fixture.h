// Tiny whisper models with the real vocabulary layout (51865 multilingual or 51864
// English-only ids: GPT-2 byte pieces, special tokens, languages, 1501 timestamps) and
// small widths, written as GGUF or as a file of the older whisper format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace speech_test {
class GgufFixture;
struct WhisperBinFixture;
}  // namespace speech_test

namespace whisper_test {

struct TinyWhisper {
  bool multilingual = true;
  int32_t d = 32;
  int32_t heads = 2;
  int32_t enc_layers = 2;
  int32_t dec_layers = 2;
  int32_t ffn = 64;
  int32_t n_mels = 80;
  int32_t audio_ctx = 1500;  // encoder positions of a 30 s window
  int32_t text_ctx = 64;     // decoder positions: short attempts keep the tests fast
  int32_t window_frames = 3000;
  int32_t window_samples = 480000;
  bool f16 = false;      // matrices in F16 (else F32)
  int matrix_type = -1;  // ggml type of the attention, feed-forward and embedding matrices (-1: as f16)
  bool lang_detect = true;
  uint32_t seed = 1;
  int32_t languages = 99;
  bool with_filterbank = true;

  int32_t vocab_size() const { return multilingual ? 51865 : 51864; }
  int32_t eot() const { return multilingual ? 50257 : 50256; }
  int32_t sot() const { return eot() + 1; }
  int32_t translate() const { return multilingual ? 50358 : -1; }
  int32_t transcribe() const { return multilingual ? 50359 : -1; }
  int32_t prev_sot() const { return multilingual ? 50361 : 50360; }
  int32_t no_timestamps() const { return multilingual ? 50363 : 50362; }
  int32_t ts_begin() const { return no_timestamps() + 1; }
};

// The language codes of the whisper language table, in table order.
const std::vector<std::string>& language_table();

// The vocabulary pieces (byte-level GPT-2 text) of the layout.
// The smallest English model an app run loads and transcribes with in a moment: one layer
// each side, 16 wide, 12 text positions, no language detection.
TinyWhisper smallest_english_whisper();

// The real models' shapes with random weights, for benchmarks: 0 whisper-tiny (4 + 4 layers
// of width 384, 6 heads), 1 whisper-base (6 + 6 of width 512, 8 heads); 80 mel bands, the
// full vocabulary, F16 matrices, 448 text positions.
TinyWhisper tiny_shaped(int shape = 0);

std::vector<std::string> vocabulary(const TinyWhisper& m);

// `edit` may change or remove keys before the file is written.
bool write_gguf(const TinyWhisper& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

// The older format: the same network (widths, layers, 80 or 128 mels) with the format's
// own fixed front-end (n_fft 400, 30 s windows of 3000 frames).
bool write_legacy_bin(const TinyWhisper& m, const std::string& path);
// The file write_legacy_bin writes, for a test that compares what was loaded with its tensors.
speech_test::WhisperBinFixture legacy_bin_fixture(const TinyWhisper& m);

// 16 kHz mono test audio: tones and noise bursts, reproducible.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

bool write_wav16(const std::string& path, const std::vector<float>& samples);

}  // namespace whisper_test
