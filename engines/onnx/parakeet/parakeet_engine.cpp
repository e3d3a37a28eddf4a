/*
 * Turns audio into text and timed pieces by chaining three ONNX sessions: the preprocessor makes
 * features, the encoder turns them into frames, and the decoder-joint runs repeatedly to pick
 * tokens. The member transcribe pads one recording, passes it as a batch of one to
 * onnx_parakeet_transcribe, and groups the result into segments. Decoder states and input buffers
 * are made afresh for each batch row, so no decoding state carries over between rows. A failing
 * session or tensor ends the whole call with an error and no partial result.
 */
#include "engines/onnx/parakeet/parakeet_engine.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "engines/decode/greedy_decode.h"
#include "engines/onnx/parakeet/parakeet_text.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::parakeet";
constexpr size_t kLeadingSilence = 4000;
constexpr int kMaxSymbolsPerFrame = 10;
constexpr float kSecondsPerFrame = 0.08f;

// A zero state shaped like the declared input, with batch dimension 1.
OnnxResult<std::vector<int64_t>> state_shape(const OnnxSession& session, const std::string& name) {
  if (!declares_input(session, name)) return OnnxEngineError::inference("Missing input: " + name);
  auto declared = declared_input_shape(session, name);
  if (!declared) return OnnxEngineError::inference("Failed to get tensor shape for " + name);
  // Only the middle dimension may be dynamic, as it is replaced by batch size 1. A declared {2,
  // -1, 640} becomes {2, 1, 640}, for which the caller allocates 2 * 640 = 1280 zeros.
  if (declared->size() != 3 || (*declared)[0] <= 0 || (*declared)[2] <= 0)
    return OnnxEngineError::inference(name + " has declared shape " + shape_text(*declared) +
                                      "; expected three dimensions with fixed first and last");
  return std::vector<int64_t>{(*declared)[0], 1, (*declared)[2]};
}

// zeros backs the initial value, so it has to live as long as that tensor is in use. After the
// first emitted token, value holds a tensor returned by the session instead.
struct State {
  std::vector<int64_t> shape;
  std::vector<float> zeros;
  ValuePtr value;
};

}  // namespace

// Requires table.blank_id to be set, which load checks first. blank_id_ reads the member table_,
// not the moved-from parameter, and this works because table_ is declared before it in the class.
OnnxParakeetEngine::OnnxParakeetEngine(OnnxSession encoder, OnnxSession decoder_joint,
                                       OnnxSession preprocessor, PieceTable table)
    : encoder_(std::move(encoder)),
      decoder_joint_(std::move(decoder_joint)),
      preprocessor_(std::move(preprocessor)),
      table_(std::move(table)),
      blank_id_(static_cast<uint32_t>(*table_.blank_id)) {}

OnnxResult<OnnxParakeetEngine> OnnxParakeetEngine::load(const std::filesystem::path& model_dir) {
  const auto encoder_path = resolve_quantized_model_path(model_dir, "encoder-model", ModelQuantization::Int8);
  const auto decoder_path =
      resolve_quantized_model_path(model_dir, "decoder_joint-model", ModelQuantization::Int8);
  std::vector<OnnxSession> sessions;
  // The order here fixes the indexes used at the end: 0 encoder, 1 decoder-joint, 2 preprocessor.
  for (const auto& path : {encoder_path, decoder_path, model_dir / "nemo128.onnx"}) {
    auto session = open_engine_session(path);
    if (!session.ok()) return session.error();
    sessions.push_back(std::move(session).value());
  }
  auto table = load_vocab_file(model_dir / "vocab.txt");
  if (!table.ok()) return table.error();
  if (!table->blank_id) return OnnxEngineError::invalid_data("Missing <blk> token in vocabulary");
  log(LogLevel::Info, kTarget,
      "Loaded vocabulary with " + std::to_string(table->pieces.size()) +
          " tokens, blank_idx=" + std::to_string(*table->blank_id));
  return OnnxParakeetEngine(std::move(sessions[0]), std::move(sessions[1]), std::move(sessions[2]),
                            std::move(table).value());
}

OnnxResult<OnnxTranscription> OnnxParakeetEngine::transcribe(std::span<const float> samples) {
  std::vector<float> padded(kLeadingSilence, 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  std::vector<int64_t> lengths = {static_cast<int64_t>(padded.size())};
  auto rows = onnx_parakeet_transcribe(*this, padded, lengths);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return OnnxEngineError::inference("No transcription result returned");
  ParakeetUtterance& row = rows->front();
  return OnnxTranscription{std::move(row.text), parakeet_segments(row.pieces, row.timestamps)};
}

OnnxResult<std::vector<ParakeetUtterance>> onnx_parakeet_transcribe(OnnxParakeetEngine& engine,
                                                                    std::span<float> waveforms,
                                                                    std::span<int64_t> waveforms_lens) {
  const auto batch = static_cast<int64_t>(waveforms_lens.size());
  // An empty batch is refused before the modulo could divide by zero. With 2 lengths and 8000
  // samples the shape becomes {2, 4000}; 8001 samples are rejected.
  if (batch == 0 || waveforms.size() % waveforms_lens.size() != 0)
    return OnnxEngineError::inference("waveforms do not hold one row per length");
  const int64_t waveforms_shape[] = {batch, static_cast<int64_t>(waveforms.size() / waveforms_lens.size())};
  const int64_t lens_shape[] = {batch};
  auto wave_value = input_f32(waveforms, waveforms_shape);
  if (!wave_value.ok()) return wave_value.error();
  auto lens_value = input_i64(waveforms_lens, lens_shape);
  if (!lens_value.ok()) return lens_value.error();
  const NamedInput pre_inputs[] = {{"waveforms", wave_value->get()}, {"waveforms_lens", lens_value->get()}};
  const std::string_view pre_wanted[] = {"features", "features_lens"};
  auto pre = run_session(engine.preprocessor_, pre_inputs, pre_wanted);
  if (!pre.ok()) return pre.error();
  if (auto present = require_outputs(*pre, pre_wanted); !present.ok()) return present.error();

  const NamedInput encoder_inputs[] = {{"audio_signal", pre->get("features")},
                                       {"length", pre->get("features_lens")}};
  const std::string_view encoder_wanted[] = {"outputs", "encoded_lengths"};
  auto encoded = run_session(engine.encoder_, encoder_inputs, encoder_wanted);
  if (!encoded.ok()) return encoded.error();
  auto outputs = read_float_output(encoded->get("outputs"), "outputs", 3);
  if (!outputs.ok()) return outputs.error();
  auto lengths = read_int64_output(encoded->get("encoded_lengths"), "encoded_lengths", 1);
  if (!lengths.ok()) return lengths.error();
  const auto rows = static_cast<size_t>(outputs->shape[0]), channels = static_cast<size_t>(outputs->shape[1]),
             frames = static_cast<size_t>(outputs->shape[2]);

  auto shape_1 = state_shape(engine.decoder_joint_, "input_states_1");
  if (!shape_1.ok()) return shape_1.error();
  auto shape_2 = state_shape(engine.decoder_joint_, "input_states_2");
  if (!shape_2.ok()) return shape_2.error();

  const size_t vocab_size = engine.table_.pieces.size();
  // The decoder-joint runs once per frame and once more per symbol, hundreds of times an
  // utterance: its names are resolved here once, and its inputs live in buffers made once per
  // utterance and rewritten in place, so that a step allocates nothing of its own.
  static constexpr const char* kJointInputs[] = {"encoder_outputs", "targets", "target_length",
                                                 "input_states_1", "input_states_2"};
  static constexpr const char* kJointOutputs[] = {"outputs", "output_states_1", "output_states_2"};
  std::vector<const char*> asked;  // the outputs above that the model declares, in that order
  std::optional<size_t> slot[std::size(kJointOutputs)];
  // A model declaring just outputs and output_states_2 gets slots 0, none, 1, so step[1] would
  // hold output_states_2. Undeclared names are not requested, and a missing state is reported in
  // the loop after a run.
  for (size_t i = 0; i < std::size(kJointOutputs); ++i)
    if (declares_output(engine.decoder_joint_, kJointOutputs[i])) {
      slot[i] = asked.size();
      asked.push_back(kJointOutputs[i]);
    }
  std::vector<ValuePtr> step(asked.size());
  const auto output = [&](size_t i) -> OrtValue* { return slot[i] ? step[*slot[i]].get() : nullptr; };

  std::vector<ParakeetUtterance> utterances;
  for (size_t b = 0; b < rows && b < lengths->data.size(); ++b) {
    // An encoded length beyond the time axis is read only as far as the axis goes.
    const auto valid =
        static_cast<size_t>(std::clamp<int64_t>(lengths->data[b], 0, static_cast<int64_t>(frames)));
    std::vector<State> states(2);
    for (auto [state, shape] : {std::pair{&states[0], &*shape_1}, std::pair{&states[1], &*shape_2}}) {
      state->shape = *shape;
      state->zeros.assign(static_cast<size_t>(shape->at(0) * shape->at(2)), 0.0f);
      auto value = input_f32(state->zeros, state->shape);
      if (!value.ok()) return value.error();
      state->value = std::move(value).value();
    }
    // The tensors below are built over these buffers, so writing a new frame or target changes
    // what the next run reads. Resizing frame would break that link.
    std::vector<float> frame(channels);
    int32_t target[] = {static_cast<int32_t>(engine.blank_id_)}, target_length[] = {1};
    const int64_t frame_shape[] = {1, static_cast<int64_t>(channels), 1};
    const int64_t one_by_one[] = {1, 1}, one[] = {1};
    auto frame_value = input_f32(frame, frame_shape);
    if (!frame_value.ok()) return frame_value.error();
    auto target_value = input_i32(target, one_by_one);
    if (!target_value.ok()) return target_value.error();
    auto length_value = input_i32(target_length, one);
    if (!length_value.ok()) return length_value.error();
    OrtValue* inputs[] = {frame_value->get(), target_value->get(), length_value->get(), nullptr, nullptr};

    std::vector<uint64_t> tokens;
    std::vector<size_t> token_frames;
    int symbols = 0;
    // t never equals valid inside the loop, so this start value makes the first pass load frame 0.
    size_t loaded = valid;  // the frame now in `frame`
    // t moves on only after a blank or at the symbol cap. With valid 0 nothing runs, yet the row
    // still yields an utterance with empty text, keeping results aligned with rows.
    for (size_t t = 0; t < valid;) {
      if (loaded != t) {  // a frame's further symbols run on the frame already loaded
        // The data is laid out row, channel, time, so one frame is gathered with a stride of
        // frames. For b = 0, frames = 10, c = 2 and t = 3 the index is 23.
        for (size_t c = 0; c < channels; ++c) frame[c] = outputs->data[(b * channels + c) * frames + t];
        loaded = t;
      }
      // The decoder is fed the last emitted token, or the blank id before there is one. Blanks
      // never enter tokens, so they do not replace the previous symbol here.
      target[0] = static_cast<int32_t>(tokens.empty() ? engine.blank_id_ : tokens.back());
      inputs[3] = states[0].value.get();
      inputs[4] = states[1].value.get();
      if (auto failed = engine.decoder_joint_.run_into(kJointInputs, inputs, asked, step))
        return OnnxEngineError::inference(failed->message);
      auto scores = read_float_output(output(0), "outputs");
      if (!scores.ok()) return scores.error();
      // Checking both states here is what makes the unguarded slot lookups below valid.
      for (size_t i = 1; i < std::size(kJointOutputs); ++i)
        if (!output(i)) return OnnxEngineError::inference(std::string("Missing output: ") + kJointOutputs[i]);
      // Scores past the piece table cannot win: with 1030 scores and 1025 pieces only the first
      // 1025 compete. Having no scores counts as blank, which advances the frame.
      const auto usable = scores->data.first(std::min(scores->data.size(), vocab_size));
      const uint64_t token = usable.empty() ? engine.blank_id_ : argmax_last(usable);
      if (token != engine.blank_id_) {
        // States advance only with an emitted token. After a blank, the next frame runs with the
        // same target and states, so a token is not taken into the recurrent state twice.
        states[0].value = std::move(step[*slot[1]]);
        states[1].value = std::move(step[*slot[2]]);
        tokens.push_back(token);
        token_frames.push_back(t);
        // The cap forces time forward when a frame keeps scoring non-blank, so the loop ends after
        // at most 10 * valid runs.
        if (++symbols == kMaxSymbolsPerFrame) {
          ++t;
          symbols = 0;
        }
      } else {
        symbols = 0;
        ++t;
      }
    }
    ParakeetUtterance utterance;
    std::string joined;
    for (const uint64_t token : tokens)
      if (token < vocab_size) {
        utterance.pieces.push_back(engine.table_.pieces[token]);
        joined += engine.table_.pieces[token];
      }
    utterance.text = clean_parakeet_text(joined);
    // Tokens from one frame share a time: frame 25 gives 2.0 s. Pieces and timestamps have equal
    // length because each token was picked from scores cut to the table size.
    for (const size_t f : token_frames)
      utterance.timestamps.push_back(static_cast<float>(f) * kSecondsPerFrame);
    utterances.push_back(std::move(utterance));
  }
  return utterances;
}

}  // namespace parlen::onnx
