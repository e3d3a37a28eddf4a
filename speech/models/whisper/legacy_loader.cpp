// Loader of the older single-file whisper format: the header implies the hyperparameters,
// the special tokens, suppress lists and languages are rebuilt (the format does not store
// them), and every tensor is renamed to its GGUF name so the model is the same as one
// loaded from GGUF.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/family_model.h"
#include "speech/core/log.h"
#include "speech/core/weight_placement.h"
#include "speech/core/whisper_bin.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/segments.h"

namespace transcribe {
namespace {

using whisper::WhisperHParams;
using whisper::WhisperModel;

constexpr const char* kPrefix = "whisper-bin";

// The order is part of the format: entry i has token id 50259 + i, so "de" at index 2 is 50261.
// New entries may only go at the end, and the array size must match the cap of 100 in the loader.
const char* const kLanguages[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Ordinary token ids for English-only models; fill_hparams appends the special ids to a copy.
const std::vector<int32_t> kEnglishSuppress = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// The multilingual counterpart. Its ids belong to a different vocabulary, so the two lists cannot
// be swapped or merged.
const std::vector<int32_t> kMultilingualSuppress = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

struct FixedPair {
  const char* legacy;
  const char* gguf;
  // Makes the tensor one-dimensional, keeping its element count, so extents such as [1, 512]
  // become [512]. Set for the two convolution biases.
  bool flatten;
};

// Tensors that occur once per model. Each one is required: a name missing from the file fails the
// load.
const FixedPair kFixedPairs[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Per-block pairs, suffixes after "encoder.blocks.%d." / "enc.blocks.%d.".
const std::pair<const char*, const char*> kEncoderBlock[] = {
    {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
    {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
    {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
    {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
    {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias"},
};

// Nine self-attention, nine cross-attention and six feed-forward tensors per block. That total of
// 24, like the encoder table's 15, is repeated in the size of the weight context, so a longer
// table needs that sum raised too.
const std::pair<const char*, const char*> kDecoderBlock[] = {
    {"attn_ln.weight", "norm_self.weight"},
    {"attn_ln.bias", "norm_self.bias"},
    {"attn.query.weight", "self_attn.q.weight"},
    {"attn.query.bias", "self_attn.q.bias"},
    {"attn.key.weight", "self_attn.k.weight"},
    {"attn.value.weight", "self_attn.v.weight"},
    {"attn.value.bias", "self_attn.v.bias"},
    {"attn.out.weight", "self_attn.out.weight"},
    {"attn.out.bias", "self_attn.out.bias"},
    {"cross_attn_ln.weight", "norm_cross.weight"},
    {"cross_attn_ln.bias", "norm_cross.bias"},
    {"cross_attn.query.weight", "cross_attn.q.weight"},
    {"cross_attn.query.bias", "cross_attn.q.bias"},
    {"cross_attn.key.weight", "cross_attn.k.weight"},
    {"cross_attn.value.weight", "cross_attn.v.weight"},
    {"cross_attn.value.bias", "cross_attn.v.bias"},
    {"cross_attn.out.weight", "cross_attn.out.weight"},
    {"cross_attn.out.bias", "cross_attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias"},
    {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},
    {"mlp.2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias"},
};

// Names the model by its encoder depth, since the header carries no name. At 32 layers the decoder
// depth is tested before the mel count, so 4 text layers with 128 mels give the turbo name and not
// large-v3. An unlisted depth falls back to plain "whisper".
std::string variant_for(const WhisperBinFile& file) {
  const WhisperBinHparams& h = file.hparams;
  std::string name;
  switch (h.n_audio_layer) {
    case 4:
      name = "whisper-tiny";
      break;
    case 6:
      name = "whisper-base";
      break;
    case 12:
      name = "whisper-small";
      break;
    case 24:
      name = "whisper-medium";
      break;
    case 32:
      name = h.n_text_layer == 4 ? "whisper-large-v3-turbo"
                                 : (h.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
      break;
    default:
      name = "whisper";
      break;
  }
  if (!file.multilingual) name += ".en";
  return name;
}

// Widths from the file are only plausibility-checked there; products derived from them
// must still fit the 32-bit hyperparameters and the graphs' sizes.
bool times_four_fits(int32_t width) {
  // Dividing the limit avoids overflowing in the test itself: the largest width accepted is
  // 536870911, and four times that is 2147483644.
  return width >= 1 && width <= INT32_MAX / 4;
}

// Derives every hyperparameter from the header's sizes, the vocabulary size and the multilingual
// flag. The caller must have passed both widths through times_four_fits, because the feed-forward
// sizes are computed here as four times the width without a further check.
void fill_hparams(const WhisperBinFile& file, WhisperHParams& h) {
  const WhisperBinHparams& b = file.hparams;
  const int32_t n = b.n_vocab;
  const bool m = file.multilingual;
  h = WhisperHParams{};
  h.enc_n_layers = b.n_audio_layer;
  h.enc_d_model = b.audio_width;
  h.enc_n_heads = b.audio_heads;
  h.enc_ffn_dim = 4 * b.audio_width;
  h.num_mel_bins = b.n_mels;
  h.max_source_positions = b.audio_ctx;
  h.enc_activation = "gelu";
  h.dec_n_layers = b.n_text_layer;
  h.dec_d_model = b.text_width;
  h.dec_n_heads = b.text_heads;
  h.dec_ffn_dim = 4 * b.text_width;
  h.max_target_positions = b.text_ctx;
  h.vocab_size = n;
  h.dec_activation = "gelu";
  h.tie_word_embeddings = true;
  h.scale_embedding = false;
  // One above the end-of-text id in both vocabularies, which the loader sets to 50257 or 50256.
  h.decoder_start_token_id = m ? 50258 : 50257;
  h.sot_token_id = h.decoder_start_token_id;
  // Multilingual ids are counted back from the end of the vocabulary, because the number of
  // languages before them varies. With n 51865 this is 50363, and the 1501 timestamp tokens fill
  // 50364 to 51864; with n 51866 each of these ids moves up by one. English-only ids are
  // constants.
  h.no_timestamps_token_id = m ? n - 1502 : 50362;
  h.transcribe_token_id = m ? n - 1506 : -1;
  h.translate_token_id = m ? n - 1507 : -1;
  h.prev_sot_token_id = m ? n - 1504 : 50360;
  if (m) {
    h.suppress_tokens = kMultilingualSuppress;
    // The special ids that depend on n cannot sit in the constant list. For n 51865 this adds
    // 50258 and 50358 to 50362, stopping just short of the no-timestamps id 50363.
    h.suppress_tokens.insert(h.suppress_tokens.end(),
                             {50258, n - 1507, n - 1506, n - 1505, n - 1504, n - 1503});
    h.begin_suppress_tokens = {220, 50257};
  } else {
    h.suppress_tokens = kEnglishSuppress;
    h.suppress_tokens.insert(h.suppress_tokens.end(), {50257, 50357, 50358, 50359, 50360, 50361});
    h.begin_suppress_tokens = {220, 50256};
  }
  h.frontend_type = "mel";
  h.num_mels = b.n_mels;
  // The front end is fixed for this format, with only the mel count taken from the file. The
  // values hang together: 30 s at 16000 Hz is 480000 samples, which at a hop of 160 gives 3000
  // frames, and f_max is half the sample rate.
  h.sample_rate = 16000;
  h.n_fft = 400;
  h.win_length = 400;
  h.hop_length = 160;
  h.window = "hann_periodic";
  h.normalize = "whisper_logmel";
  h.dither = 0.0f;
  h.pre_emphasis = 0.0f;
  h.f_min = 0.0f;
  h.f_max = 8000.0f;
  h.pad_mode = "reflect";
  h.center = true;
  h.mel_norm = "slaney";
  h.chunk_length = 30;
  h.n_samples = 480000;
  h.nb_max_frames = 3000;
}

std::vector<float> periodic_hann_window(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  return w;
}

// Turns legacy tensors into GGUF-named ones in ctx. Each successful map creates a tensor without
// data, queues where its bytes lie in the file and marks the legacy name as used.
struct Mapper {
  ggml_context* ctx;
  // Points into the file's tensor list, which must therefore stay alive and unchanged while the
  // mapper is in use.
  std::map<std::string, const WhisperBinTensor*> index;
  // Legacy names already mapped; the loader compares them with the file to find leftovers.
  std::set<std::string> consumed;
  // Destination tensor, file offset and byte count for each payload, read once the weights have
  // memory.
  std::vector<WhisperBinStreamSlot> queue;

  // Looks the tensor up by its legacy name and fails when it is absent. Type and extents come from
  // the file, so this step does not compare them with the hyperparameters.
  transcribe_status map(const char* legacy, const char* gguf_name, bool flatten) {
    auto it = index.find(legacy);
    if (it == index.end()) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                 kPrefix, legacy, gguf_name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const WhisperBinTensor& e = *it->second;
    ggml_tensor* t = nullptr;
    if (flatten) {
      // The parser accepted the payload size, but the extents' product is taken
      // again here: refuse it rather than wrap.
      int64_t total = 1;
      // All four extents count, so unused dimensions must be 1; a zero or negative one is refused
      // along with an overflowing product.
      for (int i = 0; i < 4; ++i) {
        if (e.ne[i] < 1 || __builtin_mul_overflow(total, e.ne[i], &total)) {
          log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" extents overflow", kPrefix, legacy);
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
      }
      t = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(e.type), total);
    } else {
      t = ggml_new_tensor(ctx, static_cast<ggml_type>(e.type), e.n_dims, e.ne);
    }
    if (t == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kPrefix, gguf_name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_set_name(t, gguf_name);
    queue.push_back({t, e.offset, e.nbytes});
    consumed.insert(legacy);
    return TRANSCRIBE_OK;
  }

  // Builds both full names for one block and passes them to map. Block 3 with "attn.query.weight"
  // in the encoder gives "encoder.blocks.3.attn.query.weight" and "enc.blocks.3.attn.q.weight".
  transcribe_status map_layer(const char* legacy_format, const char* gguf_format, const char* legacy_suffix,
                              const char* gguf_suffix, int block) {
    char legacy[160];
    char gguf_name[160];
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, legacy_format, block);
    std::snprintf(legacy, sizeof legacy, "%s%s", prefix, legacy_suffix);
    // The prefix buffer is reused, so the legacy name has to be complete before this line.
    std::snprintf(prefix, sizeof prefix, gguf_format, block);
    std::snprintf(gguf_name, sizeof gguf_name, "%s%s", prefix, gguf_suffix);
    return map(legacy, gguf_name, false);
  }
};

}  // namespace

// Reads the header and vocabulary, derives the hyperparameters and tokens, then creates all
// tensors without data, allocates them on the chosen backend and only then streams the payloads
// in. The output stays null on every early return, and the unique_ptr destroys the partly built
// model.
transcribe_status load_whisper_bin_model(const char* path, const transcribe_model_load_params* params,
                                         transcribe_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  WhisperBinFile file;
  transcribe_status st = read_whisper_bin(path, &file);
  if (st != TRANSCRIBE_OK) return st;
  const WhisperBinHparams& b = file.hparams;
  // Has to come before fill_hparams, which multiplies both widths by four.
  if (!times_four_fits(b.audio_width) || !times_four_fits(b.text_width)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: model width out of range (audio %d, text %d)", kPrefix,
               b.audio_width, b.text_width);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  auto model = std::make_unique<WhisperModel>();
  model->variant = variant_for(file);
  model->backend_name.clear();
  fill_hparams(file, model->hparams);
  const WhisperHParams& hp = model->hparams;
  const bool multilingual = file.multilingual;
  const int32_t eot = multilingual ? 50257 : 50256;
  const int32_t sot = hp.decoder_start_token_id;
  // The file's count is capped at the size of kLanguages, which the loops below index.
  const int32_t n_langs = std::min(file.n_languages, 100);

  // The vocabulary is moved out of the file record here; the tensor list and filterbank in it are
  // still needed later. Any tokenizer error is reported as a load failure.
  st = model->tokenizer.load_raw_vocab(std::move(file.vocab), SpecialTokenIds{-1, eot, eot, -1});
  if (st != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  Tokenizer& tok = model->tokenizer;
  tok.add_token("<|endoftext|>", eot);
  tok.add_token("<|startoftranscript|>", sot);
  tok.add_token("<|startofprev|>", hp.prev_sot_token_id);
  // The id just below no-timestamps: 50362 for a multilingual vocabulary of 51865, 50361 for
  // English-only.
  tok.add_token("<|nospeech|>", hp.no_timestamps_token_id - 1);
  tok.add_token("<|notimestamps|>", hp.no_timestamps_token_id);
  if (multilingual) {
    tok.add_token("<|translate|>", hp.translate_token_id);
    tok.add_token("<|transcribe|>", hp.transcribe_token_id);
    for (int32_t i = 0; i < n_langs; ++i)
      tok.add_token(std::string("<|") + kLanguages[i] + "|>", sot + 1 + i);
  }
  const int32_t ts_begin = hp.no_timestamps_token_id + 1;
  // Inclusive bound: 1501 markers, from 50364 to 51864 for a multilingual vocabulary of 51865.
  for (int i = 0; i <= 1500; ++i) tok.add_token(whisper::timestamp_marker(i), ts_begin + i);

  whisper::set_fixed_properties(*model);
  std::vector<std::string> languages;
  if (!multilingual) {
    // Set after set_fixed_properties, so these English-only values are the ones that stand.
    model->capabilities.lang_detect = 0;
    model->capabilities.translate = 0;
    languages = {"en"};
  } else {
    for (int32_t i = 0; i < n_langs; ++i) languages.emplace_back(kLanguages[i]);
  }
  model->language_codes = languages;
  if (multilingual) {
    // The same ids as the language tokens added above, as sot is 50258 in multilingual models.
    // Entry i must stay paired with language_codes[i].
    for (int32_t i = 0; i < n_langs; ++i) model->language_token_ids.push_back(50259 + i);
  }
  model_set_languages(model.get(), languages);

  // Counts the per-block tables' 15 and 24 entries. The 11 fixed pairs and the 2 front-end tensors
  // need 13 of the 111, and the rest is spare. The context holds metadata only, since no_alloc is
  // true.
  const size_t n_tensors = static_cast<size_t>(15 * hp.enc_n_layers + 24 * hp.dec_n_layers + 111);
  ggml_init_params iparams{n_tensors * ggml_tensor_overhead(), nullptr, true};
  model->weight_ctx = ggml_init(iparams);
  if (model->weight_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

  Mapper mapper{model->weight_ctx, {}, {}, {}};
  for (const WhisperBinTensor& t : file.tensors) {
    // Duplicates are refused here because the leftover check further down works by name and would
    // not notice a second tensor with the same one.
    if (!mapper.index.emplace(t.name, &t).second) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kPrefix, t.name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }

  // 201 is the number of frequency bins of a 400-point FFT, 400 / 2 + 1. These two tensors are not
  // queued for streaming; they share the weight context so that they are allocated with the
  // weights, and are filled separately below.
  ggml_tensor* filterbank = ggml_new_tensor_2d(model->weight_ctx, GGML_TYPE_F32, 201, hp.num_mels);
  ggml_tensor* window = ggml_new_tensor_1d(model->weight_ctx, GGML_TYPE_F32, 400);
  if (filterbank == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(filterbank, "frontend.mel_filterbank");
  ggml_set_name(window, "frontend.window");

  for (const FixedPair& p : kFixedPairs) {
    if ((st = mapper.map(p.legacy, p.gguf, p.flatten)) != TRANSCRIBE_OK) return st;
  }
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    for (const auto& [legacy, gguf_name] : kEncoderBlock) {
      if ((st = mapper.map_layer("encoder.blocks.%d.", "enc.blocks.%d.", legacy, gguf_name, l)) !=
          TRANSCRIBE_OK)
        return st;
    }
  }
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    for (const auto& [legacy, gguf_name] : kDecoderBlock) {
      if ((st = mapper.map_layer("decoder.blocks.%d.", "dec.blocks.%d.", legacy, gguf_name, l)) !=
          TRANSCRIBE_OK)
        return st;
    }
  }
  // Every tensor in the file must have been mapped. All leftovers are logged before the load
  // fails, so one attempt shows the whole list.
  bool unconsumed = false;
  for (const WhisperBinTensor& t : file.tensors) {
    if (mapper.consumed.count(t.name) == 0) {
      log_printf(TRANSCRIBE_LOG_INFO,
                 "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kPrefix,
                 t.name.c_str());
      unconsumed = true;
    }
  }
  if (unconsumed) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Runs once all tensors carry their GGUF names, and before any of them has data.
  st = whisper::load_whisper_tensors(model->weight_ctx, hp, model->weights);
  if (st != TRANSCRIBE_OK) return st;

  st = select_backends(params->backend, params->device, "whisper", &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);
  // Every tensor of the older format is read: the loader made only those it streams into.
  const std::vector<ggml_tensor*> placed = tensors_read(model->weight_ctx, WeightLookups{});
  if (placed.empty()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kPrefix);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Must precede both the streaming and the two tensor_set calls, which write into this buffer.
  st = allocate_weights(placed, model->selection.primary, "whisper", model->weight_buffer);
  if (st != TRANSCRIBE_OK) return st;

  st = load_whisper_bin_tensor_data(&file, mapper.queue, "whisper");
  if (st != TRANSCRIBE_OK) return st;

  const size_t fb_bytes = file.filterbank.size() * sizeof(float);
  // The filterbank comes from the file, so its size is checked before the copy: 80 mels need 201 *
  // 80 floats, or 64320 bytes.
  if (fb_bytes != ggml_nbytes(filterbank)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)",
               kPrefix, fb_bytes, ggml_nbytes(filterbank));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(filterbank, file.filterbank.data(), 0, fb_bytes);
  std::vector<float> hann = periodic_hann_window(400);
  const size_t hann_bytes = hann.size() * sizeof(float);
  if (hann_bytes != ggml_nbytes(window)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kPrefix,
               hann_bytes, ggml_nbytes(window));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(window, hann.data(), 0, hann_bytes);

  // Takes over both vectors, so it must follow the uploads that read from them. The front end
  // keeps these values apart from the copies in the weight buffer.
  st = whisper::init_whisper_frontend(hp, std::move(file.filterbank), std::move(hann), model->frontend);
  if (st != TRANSCRIBE_OK) return st;
  st = whisper::check_special_ids(*model, "whisper");
  if (st != TRANSCRIBE_OK) return st;

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe
