/*
 * Builds small Whisper models with seeded weights, so that tests need no real model file. A
 * TinyWhisper holds the sizes and token ids; write_gguf turns it into a GGUF file, and
 * legacy_bin_fixture into the older binary layout, which write_legacy_bin saves. Both take their
 * pieces from vocabulary(), whose order has to agree with the ids TinyWhisper reports. Weights
 * come from a running seed, so the order in which tensors are added decides their values. The last
 * two functions make test audio and store it as a WAV file.
 */
#include "tests/speech/models/whisper/whisper_fixture.h"

#include <cmath>
#include <cstdio>
#include <random>

#include <sndfile.h>

#include "ggml.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/whisper_bin_fixture.h"

namespace whisper_test {
namespace {

// GPT-2's byte-to-character map: printable bytes keep their code point, the others map
// to U+0100 onwards in byte order.
std::string byte_piece(int byte) {
  // Built once, on the first call, so it is ready even when called while the constants below are
  // being initialised.
  static std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      const bool keep = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // The space is the 33rd byte without a printable form of its own, after 0x00 to 0x1F, so it
      // becomes 0x100 + 32 = U+0120.
      const uint32_t cp = keep ? static_cast<uint32_t>(b) : 0x100u + static_cast<uint32_t>(next++);
      t[static_cast<size_t>(b)] = transcribe::unicode::encode_utf8(cp);
    }
    return t;
  }();
  return table[static_cast<size_t>(byte)];
}

// kMerges is built from this string, and constants of one source file are initialised in the order
// they are written, so it has to come first.
const std::string kSpace = byte_piece(' ');

// A few merged pieces so that prompts encode to more than single bytes.
const std::vector<std::pair<std::string, std::string>> kMerges = {
    {kSpace, "h"}, {"e", "l"}, {kSpace + "h", "el"}, {"l", "o"}, {kSpace + "hel", "lo"}, {kSpace, "w"},
};

// Periodic form: the divisor is n, not n - 1. For 400 points the window starts at 0 and peaks with
// 1 at index 200, and the closing zero is left out.
std::vector<float> periodic_hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  return w;
}

// Weights in [-scale, scale): small enough that activations stay in a sane range.
std::vector<float> weights(size_t n, uint32_t seed, float scale) {
  std::vector<float> v = speech_test::seeded_floats(n, seed);
  for (float& x : v) x *= scale;
  return v;
}

// A stack's leading keys under "stt.whisper.<stack>.": both stacks share the width, heads and
// feed-forward size.
void set_stack_sizes(speech_test::GgufFixture& g, const std::string& stack, int32_t layers,
                     const TinyWhisper& m) {
  const std::string p = "stt.whisper." + stack + ".";
  g.set_u32(p + "n_layers", static_cast<uint32_t>(layers));
  g.set_u32(p + "d_model", static_cast<uint32_t>(m.d));
  g.set_u32(p + "n_heads", static_cast<uint32_t>(m.heads));
  g.set_u32(p + "ffn_dim", static_cast<uint32_t>(m.ffn));
}

}  // namespace

// The position of a code decides its token id, so the order must not change. There are 100 codes;
// vocabulary() uses the first 99, which leaves out "yue".
const std::vector<std::string>& language_table() {
  static const std::vector<std::string> codes = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
      "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
      "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
      "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
      "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
      "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return codes;
}

TinyWhisper smallest_english_whisper() {
  TinyWhisper m;
  m.d = 16;
  m.enc_layers = 1;
  m.dec_layers = 1;
  m.ffn = 32;
  m.text_ctx = 12;
  m.multilingual = false;
  m.lang_detect = false;
  return m;
}

// Shape 0 gives width 384 with 6 heads and 4 layers, any other value 512 with 8 heads and 6
// layers. Both come to 64 values per head, and the width must stay divisible by the number of
// heads.
TinyWhisper tiny_shaped(int shape) {
  TinyWhisper m;
  m.d = shape == 0 ? 384 : 512;
  m.heads = shape == 0 ? 6 : 8;
  m.enc_layers = m.dec_layers = shape == 0 ? 4 : 6;
  m.ffn = 4 * m.d;
  m.n_mels = 80;
  m.text_ctx = 448;
  m.f16 = true;
  return m;
}

// The index of a piece is its token id, so pieces must be pushed in exactly this order: single
// bytes, merged pieces, filler words, special pieces, timestamps.
std::vector<std::string> vocabulary(const TinyWhisper& m) {
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(m.vocab_size()));
  for (int b = 0; b < 256; ++b) v.push_back(byte_piece(b));
  // The merged pieces take ids 256 to 261. The word "hello" with a leading space merges step by
  // step into the single id 260.
  for (const auto& [left, right] : kMerges) v.push_back(left + right);
  const int32_t eot = m.eot();
  // Filler words bring the list up to eot(), so that the end-of-text piece lands on its id.
  for (int32_t i = static_cast<int32_t>(v.size()); i < eot; ++i)
    v.push_back(kSpace + "w" + std::to_string(i));
  v.push_back("<|endoftext|>");
  v.push_back("<|startoftranscript|>");
  // End of text, start of transcript, 99 languages and 6 more make 107 special pieces. With end of
  // text at 50257, the first timestamp is then 50364.
  if (m.multilingual) {
    for (int i = 0; i < 99; ++i) v.push_back("<|" + language_table()[static_cast<size_t>(i)] + "|>");
    v.push_back("<|translate|>");
    v.push_back("<|transcribe|>");
    v.push_back("<|startoflm|>");
    v.push_back("<|startofprev|>");
    v.push_back("<|nospeech|>");
    v.push_back("<|notimestamps|>");
  } else {
    // Padding stops one short of prev_sot(), because the start-of-lm piece still comes before it.
    while (static_cast<int32_t>(v.size()) < m.prev_sot() - 1)
      v.push_back("<|extra" + std::to_string(v.size()) + "|>");
    v.push_back("<|startoflm|>");
    v.push_back("<|startofprev|>");
    v.push_back("<|nospeech|>");
    v.push_back("<|notimestamps|>");
  }
  // 1501 markers in steps of 0.02 s, from 0.00 to 30.00 with both ends included.
  for (int i = 0; i <= 1500; ++i) {
    char piece[16];
    std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
    v.push_back(piece);
  }
  return v;
}

bool write_gguf(const TinyWhisper& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  speech_test::GgufFixture g;
  const int32_t V = m.vocab_size();
  g.set_str("general.architecture", "whisper");
  set_stack_sizes(g, "encoder", m.enc_layers, m);
  g.set_u32("stt.whisper.encoder.num_mel_bins", static_cast<uint32_t>(m.n_mels));
  g.set_u32("stt.whisper.encoder.max_source_positions", static_cast<uint32_t>(m.audio_ctx));
  g.set_str("stt.whisper.encoder.activation", "gelu");
  set_stack_sizes(g, "decoder", m.dec_layers, m);
  g.set_u32("stt.whisper.decoder.max_target_positions", static_cast<uint32_t>(m.text_ctx));
  g.set_u32("stt.whisper.decoder.vocab_size", static_cast<uint32_t>(V));
  g.set_str("stt.whisper.decoder.activation", "gelu");
  g.set_u32("stt.whisper.decoder_start_token_id", static_cast<uint32_t>(m.sot()));
  g.set_u32("stt.whisper.no_timestamps_token_id", static_cast<uint32_t>(m.no_timestamps()));
  if (m.multilingual) {
    g.set_u32("stt.whisper.transcribe_token_id", static_cast<uint32_t>(m.transcribe()));
    g.set_u32("stt.whisper.translate_token_id", static_cast<uint32_t>(m.translate()));
  }
  g.set_u32("stt.whisper.prev_sot_token_id", static_cast<uint32_t>(m.prev_sot()));
  g.set_i32_array("stt.whisper.suppress_tokens", {1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60});
  g.set_i32_array("stt.whisper.begin_suppress_tokens", {220, m.eot()});
  speech_test::set_frontend_geometry_keys(
      g, {"mel", m.n_mels, 400, 400, 160, "hann_periodic", "whisper_logmel"});
  // The length in whole seconds at 16 kHz: 480000 samples give 30.
  g.set_u32("stt.frontend.chunk_length", static_cast<uint32_t>(m.window_samples / 16000));
  g.set_u32("stt.frontend.n_samples", static_cast<uint32_t>(m.window_samples));
  g.set_u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(m.window_frames));
  g.set_bool("stt.capability.lang_detect", m.multilingual && m.lang_detect);
  g.set_bool("stt.capability.translate", m.multilingual);
  g.set_bool("stt.capability.timestamps", true);
  if (m.multilingual) {
    // Takes the first m.languages codes, which must not exceed the 100 in the table. The
    // vocabulary keeps its 99 language pieces even when fewer are listed here.
    std::vector<std::string> langs(language_table().begin(), language_table().begin() + m.languages);
    g.set_str_array("general.languages", langs);
  } else {
    g.set_str_array("general.languages", {"en"});
  }
  g.set_str("tokenizer.ggml.model", "gpt2");
  g.set_str("tokenizer.ggml.pre", "whisper");
  g.set_str_array("tokenizer.ggml.tokens", vocabulary(m));
  std::vector<std::string> merges;
  // The plain space separates the two halves. It cannot be confused with a space inside a piece,
  // since that is stored as U+0120.
  for (const auto& [left, right] : kMerges) merges.push_back(left + " " + right);
  g.set_str_array("tokenizer.ggml.merges", merges);
  g.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(m.eot()));
  g.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(m.eot()));

  const int64_t d = m.d;
  const int64_t ff = m.ffn;
  // Tensors draw consecutive seeds from here on, so adding or moving one changes the values of
  // those that follow.
  uint32_t seed = m.seed * 1000;
  auto matrix = [&](const std::string& name, std::vector<int64_t> ne) {
    size_t count = 1;
    for (int64_t e : ne) count *= static_cast<size_t>(e);
    // The seed moves on whichever type is written below, so the later bias and norm vectors are
    // the same for every matrix type.
    const std::vector<float> values = weights(count, seed++, 0.3f);
    // Convolution weights do not follow matrix_type. rfind with position 0 tests for the prefix,
    // and such tensors go on to the half or full float branch.
    if (m.matrix_type >= 0 && name.rfind("enc.conv.", 0) != 0) {
      g.add_tensor_values(name, ne, m.matrix_type, values);
    } else if (m.f16) {
      g.add_f16_tensor(name, ne, seed);  // seeded values in [-1, 1)
    } else {
      g.add_f32_tensor_values(name, ne, values);
    }
  };
  // The base sets the centre of the values: about 1 for norm weights, so that they roughly keep
  // their input, and about 0 for biases.
  auto vec = [&](const std::string& name, int64_t n, float base) {
    std::vector<float> values = weights(static_cast<size_t>(n), seed++, 0.1f);
    for (float& x : values) x += base;
    g.add_f32_tensor_values(name, {n}, values);
  };
  if (m.with_filterbank) {
    // A transform of 400 points has 400 / 2 + 1 = 201 frequency bins, the first dimension of the
    // filterbank.
    g.add_f32_tensor_values("frontend.mel_filterbank", {201, m.n_mels},
                            transcribe::slaney_mel_filterbank(m.n_mels, 400, 16000, 0.0, 8000.0));
  }
  g.add_f32_tensor_values("frontend.window", {400}, periodic_hann(400));
  matrix("enc.conv.0.weight", {3, m.n_mels, d});
  vec("enc.conv.0.bias", d, 0.0f);
  matrix("enc.conv.1.weight", {3, d, d});
  vec("enc.conv.1.bias", d, 0.0f);
  g.add_f32_tensor_values("enc.pos_emb.weight", {d, m.audio_ctx},
                          weights(static_cast<size_t>(d * m.audio_ctx), seed++, 0.5f));
  vec("enc.final_norm.weight", d, 1.0f);
  vec("enc.final_norm.bias", d, 0.0f);
  auto norm = [&](const std::string& n) {
    vec(n + ".weight", d, 1.0f);
    vec(n + ".bias", d, 0.0f);
  };
  // The key projection has no bias, unlike the query, value and output projections.
  auto attention = [&](const std::string& n) {
    matrix(n + ".q.weight", {d, d});
    vec(n + ".q.bias", d, 0.0f);
    matrix(n + ".k.weight", {d, d});
    matrix(n + ".v.weight", {d, d});
    vec(n + ".v.bias", d, 0.0f);
    matrix(n + ".out.weight", {d, d});
    vec(n + ".out.bias", d, 0.0f);
  };
  auto feed_forward = [&](const std::string& p) {
    norm(p + "norm_ffn");
    // ggml names the innermost dimension first, so {d, ff} takes d inputs to ff outputs, and fc2
    // leads back.
    matrix(p + "ffn.fc1.weight", {d, ff});
    vec(p + "ffn.fc1.bias", ff, 0.0f);
    matrix(p + "ffn.fc2.weight", {ff, d});
    vec(p + "ffn.fc2.bias", d, 0.0f);
  };
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    norm(p + "norm_attn");
    attention(p + "attn");
    feed_forward(p);
  }
  // One row of width d per token. No separate output matrix is written.
  matrix("dec.token_embd.weight", {d, V});
  g.add_f32_tensor_values("dec.pos_emb.weight", {d, m.text_ctx},
                          weights(static_cast<size_t>(d * m.text_ctx), seed++, 0.5f));
  vec("dec.final_norm.weight", d, 1.0f);
  vec("dec.final_norm.bias", d, 0.0f);
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    norm(p + "norm_self");
    attention(p + "self_attn");
    norm(p + "norm_cross");
    attention(p + "cross_attn");
    feed_forward(p);
  }
  // Runs after all keys and tensors are in place, so a test can change what was set above. The
  // check is needed because calling an empty std::function throws.
  if (edit) edit(g);
  return g.write(path);
}

bool write_legacy_bin(const TinyWhisper& m, const std::string& path) {
  return legacy_bin_fixture(m).write(path);
}

speech_test::WhisperBinFixture legacy_bin_fixture(const TinyWhisper& m) {
  speech_test::WhisperBinFixture f;
  const int32_t V = m.vocab_size();
  // The header is positional. Width and heads appear twice, once for the encoder and once for the
  // decoder, and the last field tells half from full floats. The 1500 audio positions are fixed
  // and must match the shape of encoder.positional_embedding below.
  const int32_t hp[11] = {V,   1500,    m.d,          m.heads,  m.enc_layers, m.text_ctx,
                          m.d, m.heads, m.dec_layers, m.n_mels, m.f16 ? 1 : 0};
  std::copy(hp, hp + 11, f.hparams);
  f.n_mel = m.n_mels;
  f.filterbank = transcribe::slaney_mel_filterbank(m.n_mels, 400, 16000, 0.0, 8000.0);
  f.filterbank_given = true;
  // The format stores the text vocabulary only; special pieces are rebuilt on load.
  std::vector<std::string> vocab = vocabulary(m);
  // Cutting at eot() drops the special pieces and the timestamps, which sit at the end of the
  // list.
  vocab.resize(static_cast<size_t>(m.eot()));
  for (std::string& piece : vocab) {
    // Raw bytes, as the format keeps them: undo the byte-level mapping for the tests'
    // ASCII pieces by writing a space for the mapped space.
    const std::string mapped_space = byte_piece(' ');
    size_t at = 0;
    // The search goes on from the replaced spot. It ends because the plain space put in cannot
    // match the two-byte mapped one.
    while ((at = piece.find(mapped_space, at)) != std::string::npos)
      piece.replace(at, mapped_space.size(), " ");
  }
  f.vocab = vocab;
  // Starts 500 above the first seed in write_gguf, so the two formats of one TinyWhisper do not
  // hold the same weights.
  uint32_t seed = m.seed * 1000 + 500;
  auto add = [&](const std::string& name, std::vector<int32_t> ne, bool matrix, float base = 0.0f) {
    speech_test::WhisperBinTensorFixture t;
    t.name = name;
    t.ne = ne;
    size_t count = 1;
    for (int32_t e : ne) count *= static_cast<size_t>(e);
    std::vector<float> values = weights(count, seed++, matrix ? 0.3f : 0.1f);
    for (float& x : values) x += base;
    // Only matrices become half floats. Biases, norms and positional embeddings stay full floats
    // even in a half float model.
    if (matrix && m.f16) {
      t.type = 1;
      std::vector<ggml_fp16_t> half(count);
      ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(count));
      t.payload.assign(reinterpret_cast<const unsigned char*>(half.data()),
                       reinterpret_cast<const unsigned char*>(half.data()) + count * sizeof(ggml_fp16_t));
    } else {
      t.type = 0;
      t.payload.assign(reinterpret_cast<const unsigned char*>(values.data()),
                       reinterpret_cast<const unsigned char*>(values.data()) + count * sizeof(float));
    }
    t.payload_given = true;
    f.tensors.push_back(std::move(t));
  };
  const int32_t d = m.d;
  auto norm = [&](const std::string& n) {
    add(n + ".weight", {d}, false, 1.0f);
    add(n + ".bias", {d}, false);
  };
  auto attention = [&](const std::string& n) {
    // The norm belongs to its attention here, so a decoder block gets attn_ln and cross_attn_ln
    // without adding them itself.
    norm(n + "_ln");
    add(n + ".query.weight", {d, d}, true);
    add(n + ".query.bias", {d}, false);
    add(n + ".key.weight", {d, d}, true);
    add(n + ".value.weight", {d, d}, true);
    add(n + ".value.bias", {d}, false);
    add(n + ".out.weight", {d, d}, true);
    add(n + ".out.bias", {d}, false);
  };
  auto mlp = [&](const std::string& p) {
    norm(p + "mlp_ln");
    // The header has no field for the feed-forward size, so it is four times the width here,
    // whatever m.ffn says.
    add(p + "mlp.0.weight", {d, 4 * d}, true);
    add(p + "mlp.0.bias", {4 * d}, false);
    add(p + "mlp.2.weight", {4 * d, d}, true);
    add(p + "mlp.2.bias", {d}, false);
  };
  add("encoder.positional_embedding", {d, 1500}, false);
  add("encoder.conv1.weight", {3, m.n_mels, d}, true);
  // The convolution biases have two dimensions in this format, {1, d}, where write_gguf stores
  // plain vectors.
  add("encoder.conv1.bias", {1, d}, false);
  add("encoder.conv2.weight", {3, d, d}, true);
  add("encoder.conv2.bias", {1, d}, false);
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l) + ".";
    attention(p + "attn");
    mlp(p);
  }
  norm("encoder.ln_post");
  add("decoder.positional_embedding", {d, m.text_ctx}, false);
  add("decoder.token_embedding.weight", {d, V}, true);
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l) + ".";
    attention(p + "attn");
    attention(p + "cross_attn");
    mlp(p);
  }
  norm("decoder.ln");
  return f;
}

// Makes mono audio at 16 kHz, with a fraction of a sample cut off: 0.5 s gives 8000 samples. The
// same seed repeats the same noise.
std::vector<float> test_audio(double seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> out(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The pitch rises by 40 Hz every second: 220 Hz in the first, 260 Hz in the second.
    const double tone = 0.3 * std::sin(2.0 * M_PI * (220.0 + 40.0 * std::floor(t)) * t);
    // One second of tone, then half a second of pause: at 1.2 s there is only noise, and at 1.5 s
    // the tone is back. The noise runs through the pauses too, so they are not pure zeros.
    const bool voiced = std::fmod(t, 1.5) < 1.0;
    out[i] = static_cast<float>(voiced ? tone : 0.0) + noise(rng);
  }
  return out;
}

bool write_wav16(const std::string& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // With one channel a frame is one sample, so the frame count can be compared with
  // samples.size(). A short write makes the function return false.
  const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return written == static_cast<sf_count_t>(samples.size());
}

}  // namespace whisper_test
