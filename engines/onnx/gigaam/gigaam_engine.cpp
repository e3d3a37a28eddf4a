/*
 * Turns raw samples into text with one CTC model run. The samples become log-mel features, the
 * matrix is turned from frames-first to bands-first, the session scores the output frames, and
 * greedy CTC decoding reduces those scores to piece ids, which the vocabulary maps to text.
 * Loading picks the blank id that decoding later depends on, and builds the engine only after both
 * the session and the vocabulary have loaded. Failures travel back as error results.
 */
#include "engines/onnx/gigaam/gigaam_engine.h"

#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/features/log_mel.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {
constexpr std::string_view kTarget = "parlen_engines::onnx::gigaam";
}  // namespace

OnnxGigaAmEngine::OnnxGigaAmEngine(OnnxSession session, PieceTable table, uint64_t blank_id)
    : session_(std::move(session)),
      table_(std::move(table)),
      blank_id_(blank_id),
      features_(gigaam_feature_config()) {}

OnnxResult<OnnxGigaAmEngine> OnnxGigaAmEngine::load(const std::filesystem::path& model_dir) {
  const auto model_path = resolve_quantized_model_path(model_dir, "model", ModelQuantization::Int8);
  const auto vocab_path = model_dir / "vocab.txt";
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) return OnnxEngineError::model_not_found(model_path.string());
  if (!std::filesystem::exists(vocab_path, ec)) return OnnxEngineError::model_not_found(vocab_path.string());
  log(LogLevel::Info, kTarget, "Loading GigaAM model from \"" + model_path.string() + "\"...");
  auto session = open_engine_session(model_path);
  if (!session.ok()) return session.error();
  auto table = load_vocab_file(vocab_path);
  if (!table.ok()) return table.error();
  // When the vocabulary names no blank, the id equal to the piece count is used: a table of 33
  // pieces gives blank 33. It has to be worked out here, before the table is moved into the
  // engine.
  const uint64_t blank = table->blank_id.value_or(table->pieces.size());
  log(LogLevel::Info, kTarget,
      "Loaded vocabulary with " + std::to_string(table->pieces.size()) +
          " tokens, blank_idx=" + std::to_string(blank));
  return OnnxGigaAmEngine(std::move(session).value(), std::move(table).value(), blank);
}

OnnxResult<OnnxTranscription> OnnxGigaAmEngine::transcribe(std::span<const float> samples) {
  // Too little audio for one window is a success with empty text, so callers need no separate
  // check for empty input.
  if (samples.size() < features_.window_length) return OnnxTranscription{};
  const FeatureMatrix mel = compute_log_mel_features(samples, features_);
  log(LogLevel::Debug, kTarget,
      "Mel spectrogram shape: [" + std::to_string(mel.rows) + ", " + std::to_string(mel.cols) + "]");

  // The model wants bands before frames: [1, 64, T].
  std::vector<float> bands(mel.values.size());
  // Transposes row by row. With 100 frames and 64 bands, frame 2 of band 3 moves from 2 * 64 + 3 =
  // 131 to 3 * 100 + 2 = 302.
  for (size_t t = 0; t < mel.rows; ++t)
    for (size_t m = 0; m < mel.cols; ++m) bands[m * mel.rows + t] = mel.values[t * mel.cols + m];
  const int64_t features_shape[] = {1, static_cast<int64_t>(mel.cols), static_cast<int64_t>(mel.rows)};
  // The length is counted in feature frames, not in samples.
  std::vector<int64_t> lengths = {static_cast<int64_t>(mel.rows)};
  const int64_t lengths_shape[] = {1};
  auto features = input_f32(bands, features_shape);
  if (!features.ok()) return features.error();
  auto feature_lengths = input_i64(lengths, lengths_shape);
  if (!feature_lengths.ok()) return feature_lengths.error();

  // Guards the front() call below, which is undefined on an empty list.
  if (session_.outputs().empty())
    return OnnxEngineError::inference("Missing output: the model declares none");
  // The output's name comes from the model, while the input names are fixed. The list of wanted
  // outputs holds a view of this string, so it must outlive the run.
  const std::string output_name = session_.outputs().front().name;
  const NamedInput inputs[] = {{"features", features->get()}, {"feature_lengths", feature_lengths->get()}};
  const std::string_view wanted[] = {output_name};
  auto outputs = run_session(session_, inputs, wanted);
  if (!outputs.ok()) return outputs.error();
  // Asking for rank 3 is what makes reading shape[1] and shape[2] below valid.
  auto scores = read_float_output(outputs->get(output_name), output_name, 3);
  if (!scores.ok()) return scores.error();
  log(LogLevel::Debug, kTarget, "Log probs shape: " + shape_text(scores->shape));

  // Frame and class counts come from the scores' own shape, so the model may return a different
  // number of frames than it was fed.
  const auto frames = static_cast<size_t>(scores->shape[1]);
  const auto tokens =
      ctc_greedy_decode(scores->data, frames, static_cast<size_t>(scores->shape[2]), frames, blank_id_);
  std::vector<uint64_t> ids;
  for (const auto& token : tokens) ids.push_back(token.id);
  const auto pieces = ids_to_pieces(table_, ids);
  return OnnxTranscription{pieces_to_text(pieces), std::nullopt};
}

}  // namespace parlen::onnx
