/*
 * Loads an encoder, a decoder and a piece table, and transcribes samples by greedy decoding. The
 * encoder runs once per call and yields the two cross tensors that each decoder run of that call
 * reads again. The decoder also takes two self caches, an offset and the new tokens, and hands
 * back updated caches for the next run. Decoder input names are matched against what the loaded
 * model declares, so several naming schemes are accepted. Only generated tokens reach the text,
 * not the prompt.
 */
#include "engines/onnx/cohere/cohere_engine.h"

#include <algorithm>
#include <array>

#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::cohere";
constexpr std::array<int64_t, 5> kSelfCacheShape = {8, 1, 8, 1024, 128};
constexpr size_t kMaxTotalTokens = 1024;
constexpr size_t kMaxNewTokens = 512;
constexpr uint32_t kRepeatLimit = 8;
// Used when the vocabulary has no end-of-text piece.
constexpr uint64_t kFallbackEndId = 3;

// Each decoder input under the first of its names the decoder declares.
struct DecoderInputNames {
  std::string tokens, self_k, self_v, cross_k, cross_v, offset;
};

DecoderInputNames resolve_decoder_inputs(std::span<const std::string> declared) {
  auto pick = [&](const char* preferred, std::initializer_list<const char*> alternatives) {
    const std::vector<std::string> alt(alternatives.begin(), alternatives.end());
    return resolve_cohere_input_name(declared, preferred, alt);
  };
  // The order must follow the fields of DecoderInputNames; all are strings, so a swap would
  // compile and feed tensors to the wrong inputs.
  return {pick("tokens", {"input_ids"}),
          pick("in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}),
          pick("in_n_layer_self_v_cache", {"past_key_values.value"}),
          pick("n_layer_cross_k", {"encoder_kv_cache.key"}),
          pick("n_layer_cross_v", {"encoder_kv_cache.value"}),
          pick("offset", {"cache_position"})};
}

std::string missing_output(std::string_view name) {
  return "Missing expected output: " + std::string(name);
}

OnnxResult<ValuePtr> take_required(SessionOutputs& outputs, std::string_view name) {
  return take_output(outputs, name, missing_output(name));
}

}  // namespace

// Pieces the index lacks are logged and left out, so the result can be shorter than pieces; those
// found keep their order.
std::vector<uint64_t> onnx_cohere_prompt_token_id(const PieceIndex& index,
                                                  std::span<const std::string> pieces) {
  std::vector<uint64_t> ids;
  for (const auto& piece : pieces) {
    const auto it = index.find(piece);
    if (it == index.end()) {
      log(LogLevel::Warn, kTarget, "Prompt token not found in vocab: " + piece);
      continue;
    }
    ids.push_back(it->second);
  }
  return ids;
}

// The preferred name wins over the alternatives, which are tried in order: with only "input_ids"
// declared, "tokens" resolves to "input_ids". If nothing matches, the preferred name comes back
// and no error is raised here.
std::string resolve_cohere_input_name(std::span<const std::string> declared, const std::string& preferred,
                                      std::span<const std::string> alternatives) {
  const auto declares = [&](const std::string& name) {
    return std::find(declared.begin(), declared.end(), name) != declared.end();
  };
  if (declares(preferred)) return preferred;
  for (const auto& alternative : alternatives)
    if (declares(alternative)) return alternative;
  return preferred;
}

// The later initialisers read the members, since the parameters have been moved from. Members are
// set up in the order the class declares them, so it must declare the sessions before the names
// taken from them, table_ before index_, and index_ before eos_id_.
OnnxCohereEngine::OnnxCohereEngine(OnnxSession encoder, OnnxSession decoder, PieceTable table)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      table_(std::move(table)),
      index_(build_token_index(table_)),
      encoder_input_(encoder_.inputs().empty() ? default_audio_name() : encoder_.inputs().front().name),
      decoder_inputs_(collect_input_names(decoder_)),
      eos_id_(find_endoftext_id(index_).value_or(kFallbackEndId)) {}

// All three paths are resolved before a session is opened, so an unresolved file is reported
// without first loading a model.
OnnxResult<OnnxCohereEngine> OnnxCohereEngine::load(const std::filesystem::path& model_dir) {
  auto encoder_path = resolve_variant_model_file(
      model_dir, {"cohere-encoder.int8.onnx", "encoder_model.int8.onnx"}, "cohere-encoder.int4.onnx");
  if (!encoder_path.ok()) return encoder_path.error();
  auto decoder_path = resolve_variant_model_file(
      model_dir, {"cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx"}, "cohere-decoder.int4.onnx");
  if (!decoder_path.ok()) return decoder_path.error();
  auto vocab_path = resolve_variant_model_file(model_dir, {"tokens.txt", "vocabulary.txt"}, "tokens.txt");
  if (!vocab_path.ok()) return vocab_path.error();
  log(LogLevel::Info, kTarget, "Loading Cohere encoder from \"" + encoder_path->string() + "\"...");
  auto encoder = open_engine_session(*encoder_path);
  if (!encoder.ok()) return encoder.error();
  log(LogLevel::Info, kTarget, "Loading Cohere decoder from \"" + decoder_path->string() + "\"...");
  auto decoder = open_engine_session(*decoder_path);
  if (!decoder.ok()) return decoder.error();
  auto table = load_vocab_file(*vocab_path);
  if (!table.ok()) return table.error();
  return OnnxCohereEngine(std::move(encoder).value(), std::move(decoder).value(), std::move(table).value());
}

std::vector<uint64_t> OnnxCohereEngine::prompt_ids(const std::optional<std::string>& language) const {
  std::string code = language.value_or("auto");
  if (code == "auto") code = "en";
  if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
  // A language without its own tag falls back to English, so "zh-Hant" ends as zh if <|zh|> is
  // known and as en if not.
  if (index_.empty() || !index_.contains("<|" + code + "|>")) code = "en";
  const std::string tag = "<|" + code + "|>";
  // The tag goes in twice, where onnx_canary_build_prompt puts source and target, so no
  // translation is requested.
  const std::string pieces[] = {
      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag, "<|pnc|>",
      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  return onnx_cohere_prompt_token_id(index_, pieces);
}

OnnxResult<std::string> OnnxCohereEngine::transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language) {
  const std::vector<uint64_t> prompt = prompt_ids(language);
  // A full prompt of 9 ids leaves min(1024 - 9, 512) = 512 new tokens; the test keeps the unsigned
  // subtraction from wrapping.
  const size_t budget =
      std::min(prompt.size() > kMaxTotalTokens ? 0 : kMaxTotalTokens - prompt.size(), kMaxNewTokens);

  std::vector<float> audio(samples.begin(), samples.end());
  const int64_t audio_shape[] = {1, static_cast<int64_t>(audio.size())};
  auto audio_value = input_f32(audio, audio_shape);
  if (!audio_value.ok()) return audio_value.error();
  const NamedInput encoder_inputs[] = {{encoder_input_, audio_value->get()}};
  const std::string_view encoder_wanted[] = {"n_layer_cross_k", "n_layer_cross_v"};
  auto encoded = run_for_outputs(encoder_, encoder_inputs, encoder_wanted, missing_output);
  if (!encoded.ok()) return encoded.error();
  const auto& [cross_k, cross_v] = *encoded;

  const DecoderInputNames names = resolve_decoder_inputs(decoder_inputs_);
  // The product 8 * 1 * 8 * 1024 * 128 is 8388608 floats, or 32 MiB, for each of the two caches,
  // allocated and zeroed on each call.
  size_t cache_elements = 1;
  for (int64_t d : kSelfCacheShape) cache_elements *= static_cast<size_t>(d);
  std::vector<float> zeros_k(cache_elements, 0.0f), zeros_v(cache_elements, 0.0f);
  auto self_k = input_f32(zeros_k, kSelfCacheShape);
  if (!self_k.ok()) return self_k.error();
  auto self_v = input_f32(zeros_v, kSelfCacheShape);
  if (!self_v.ok()) return self_v.error();
  ValuePtr k_cache = std::move(self_k).value(), v_cache = std::move(self_v).value();

  std::vector<int64_t> fed(prompt.begin(), prompt.end());
  std::vector<int64_t> offset = {0};
  std::vector<uint64_t> generated;
  GreedyRepeatGuard guard{eos_id_, kRepeatLimit, std::nullopt, 0};
  const std::string_view decoder_wanted[] = {"logits", "out_n_layer_self_k_cache",
                                             "out_n_layer_self_v_cache"};
  // The prompt length does not change in the loop, so this only decides whether decoding starts;
  // the guard, the budget or an error ends it.
  while (prompt.size() < kMaxTotalTokens) {
    const int64_t tokens_shape[] = {1, static_cast<int64_t>(fed.size())};
    auto tokens = input_i64(fed, tokens_shape);
    if (!tokens.ok()) return tokens.error();
    // An empty shape makes this a scalar tensor with one element.
    auto offset_value = input_i64(offset, std::span<const int64_t>());
    if (!offset_value.ok()) return offset_value.error();
    const NamedInput inputs[] = {{names.tokens, tokens->get()},  {names.self_k, k_cache.get()},
                                 {names.self_v, v_cache.get()},  {names.cross_k, cross_k.get()},
                                 {names.cross_v, cross_v.get()}, {names.offset, offset_value->get()}};
    auto outputs = run_session(decoder_, inputs, decoder_wanted);
    if (!outputs.ok()) return outputs.error();
    if (!outputs->get("logits")) return OnnxEngineError::inference("Missing logits output");
    auto row = read_last_position_scores(outputs->get("logits"), "logits");
    if (!row.ok()) return row.error();
    const GreedyStep choice = greedy_repeat_guard_step(guard, *row);
    if (!choice.proceed) break;
    generated.push_back(choice.token);
    auto next_k = take_required(*outputs, "out_n_layer_self_k_cache");
    if (!next_k.ok()) return next_k.error();
    auto next_v = take_required(*outputs, "out_n_layer_self_v_cache");
    if (!next_v.ok()) return next_v.error();
    // The new tensors now belong to these variables and outlive outputs; the old caches are let go
    // only after the run that read them.
    k_cache = std::move(next_k).value();
    v_cache = std::move(next_v).value();
    // Must come before fed is replaced: it counts the tokens just read, so after a prompt of 9 the
    // offset goes 9, 10, 11.
    offset[0] += static_cast<int64_t>(fed.size());
    fed.assign(1, static_cast<int64_t>(choice.token));
    // Checked after storing, yet generated never exceeds budget, which is at least 1 inside the
    // loop.
    if (generated.size() >= budget) break;
  }
  return decode_token_ids(table_, generated);
}

}  // namespace parlen::onnx
