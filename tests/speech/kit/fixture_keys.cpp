/*
 * Fills in the front-end and tokenizer metadata of a GGUF fixture from a few parameters. The
 * specific front ends write the shared geometry first and then their own keys, while the BPE
 * overloads all end in the one taking lists of controls and merges. Token ids passed as controls,
 * unknown or normal must lie within the token list, because they index the type array directly.
 */
#include "tests/speech/kit/fixture_keys.h"

namespace speech_test {

void set_frontend_geometry_keys(GgufFixture& g, const FrontendGeometryKeys& k) {
  g.set_str("stt.frontend.type", k.type);
  g.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(k.mels));
  g.set_u32("stt.frontend.sample_rate", 16000);
  g.set_u32("stt.frontend.n_fft", static_cast<uint32_t>(k.n_fft));
  g.set_u32("stt.frontend.win_length", static_cast<uint32_t>(k.win_length));
  g.set_u32("stt.frontend.hop_length", static_cast<uint32_t>(k.hop));
  g.set_str("stt.frontend.window", k.window);
  g.set_str("stt.frontend.normalize", k.normalize);
}

void set_kaldi_fbank_frontend_keys(GgufFixture& g, int32_t mels, const char* normalize) {
  // At 16 kHz, 400 samples are 25 ms and 160 are 10 ms; 512 is the next power of two that holds
  // the window.
  set_frontend_geometry_keys(g, {"kaldi_fbank_lfr", mels, 512, 400, 160, "hamming", normalize});
  g.set_str("stt.frontend.fbank_style", "kaldi_htk");
  g.set_f32("stt.frontend.dither", 0.0f);
}

void set_mel_frontend_keys(GgufFixture& g, const MelFrontendKeys& k) {
  set_frontend_geometry_keys(g, {"mel", k.mels, k.n_fft, k.win_length, k.hop, k.window, k.normalize});
  g.set_f32("stt.frontend.dither", 0.0f);
  g.set_f32("stt.frontend.pre_emphasis", k.pre_emphasis);
  g.set_f32("stt.frontend.f_min", 0.0f);
  // Half the fixed 16000 Hz sample rate, the highest frequency it can represent.
  g.set_f32("stt.frontend.f_max", 8000.0f);
}

void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            const std::vector<int32_t>& controls, const std::vector<std::string>& merges) {
  g.set_str("tokenizer.ggml.model", "gpt2");
  g.set_str("tokenizer.ggml.pre", pre);
  g.set_str_array("tokenizer.ggml.tokens", tokens);
  // One type per token, 1 for normal and 3 for control: five tokens with controls {3, 4} give {1,
  // 1, 1, 3, 3}.
  std::vector<int32_t> types(tokens.size(), 1);
  for (int32_t t : controls) types[static_cast<size_t>(t)] = 3;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  g.set_str_array("tokenizer.ggml.merges", merges);
}

void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            const std::vector<int32_t>& controls, const std::string& merge) {
  // The explicit vector selects the list overload; passing `merge` itself would call this function
  // again.
  set_bpe_tokenizer_keys(g, pre, tokens, controls, std::vector<std::string>{merge});
}

void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            int32_t first_control, int32_t last_control, const std::string& merge) {
  std::vector<int32_t> controls;
  // Both ends are included: 5 to 7 gives three controls, and a first id above the last gives none.
  for (int32_t t = first_control; t <= last_control; ++t) controls.push_back(t);
  set_bpe_tokenizer_keys(g, pre, tokens, controls, merge);
}

void set_special_token_ids(GgufFixture& g, int32_t bos, int32_t eos, int32_t unk) {
  g.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(bos));
  g.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  g.set_u32("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(unk));
}

void set_unigram_tokenizer_keys(GgufFixture& g, const std::vector<std::string>& tokens, int32_t unk,
                                int32_t eos, const std::vector<int32_t>& normal) {
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", tokens);
  std::vector<int32_t> types(tokens.size(), 3);  // control
  types[static_cast<size_t>(unk)] = 2;
  // Applied after `unk`, so an id given as both ends up normal. Four tokens with `unk` 0 and
  // `normal` {2, 3} give {2, 3, 1, 1}.
  for (int32_t t : normal) types[static_cast<size_t>(t)] = 1;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  g.set_i32("tokenizer.ggml.unknown_token_id", unk);
  g.set_i32("tokenizer.ggml.eos_token_id", eos);
}

}  // namespace speech_test
