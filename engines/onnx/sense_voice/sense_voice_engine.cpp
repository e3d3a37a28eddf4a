/*
 * Turns audio samples into text with timed segments, using a CTC model and the token table beside
 * it. Loading checks that both files exist, opens the session, reads the settings from the model's
 * metadata and then the tokens, and stops at the first error. A transcription computes filter-bank
 * features, stacks and optionally normalises them, runs the session, decodes the scores greedily
 * and joins the token pieces. The Nano flag found in the metadata steers both halves: which
 * settings are read, how tokens are decoded, how many inputs are bound and whether leading tag
 * output is dropped.
 */
#include "engines/onnx/sense_voice/sense_voice_engine.h"

#include "base/utf8.h"
#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/features/log_mel.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::sense_voice";
// Used on both sides of decoding: added to the number of frames to decode, then taken off the
// front of the result and out of the timestamps.
constexpr int kTagFrames = 4;
// Step of a feature frame before stacking. With the default shift of 6, one output frame stands
// for 0.06 s.
constexpr float kSecondsPerFeatureFrame = 0.01f;

// The language keys in the order they are read, and the table used when a model has none.
constexpr std::pair<const char*, const char*> kLanguageKeys[] = {{"lang_auto", "auto"}, {"lang_zh", "zh"},
                                                                 {"lang_en", "en"},     {"lang_ja", "ja"},
                                                                 {"lang_ko", "ko"},     {"lang_yue", "yue"}};
// Applies only when the metadata holds none of the language keys; a model with even one key offers
// just the languages it lists.
const std::map<std::string, int32_t> kDefaultLanguages = {{"auto", 0}, {"zh", 3},  {"en", 4},
                                                          {"yue", 7},  {"ja", 11}, {"ko", 12}};

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

// Reads one integer into `out` (keeping its default when absent).
std::optional<OnnxEngineError> read_int(const OnnxSession& session, const char* key, int32_t& out) {
  // The current value of `out` goes in as the fallback, so a successful read always holds a number
  // and the double dereference below is valid.
  auto value = read_metadata_int(session, key, out);
  if (!value.ok()) return value.error();
  out = **value;
  return std::nullopt;
}

// Fills the settings from metadata, with the struct's defaults standing in for absent optional
// keys. A key that is present but does not parse is an error, not a default.
OnnxResult<SenseVoiceConfig> read_config(const OnnxSession& session) {
  SenseVoiceConfig c;
  auto comment = read_metadata_string(session, "comment");
  if (!comment.ok())
    return OnnxEngineError::config("failed to read metadata 'comment': " + comment.error().message);
  // The match is case-sensitive and may be anywhere in the comment; a model without a comment is
  // treated as SenseVoice.
  c.is_nano = comment.value() && comment.value()->find("Nano") != std::string::npos;
  // No fallback is passed, so an absent key comes back empty and can be reported as missing.
  auto vocab = read_metadata_int(session, "vocab_size", std::nullopt);
  if (!vocab.ok()) return vocab.error();
  if (!*vocab) return OnnxEngineError::config("Missing required metadata key: vocab_size");
  c.vocab_size = **vocab;
  int32_t normalize = 0;
  // Each key is paired with a pointer to its destination. The flag goes through a local integer
  // because the metadata stores it as a number.
  for (auto [key, out] :
       {std::pair{"blank_id", &c.blank_id}, std::pair{"lfr_window_size", &c.lfr_window_size},
        std::pair{"lfr_window_shift", &c.lfr_window_shift}, std::pair{"normalize_samples", &normalize}})
    if (auto failed = read_int(session, key, *out)) return *failed;
  c.normalize_samples = normalize != 0;
  // The remaining keys serve only the SenseVoice inputs and normalisation, which a Nano
  // transcription skips, so their fields keep their defaults.
  if (c.is_nano) return c;

  if (auto failed = read_int(session, "with_itn", c.with_itn)) return *failed;
  if (auto failed = read_int(session, "without_itn", c.without_itn)) return *failed;
  for (const auto& [key, code] : kLanguageKeys) {
    auto id = read_metadata_int(session, key, std::nullopt);
    if (!id.ok()) return id.error();
    if (*id) c.language_ids[code] = **id;
  }
  if (c.language_ids.empty()) c.language_ids = kDefaultLanguages;
  // An absent key leaves its vector empty, and an empty neg_mean later means that normalisation is
  // skipped.
  for (auto [key, out] : {std::pair{"neg_mean", &c.neg_mean}, std::pair{"inv_stddev", &c.inv_stddev}}) {
    auto values = read_metadata_floats(session, key);
    if (!values.ok()) return values.error();
    if (*values) *out = std::move(**values);
  }
  return c;
}

}  // namespace

OnnxSenseVoiceEngine::OnnxSenseVoiceEngine(OnnxSession session, SenseVoiceConfig config, TokenIdMap tokens)
    : session_(std::move(session)), config_(std::move(config)), tokens_(std::move(tokens)) {}

OnnxResult<OnnxSenseVoiceEngine> OnnxSenseVoiceEngine::load(const std::filesystem::path& model_dir) {
  // This may be the plain model.onnx path, returned without a check that it exists, so the test
  // below covers both names.
  const auto model_path = resolve_quantized_model_path(model_dir, "model", ModelQuantization::Int8);
  const auto tokens_path = model_dir / "tokens.txt";
  // With an error code, exists() reports a file system failure as false instead of throwing, so
  // such a failure ends as "model not found".
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) return OnnxEngineError::model_not_found(model_path.string());
  if (!std::filesystem::exists(tokens_path, ec))
    return OnnxEngineError::model_not_found(tokens_path.string());
  log(LogLevel::Info, kTarget, "Loading SenseVoice model from " + quoted(model_path) + "...");
  auto session = open_engine_session(model_path);
  if (!session.ok()) return session.error();
  std::string names;
  for (const auto& name : collect_input_names(*session))
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  log(LogLevel::Debug, kTarget, "Model inputs: [" + names + "]");

  auto config = read_config(*session);
  if (!config.ok()) return config.error();
  log(LogLevel::Info, kTarget,
      "Model metadata: vocab_size=" + std::to_string(config->vocab_size) +
          ", lfr_window_size=" + std::to_string(config->lfr_window_size) + ", lfr_window_shift=" +
          std::to_string(config->lfr_window_shift) + ", is_nano=" + (config->is_nano ? "true" : "false"));

  auto tokens = load_tokens_file(tokens_path);
  if (!tokens.ok()) return tokens.error();
  if (config->is_nano) {
    log(LogLevel::Info, kTarget, "FunASR Nano model detected, applying base64 decode to tokens");
    // Must happen before the engine takes the table, since transcription uses the pieces as they
    // stand.
    decode_base64_tokens(*tokens);
  }
  return OnnxSenseVoiceEngine(std::move(session).value(), std::move(config).value(),
                              std::move(tokens).value());
}

OnnxResult<OnnxTranscription> onnx_sense_voice_transcribe(OnnxSenseVoiceEngine& engine,
                                                          std::span<const float> samples,
                                                          const std::string& language, bool use_itn) {
  const SenseVoiceConfig& c = engine.config_;
  FeatureMatrix features = compute_log_mel_features(samples, sense_voice_feature_config(c.normalize_samples));
  log(LogLevel::Debug, kTarget,
      "FBANK features: [" + std::to_string(features.rows) + ", " + std::to_string(features.cols) + "]");
  // Window and shift are positive in any usable model; a zero or negative one stacks nothing.
  features = apply_lfr(features, static_cast<size_t>(std::max(c.lfr_window_size, 0)),
                       static_cast<size_t>(std::max(c.lfr_window_shift, 0)));
  log(LogLevel::Debug, kTarget,
      "After LFR: [" + std::to_string(features.rows) + ", " + std::to_string(features.cols) + "]");
  // With no stacked frame there is nothing to run, so the result is an empty transcription, not an
  // error.
  if (features.rows == 0) return OnnxTranscription{};
  if (!c.is_nano && !c.neg_mean.empty()) apply_cmvn(features, c.neg_mean, c.inv_stddev);

  // Inputs are bound by position, under whatever names the model declares: features, length,
  // language, then text normalisation. The count check keeps the indexing below in range.
  const auto& declared = engine.session_.inputs();
  const size_t needed = c.is_nano ? 1 : 4;
  if (declared.size() < needed)
    return OnnxEngineError::inference("the model declares " + std::to_string(declared.size()) +
                                      " inputs, expected " + std::to_string(needed));
  // The length is counted in stacked frames, after the windowing above, not in the original 10 ms
  // frames.
  const auto t = static_cast<int64_t>(features.rows);
  const int64_t features_shape[] = {1, t, static_cast<int64_t>(features.cols)};
  auto x = input_f32(features.values, features_shape);
  if (!x.ok()) return x.error();
  std::vector<NamedInput> inputs = {{declared[0].name, x->get()}};

  std::vector<int32_t> length = {static_cast<int32_t>(t)}, language_id = {0}, itn_id = {0};
  const int64_t one[] = {1};
  // `inputs` is given raw pointers from get(), so the owners are declared out here to outlive the
  // loop and last until the run is over.
  ValuePtr length_value, language_value, itn_value;
  if (!c.is_nano) {
    // An empty language keeps id 0 without a lookup; a name missing from the model's table is an
    // error.
    if (!language.empty()) {
      const auto it = c.language_ids.find(language);
      if (it == c.language_ids.end()) return OnnxEngineError::config("Unknown language: " + language);
      language_id[0] = it->second;
    }
    itn_id[0] = use_itn ? c.with_itn : c.without_itn;
    // The number in each tuple is the position of the declared input whose name the value is bound
    // to.
    for (auto [data, slot, index] :
         {std::tuple{&length, &length_value, 1}, std::tuple{&language_id, &language_value, 2},
          std::tuple{&itn_id, &itn_value, 3}}) {
      auto value = input_i32(*data, one);
      if (!value.ok()) return value.error();
      *slot = std::move(value).value();
      inputs.push_back({declared[static_cast<size_t>(index)].name, slot->get()});
    }
  }

  if (engine.session_.outputs().empty())
    return OnnxEngineError::inference("Missing output: the model declares none");
  // The first output is taken whatever its name. The string is a named local because the view in
  // `wanted` points into it.
  const std::string output_name = engine.session_.outputs().front().name;
  const std::string_view wanted[] = {output_name};
  auto outputs = run_session(engine.session_, inputs, wanted);
  if (!outputs.ok()) return outputs.error();
  auto scores = read_float_output(outputs->get(output_name), output_name, 3);
  if (!scores.ok()) return scores.error();
  log(LogLevel::Debug, kTarget, "Logits shape: " + shape_text(scores->shape));

  // The scores are laid out as batch, frames, classes, so index 1 is time and index 2 the class
  // count.
  const auto frames = static_cast<size_t>(scores->shape[1]);
  // For example, 50 stacked frames give 54 frames to decode, the tags included; a Nano model
  // decodes every frame it returned.
  const size_t length_decoded = c.is_nano ? frames : static_cast<size_t>(t) + kTagFrames;
  const auto tokens = ctc_greedy_decode(scores->data, frames, static_cast<size_t>(scores->shape[2]),
                                        length_decoded, static_cast<uint64_t>(c.blank_id));
  const size_t skip = c.is_nano ? 0 : kTagFrames;

  OnnxTranscription result;
  std::vector<OnnxSegment> segments;
  std::string text;
  // An id absent from the table adds no text but still gets a segment, so its start continues to
  // bound the segment before it.
  for (size_t i = skip; i < tokens.size(); ++i) {
    const auto it = engine.tokens_.find(static_cast<int64_t>(tokens[i].id));
    const std::string piece = it == engine.tokens_.end() ? std::string() : it->second;
    text += replace_sentencepiece_marker(piece);
    // For example, with the default shift a token at output frame 14 starts at (14 - 4) * 6 * 0.01
    // = 0.60 s; a Nano token at frame 10 gives the same time.
    const float start = static_cast<float>(tokens[i].frame - static_cast<int32_t>(skip)) *
                        static_cast<float>(c.lfr_window_shift) * kSecondsPerFeatureFrame;
    // The end is provisional, as the next token's start is not known yet. The piece is stored as
    // it is in the table, with any marker it carries; only `text` has markers replaced.
    segments.push_back({piece, start, start});
  }
  // Starts of 0.60 and 0.90 s give the segments 0.60 to 0.90 and 0.90 to 0.96.
  for (size_t i = 0; i < segments.size(); ++i)
    segments[i].end = i + 1 < segments.size() ? segments[i + 1].start : segments[i].start + 0.06f;
  result.text = remove_space_before_apostrophe(trim_unicode(text));
  if (!segments.empty()) result.segments = std::move(segments);
  return result;
}

}  // namespace parlen::onnx
