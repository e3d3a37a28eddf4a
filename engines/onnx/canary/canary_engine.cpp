/*
 * Loads the three model graphs and the vocabulary, and turns samples into text. transcribe passes
 * the audio through the preprocessor and the encoder, builds the prompt, then gives the encoder's
 * two tensors to onnx_canary_decode, which picks one token per decoder run until a stop condition.
 * A failing stage returns its error at once, so later stages do not run. The tensors of one stage
 * are the inputs of the next and stay owned by the calling scope while used; transcribe stores
 * nothing in the engine for the next call.
 */
#include "engines/onnx/canary/canary_engine.h"

#include <charconv>
#include <chrono>

#include "base/utf8.h"
#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::canary";
constexpr size_t kV2Pieces = 10000;
constexpr size_t kMaxSteps = 1024;
constexpr uint32_t kRepeatLimit = 8;

// Whole microseconds are shown as milliseconds with three decimals, so 12345 becomes "12.345ms".
std::string ms_since(std::chrono::steady_clock::time_point start) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Written without the C locale, as every number the engines write.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(us.count()) / 1000.0,
                                       std::chars_format::fixed, 3);
  return std::string(text, ec == std::errc() ? end : text) + "ms";
}

OnnxResult<OnnxSession> open(const std::filesystem::path& path, const char* role) {
  log(LogLevel::Info, kTarget, std::string("Loading Canary ") + role + " from " + path.string() + "...");
  return open_engine_session(path);
}

std::string missing_output(std::string_view name) {
  return "Missing " + std::string(name) + " output";
}

// For debug records only: a value whose shape cannot be read shows the runtime's complaint.
std::string value_shape_text(const OrtValue* value, std::string_view name) {
  auto info = tensor_type_and_shape(value, name);
  return info.ok() ? shape_text(info->second) : "(" + info.error().display() + ")";
}

}  // namespace

// variant_ is worked out from the member vocabulary_, because the parameter has been moved from by
// then; this needs vocabulary_ declared before variant_ in the class.
OnnxCanaryEngine::OnnxCanaryEngine(OnnxSession preprocessor, OnnxSession encoder, OnnxSession decoder,
                                   CanaryVocabulary vocabulary)
    : preprocessor_(std::move(preprocessor)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      vocabulary_(std::move(vocabulary)),
      variant_(vocabulary_.piece_to_id.size() >= kV2Pieces ? CanaryVariant::V2 : CanaryVariant::Flash) {}

// Opens the preprocessor, encoder, decoder and vocabulary in that order and returns the first
// error, so a partly loaded engine is never handed out. Only the encoder and decoder paths go
// through the quantized-name lookup; the preprocessor has one fixed name.
OnnxResult<OnnxCanaryEngine> OnnxCanaryEngine::load(const std::filesystem::path& model_dir) {
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no directory instead of
  // throwing.
  if (!std::filesystem::is_directory(model_dir, ec))
    return OnnxEngineError::model_not_found(model_dir.string());
  auto preprocessor = open(model_dir / "nemo128.onnx", "preprocessor");
  if (!preprocessor.ok()) return preprocessor.error();
  auto encoder =
      open(resolve_quantized_model_path(model_dir, "encoder-model", ModelQuantization::Int8), "encoder");
  if (!encoder.ok()) return encoder.error();
  auto decoder =
      open(resolve_quantized_model_path(model_dir, "decoder-model", ModelQuantization::Int8), "decoder");
  if (!decoder.ok()) return decoder.error();
  auto vocabulary = load_canary_vocabulary(model_dir / "vocab.txt");
  if (!vocabulary.ok()) return vocabulary.error();
  OnnxCanaryEngine engine(std::move(preprocessor).value(), std::move(encoder).value(),
                          std::move(decoder).value(), std::move(vocabulary).value());
  log(LogLevel::Info, kTarget,
      "Canary model loaded in " + ms_since(start) +
          " (variant: " + (engine.variant_ == CanaryVariant::V2 ? "V2" : "Flash") +
          ", vocab: " + std::to_string(engine.vocabulary_.piece_to_id.size()) + " tokens)");
  return engine;
}

OnnxResult<std::string> OnnxCanaryEngine::transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     bool translate) {
  const auto start = std::chrono::steady_clock::now();
  const bool automatic = !language || *language == "auto";
  const std::string source = automatic ? "en" : *language;
  // "de" gives de to de, or de to en with translate; none or "auto" gives en to en either way.
  const std::string target = translate || automatic ? "en" : source;

  std::vector<float> audio(samples.begin(), samples.end());
  std::vector<int64_t> lengths = {static_cast<int64_t>(audio.size())};
  const int64_t audio_shape[] = {1, lengths[0]};
  const int64_t lengths_shape[] = {1};
  auto waveforms = input_f32(audio, audio_shape);
  if (!waveforms.ok()) return waveforms.error();
  auto waveforms_lens = input_i64(lengths, lengths_shape);
  if (!waveforms_lens.ok()) return waveforms_lens.error();
  log(LogLevel::Debug, kTarget,
      "Preprocessor input: waveforms shape [1, " + std::to_string(audio.size()) + "]");
  const NamedInput pre_inputs[] = {{"waveforms", waveforms->get()},
                                   {"waveforms_lens", waveforms_lens->get()}};
  const std::string_view pre_wanted[] = {"features", "features_lens"};
  const auto pre_start = std::chrono::steady_clock::now();
  auto pre = run_for_outputs(preprocessor_, pre_inputs, pre_wanted, missing_output);
  if (!pre.ok()) return pre.error();
  // These names refer into pre, which goes on owning the tensors that the encoder reads below.
  const auto& [features, features_lens] = *pre;
  log(LogLevel::Debug, kTarget,
      "Preprocessor output: features shape " + value_shape_text(features.get(), "features") + " (" +
          ms_since(pre_start) + ")");

  const NamedInput encoder_inputs[] = {{"audio_signal", features.get()}, {"length", features_lens.get()}};
  const std::string_view encoder_wanted[] = {"encoder_embeddings", "encoder_mask"};
  const auto encoder_start = std::chrono::steady_clock::now();
  auto encoded = run_for_outputs(encoder_, encoder_inputs, encoder_wanted, missing_output);
  if (!encoded.ok()) return encoded.error();
  const auto& [embeddings, mask] = *encoded;
  log(LogLevel::Debug, kTarget,
      "Encoder output: embeddings shape " + value_shape_text(embeddings.get(), "encoder_embeddings") +
          ", mask shape " + value_shape_text(mask.get(), "encoder_mask") + " (" + ms_since(encoder_start) +
          ")");

  // Punctuation is always asked for; the last flag selects <|itn|> for V2 and <|noitn|> for Flash.
  auto prompt = onnx_canary_build_prompt(vocabulary_, source, target, true, variant_ == CanaryVariant::V2);
  if (!prompt.ok()) return prompt.error();
  log(LogLevel::Debug, kTarget,
      "Prompt tokens (" + std::to_string(prompt->size()) + "): " + shape_text(*prompt));
  const auto decode_start = std::chrono::steady_clock::now();
  auto text = onnx_canary_decode(decoder_, embeddings.get(), mask.get(), *prompt, vocabulary_, kMaxSteps);
  if (!text.ok()) return text.error();
  log(LogLevel::Debug, kTarget, "Decoding completed in " + ms_since(decode_start));
  log(LogLevel::Info, kTarget, "Transcription completed in " + ms_since(start));
  return text;
}

// Checks the decoder's declared state input, starts from an empty state and then loops: run, score
// the last position, pick a token, carry the state on. The first run reads the whole prompt and
// later runs a single token, since decoder_hidden_states brings along what came before. A failing
// run or unreadable output discards the tokens found so far and returns the error.
OnnxResult<std::string> onnx_canary_decode(OnnxSession& decoder, OrtValue* encoder_embeddings,
                                           OrtValue* encoder_mask, std::span<const int64_t> prompt_ids,
                                           const CanaryVocabulary& vocabulary, size_t max_steps) {
  if (!declares_input(decoder, "decoder_mems"))
    return OnnxEngineError::inference("Decoder model missing 'decoder_mems' input");
  const auto declared = declared_input_shape(decoder, "decoder_mems");
  if (!declared) {
    std::string type;
    for (const auto& io : decoder.inputs())
      if (io.name == "decoder_mems") type = io.type;
    return OnnxEngineError::inference("decoder_mems input is not a tensor: " + type);
  }
  if (declared->size() != 4)
    return OnnxEngineError::inference("Expected 4D decoder_mems, got " + std::to_string(declared->size()) +
                                      "D");
  // The empty state can only be shaped if these two sizes are fixed in the model; a dynamic
  // dimension shows up as a value that is not positive and is refused.
  const int64_t layers = (*declared)[0], hidden = (*declared)[3];
  if (layers <= 0 || hidden <= 0)
    return OnnxEngineError::inference("decoder_mems has dynamic num_layers (" + std::to_string(layers) +
                                      ") or hidden_dim (" + std::to_string(hidden) + "); expected fixed");
  log(LogLevel::Debug, kTarget,
      "Decoder cache dimensions: num_layers=" + std::to_string(layers) +
          ", hidden_dim=" + std::to_string(hidden));

  // The state starts with length 0 on its third axis, so it has no elements. no_data only gives
  // the empty span a non-null address.
  static float no_data = 0.0f;
  const int64_t empty_shape[] = {layers, 1, 0, hidden};
  auto empty_state = input_f32(std::span<float>(&no_data, 0), empty_shape);
  if (!empty_state.ok()) return empty_state.error();
  ValuePtr state = std::move(empty_state).value();

  std::vector<int64_t> tokens(prompt_ids.begin(), prompt_ids.end());
  // A prompt of 9 ids with max_steps 1024 leaves 1015 runs. A prompt that fills max_steps leaves
  // 0, tested here because the unsigned subtraction would otherwise wrap.
  const size_t budget = max_steps > prompt_ids.size() ? max_steps - prompt_ids.size() : 0;
  log(LogLevel::Debug, kTarget,
      "Starting autoregressive decode with " + std::to_string(prompt_ids.size()) +
          " prompt tokens, max_steps=" + std::to_string(budget));
  // Made once before the loop because repeats are counted across steps.
  GreedyRepeatGuard guard{static_cast<uint64_t>(vocabulary.eos_id), kRepeatLimit, std::nullopt, 0};
  const std::string_view wanted[] = {"logits", "decoder_hidden_states"};
  for (size_t step = 0; step < budget; ++step) {
    // After the first step only the newest token is sent; sending older ones again would add them
    // to the state twice.
    std::vector<int64_t> input = step == 0 ? tokens : std::vector<int64_t>{tokens.back()};
    const int64_t input_shape[] = {1, static_cast<int64_t>(input.size())};
    auto input_ids = input_i64(input, input_shape);
    if (!input_ids.ok()) return input_ids.error();
    const NamedInput inputs[] = {{"input_ids", input_ids->get()},
                                 {"encoder_embeddings", encoder_embeddings},
                                 {"encoder_mask", encoder_mask},
                                 {"decoder_mems", state.get()}};
    auto outputs = run_session(decoder, inputs, wanted);
    if (!outputs.ok()) return outputs.error();
    auto logits = read_float_output(outputs->get("logits"), "logits", 3);
    if (!logits.ok())
      return OnnxEngineError::inference("Failed to extract logits: " + logits.error().detail());
    const int64_t positions = logits->shape[1], size = logits->shape[2];
    // Rules out positions of 0, for which the row offset below would be negative and turn huge as
    // size_t.
    if (logits->shape[0] < 1 || positions < 1 || size < 1)
      return OnnxEngineError::inference("Failed to extract logits: shape " + shape_text(logits->shape) +
                                        " holds no scores");
    // Each position has its own row of scores and only the last one predicts the next token: after
    // a 9-token prompt the row starts at 8 * size.
    const auto row =
        logits->data.subspan(static_cast<size_t>(size * (positions - 1)), static_cast<size_t>(size));
    const GreedyStep choice = greedy_repeat_guard_step(guard, row);
    // Leaving before push_back keeps the token that caused the stop out of the text.
    if (!choice.proceed) {
      log(LogLevel::Debug, kTarget, "Decode stopped at step " + std::to_string(step));
      break;
    }
    log(LogLevel::Debug, kTarget,
        "Step " + std::to_string(step) + ": predicted token ID " + std::to_string(choice.token));
    tokens.push_back(static_cast<int64_t>(choice.token));
    auto next = take_output(*outputs, "decoder_hidden_states", missing_output("decoder_hidden_states"));
    if (!next.ok()) return next.error();
    // The previous state is released by this assignment, after the run that read it, and the new
    // one outlives outputs, which ends with the step.
    state = std::move(next).value();
  }

  std::string text;
  // tokens still begins with the prompt, whose pieces all start with "<|" when built by
  // onnx_canary_build_prompt and so drop out here. Ids without a piece are skipped without an
  // error.
  for (const int64_t id : tokens) {
    const auto it = vocabulary.id_to_piece.find(id);
    if (it == vocabulary.id_to_piece.end()) continue;
    if (it->second.size() > 1 && it->second.starts_with("<|")) continue;
    text += replace_sentencepiece_marker(it->second);
  }
  return trim_unicode(text);
}

}  // namespace parlen::onnx
