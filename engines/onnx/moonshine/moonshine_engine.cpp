/*
 * Transcribes raw samples with an encoder run once and a decoder run once per token. The public
 * call derives a token budget from the sample count, hands over to a free function that checks the
 * duration and runs both sessions, and then joins the resulting ids into text. Between decoder
 * steps the key/value tensors are moved from the outputs back into the list of inputs, paired by
 * index. The variant code settles the shape of that cache as well as the token rate.
 */
#include "engines/onnx/moonshine/moonshine_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::moonshine";
constexpr float kSampleRate = 16000.0f;
constexpr int64_t kStartId = 1;
constexpr uint64_t kEndId = 2;
constexpr int64_t kCacheHeads = 8;
constexpr uint32_t kRepeatLimit = 8;

// Indexed by variant code. The nine entries match the clamp to 8 in moonshine_variant, so a new
// code needs both changed together.
constexpr float kRates[] = {6.0f, 13.0f, 13.0f, 13.0f, 13.0f, 8.0f, 13.0f, 6.0f, 6.0f};

// Layer 0 with "past_key_values", "decoder" and "key" gives "past_key_values.0.decoder.key". The
// result must equal the model's tensor name exactly.
std::string cache_name(const char* prefix, size_t layer, const char* part, const char* kind) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, part, kind);
}

}  // namespace

// Codes above 8 count as 8, which keeps the table lookup in range: code 200 yields 8 layers, head
// size 52 and 6 tokens per second. Codes 0 to 6 share 6 layers and head size 36 and differ only in
// rate.
MoonshineVariant moonshine_variant(uint8_t code) {
  const uint8_t c = std::min<uint8_t>(code, 8);
  return c < 7 ? MoonshineVariant{6, 36, kRates[c]} : MoonshineVariant{8, 52, kRates[c]};
}

// The input names are collected from the members, not from the parameters, which have already been
// moved from. This relies on both sessions being declared before the name lists in the class.
OnnxMoonshineEngine::OnnxMoonshineEngine(OnnxSession encoder, OnnxSession decoder,
                                         MoonshineVocabulary vocabulary, uint8_t variant)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      encoder_inputs_(collect_input_names(encoder_)),
      decoder_inputs_(collect_input_names(decoder_)),
      vocabulary_(std::move(vocabulary)),
      variant_(variant) {}

OnnxResult<OnnxMoonshineEngine> OnnxMoonshineEngine::load(const std::filesystem::path& model_dir,
                                                          uint8_t variant_code) {
  const auto encoder_path = resolve_quantized_model_path(model_dir, "encoder_model", ModelQuantization::FP32);
  const auto decoder_path =
      resolve_quantized_model_path(model_dir, "decoder_model_merged", ModelQuantization::FP32);
  std::error_code ec;
  // Both paths are checked before either session is opened, so a missing decoder is reported
  // without first loading the encoder.
  if (!std::filesystem::exists(encoder_path, ec))
    return OnnxEngineError::model_not_found(encoder_path.string());
  if (!std::filesystem::exists(decoder_path, ec))
    return OnnxEngineError::model_not_found(decoder_path.string());
  log(LogLevel::Info, kTarget, "Loading Moonshine encoder from \"" + encoder_path.string() + "\"...");
  auto encoder = open_engine_session(encoder_path);
  if (!encoder.ok()) return encoder.error();
  log(LogLevel::Info, kTarget, "Loading Moonshine decoder from \"" + decoder_path.string() + "\"...");
  auto decoder = open_engine_session(decoder_path);
  if (!decoder.ok()) return decoder.error();
  auto vocabulary = load_moonshine_tokenizer(model_dir / "tokenizer.json");
  if (!vocabulary.ok()) return vocabulary.error();
  return OnnxMoonshineEngine(std::move(encoder).value(), std::move(decoder).value(),
                             std::move(vocabulary).value(), variant_code);
}

// Rounds up, so a fraction of a token still earns a step: 160000 samples are 10 s and give 60
// tokens at rate 6, while 16001 samples give 7.
uint32_t OnnxMoonshineEngine::token_budget(size_t samples) const {
  const float seconds = static_cast<float>(samples) / kSampleRate;
  return static_cast<uint32_t>(std::ceil(seconds * moonshine_variant(variant_).tokens_per_second));
}

OnnxResult<std::string> OnnxMoonshineEngine::transcribe(std::span<const float> samples) {
  const uint32_t max_tokens = token_budget(samples.size());
  log(LogLevel::Debug, kTarget,
      fmt::format("Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
                  static_cast<float>(samples.size()) / kSampleRate, max_tokens));
  auto ids = onnx_moonshine_transcribe(*this, samples, max_tokens);
  if (!ids.ok()) return ids.error();
  return text_of(*ids);
}

// Collects raw bytes first and converts to UTF-8 only at the end, because one character may be
// spread over several byte pieces: C3 followed by A9 is a valid "é" only once joined.
std::string OnnxMoonshineEngine::text_of(std::span<const int64_t> ids) const {
  std::string bytes;
  for (const int64_t raw : ids) {
    // Keeps the low 32 bits, as the tokenizer loader does for its keys, so both sides of the
    // lookup agree.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(raw));
    const auto& special = vocabulary_.special_ids;
    // Special ids are tested before the piece map, so they are dropped even when the vocabulary
    // has text for them. Ids without a piece are skipped silently.
    if (std::find(special.begin(), special.end(), id) != special.end()) continue;
    const auto it = vocabulary_.pieces.find(id);
    if (it == vocabulary_.pieces.end()) continue;
    if (auto byte = parse_byte_fallback_piece(it->second))
      bytes.push_back(static_cast<char>(*byte));
    else
      bytes += replace_sentencepiece_marker(it->second);
  }
  std::string text = utf8_lossy(bytes);
  // Removes a single leading space, the one a word-start marker on the first piece leaves behind.
  // Further spaces stay.
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

OnnxResult<std::vector<int64_t>> onnx_moonshine_transcribe(OnnxMoonshineEngine& engine,
                                                           std::span<const float> samples,
                                                           uint32_t max_tokens) {
  const float duration = static_cast<float>(samples.size()) / kSampleRate;
  // Both ends are inclusive: 1600 samples (0.1 s) and 1024000 samples (64 s) pass. Empty input has
  // duration 0 and is an error here, not an empty text.
  if (!(duration >= 0.1f && duration <= 64.0f))
    return OnnxEngineError::inference(
        fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", duration));
  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto n = static_cast<int64_t>(samples.size());

  std::vector<float> audio(samples.begin(), samples.end());
  // All ones, since the single clip has no padding. The tensor is made even if the encoder does
  // not declare a mask, because the decoder may want the same one.
  std::vector<int64_t> mask(samples.size(), 1);
  const int64_t audio_shape[] = {1, n};
  auto input_values = input_f32(audio, audio_shape);
  if (!input_values.ok()) return input_values.error();
  auto attention_mask = input_i64(mask, audio_shape);
  if (!attention_mask.ok()) return attention_mask.error();
  std::vector<NamedInput> encoder_inputs = {{"input_values", input_values->get()}};
  // ONNX Runtime rejects input names a model does not declare, so the mask is passed only on
  // request. The decoder's mask is handled the same way.
  if (has(engine.encoder_inputs_, "attention_mask"))
    encoder_inputs.push_back({"attention_mask", attention_mask->get()});
  const std::string_view encoder_wanted[] = {"last_hidden_state"};
  auto encoded = run_session(engine.encoder_, encoder_inputs, encoder_wanted);
  if (!encoded.ok()) return encoded.error();
  // Takes the tensor out of the encoder's outputs, so it can be fed to each decoder step without
  // copying its values.
  ValuePtr hidden = encoded->take("last_hidden_state");
  // Only a check that the tensor reads as floats; the view itself is discarded.
  if (auto checked = read_float_output(hidden.get(), "last_hidden_state"); !checked.ok())
    return checked.error();

  // Empty [0, heads, 1, head_dim] tensors stand for "no cache" at the first step.
  const MoonshineVariant variant = moonshine_variant(engine.variant_);
  // Gives the zero-length spans below a real address. Being static, it outlives the tensors made
  // from it, and its value is not read.
  static float no_data = 0.0f;
  const int64_t empty_shape[] = {0, kCacheHeads, 1, variant.head_dim};
  std::vector<std::pair<std::string, ValuePtr>> cache;
  std::vector<std::string> present_names;
  // The nesting fixes the order within a layer: decoder key, decoder value, encoder key, encoder
  // value. Six layers give 24 entries. The update at the end of each step relies on this order,
  // and on cache and present_names sharing their indexes.
  for (size_t i = 0; i < variant.layers; ++i)
    for (const char* part : {"decoder", "encoder"})
      for (const char* kind : {"key", "value"}) {
        auto empty = input_f32(std::span<float>(&no_data, 0), empty_shape);
        if (!empty.ok()) return empty.error();
        cache.emplace_back(cache_name("past_key_values", i, part, kind), std::move(empty).value());
        present_names.push_back(cache_name("present", i, part, kind));
      }

  std::vector<int64_t> ids = {kStartId};
  // A zero budget returns just the start id, without running the decoder.
  if (max_tokens == 0) return ids;
  std::vector<int64_t> next_id = {kStartId};
  bool use_cache[] = {false};
  const int64_t id_shape[] = {1, 1};
  const int64_t flag_shape[] = {1};
  std::vector<std::string_view> decoder_wanted = {"logits"};
  // These are views into present_names, which must not grow from here on: a reallocation could
  // leave them dangling.
  for (const auto& name : present_names) decoder_wanted.push_back(name);
  const bool with_encoder_mask = has(engine.decoder_inputs_, "encoder_attention_mask");
  GreedyRepeatGuard guard{kEndId, kRepeatLimit, std::nullopt, 0};

  for (uint32_t step = 0; step < max_tokens; ++step) {
    // False only at step 0, when the cache tensors are still empty; from then on the decoder takes
    // its cached branch.
    use_cache[0] = step > 0;
    auto input_ids = input_i64(next_id, id_shape);
    if (!input_ids.ok()) return input_ids.error();
    auto branch = input_bool(use_cache, flag_shape);
    if (!branch.ok()) return branch.error();
    std::vector<NamedInput> inputs = {{"input_ids", input_ids->get()},
                                      {"encoder_hidden_states", hidden.get()},
                                      {"use_cache_branch", branch->get()}};
    if (with_encoder_mask) inputs.push_back({"encoder_attention_mask", attention_mask->get()});
    for (const auto& [name, value] : cache) inputs.push_back({name, value.get()});
    auto outputs = run_session(engine.decoder_, inputs, decoder_wanted);
    if (!outputs.ok()) return outputs.error();

    auto row = read_last_position_scores(outputs->get("logits"), "logits");
    if (!row.ok()) return row.error();
    const GreedyStep choice = greedy_repeat_guard_step(guard, *row);
    // Leaves before the token is stored, so the token that ends decoding is not in the result. A
    // budget of 60 therefore returns at most 61 ids, start id included.
    if (!choice.proceed) break;
    ids.push_back(static_cast<int64_t>(choice.token));
    next_id[0] = static_cast<int64_t>(choice.token);

    // The encoder-attention entries are computed once, at the first step.
    for (size_t k = 0; k < cache.size(); ++k) {
      // Picks the encoder pair out of each group of four: k = 0 and 1 are decoder entries, 2 and 3
      // encoder entries, 4 and 5 decoder entries of the next layer.
      const bool encoder_part = (k / 2) % 2 == 1;
      if (encoder_part && step > 0) continue;
      // The decoder entries are replaced after each step that continues. If no tensor comes back
      // under the name, the previous one stays in place.
      if (ValuePtr present = outputs->take(present_names[k])) cache[k].second = std::move(present);
    }
  }
  return ids;
}

}  // namespace parlen::onnx
