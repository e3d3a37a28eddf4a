/*
 * Transcribes a whole clip by passing it through five sessions in turn. The frontend takes the
 * audio in small chunks and carries its buffers from one to the next, the encoder and adapter turn
 * the gathered features into decoder memory, and a further session derives cross-attention keys
 * and values from that memory. The decoder then picks one token per step while its self-attention
 * cache is copied out and fed back. All progress lives in a state object local to the call, so
 * nothing carries over between transcriptions.
 */
#include "engines/onnx/moonshine_streaming/moonshine_streaming_engine.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::moonshine_streaming";
constexpr size_t kChunkSamples = 1280;  // 80 ms
constexpr size_t kSampleBuffer = 79;
constexpr size_t kConvWidth = 4;
// Counted in frames and multiplied by the encoder depth: 6 layers look back over 96 frames.
constexpr uint64_t kLeftContextPerLayer = 16;
constexpr float kTokensPerSecond = 6.5f;
constexpr uint32_t kRepeatLimit = 8;

// The state of one transcription, fresh for every call.
struct StreamingState {
  std::vector<float> sample_buffer = std::vector<float>(kSampleBuffer, 0.0f);
  // One-element vectors like this one serve as storage for the integer inputs and are overwritten
  // in place.
  std::vector<int64_t> sample_len = {0};
  // Their sizes depend on the configuration, so the caller must size and zero them before the
  // first chunk.
  std::vector<float> conv1, conv2;
  std::vector<int64_t> frame_count = {0};
  // Flat row-major arrays. Features hold encoder_dim values per frame and memory holds
  // decoder_dim; both grow by appending, whereas the self and cross arrays are replaced as a
  // whole.
  std::vector<float> features, memory, self_k, self_v, cross_k, cross_v;
  // Position of the next row to enter memory. It advances by the number of rows adapted.
  std::vector<int64_t> pos_offset = {0};
  // The counts must match the arrays they describe, because tensor shapes are built from them.
  // encoded_frames never exceeds total_frames; the gap between them is what still has to be
  // encoded.
  uint64_t total_frames = 0, encoded_frames = 0, memory_frames = 0, self_len = 0, cross_len = 0;
  // Cleared when memory grows and set again by compute_cross.
  bool cross_valid = false;
};

int64_t i64(uint64_t v) {
  return static_cast<int64_t>(v);
}

// The first `count` values of a float output, which must hold that many.
OnnxResult<std::span<const float>> first_floats(const SessionOutputs& outputs, std::string_view name,
                                                size_t count) {
  auto view = read_float_output(outputs.get(name), name);
  if (!view.ok()) return view.error();
  // Taking more values than the span holds would be undefined, so the size is checked first. A
  // longer output is accepted and its tail ignored.
  if (view->data.size() < count)
    return OnnxEngineError::inference("output " + std::string(name) + " holds " +
                                      std::to_string(view->data.size()) + " values, expected at least " +
                                      std::to_string(count));
  // The span refers to storage owned by the outputs, so callers copy the values while those
  // outputs are still alive.
  return view->data.first(count);
}

// Reads a counter whatever shape it comes in, since only the first value matters. An empty tensor
// is an error.
OnnxResult<int64_t> first_int64(const SessionOutputs& outputs, std::string_view name) {
  auto view = read_int64_output(outputs.get(name), name);
  if (!view.ok()) return view.error();
  if (view->data.empty()) return OnnxEngineError::inference("output " + std::string(name) + " is empty");
  return view->data[0];
}

// A float output of the given rank; its values are read through first_floats.
OnnxResult<FloatView> sized_output(const SessionOutputs& outputs, std::string_view name, size_t rank) {
  return read_float_output(outputs.get(name), name, rank);
}

}  // namespace

// Sessions are assigned purely by position, so the vector must hold five entries in the order that
// load opens them.
OnnxMoonshineStreamingEngine::OnnxMoonshineStreamingEngine(MoonshineStreamingConfig config,
                                                           std::vector<OnnxSession> sessions,
                                                           std::vector<std::string> tokens)
    : config_(config),
      frontend_(std::move(sessions[0])),
      encoder_(std::move(sessions[1])),
      adapter_(std::move(sessions[2])),
      cross_kv_(std::move(sessions[3])),
      decoder_(std::move(sessions[4])),
      tokens_(std::move(tokens)) {}

OnnxResult<OnnxMoonshineStreamingEngine> OnnxMoonshineStreamingEngine::load(
    const std::filesystem::path& model_dir, ModelQuantization quantization, int thread_count) {
  auto config = load_streaming_config(model_dir / "streaming_config.json");
  if (!config.ok()) return config.error();
  std::vector<OnnxSession> sessions;
  // This order is a contract with the constructor. Swapping two names would still load, but would
  // put models in the wrong roles.
  for (const char* name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    auto session = load_streaming_component(model_dir, name, quantization, thread_count);
    if (!session.ok()) return session.error();
    sessions.push_back(std::move(session).value());
  }
  auto bytes = read_model_file(model_dir / "tokenizer.bin");
  if (!bytes.ok()) return bytes.error();
  std::vector<std::string> tokens = parse_streaming_tokenizer(*bytes);
  // An empty table is refused here, since every id would otherwise be skipped and each
  // transcription would come out empty.
  if (tokens.empty()) return OnnxEngineError::config("No tokens found in tokenizer.bin");
  log(LogLevel::Info, kTarget, "Loaded streaming model from \"" + model_dir.string() + "\"");
  return OnnxMoonshineStreamingEngine(*config, std::move(sessions), std::move(tokens));
}

OnnxResult<std::string> OnnxMoonshineStreamingEngine::transcribe(std::span<const float> samples) {
  auto ids = onnx_moonshine_streaming_transcribe(*this, samples);
  if (!ids.ok()) return ids.error();
  return text_of(*ids);
}

// Joins the bytes of all tokens before decoding them as UTF-8, because a character may be split
// across tokens.
std::string OnnxMoonshineStreamingEngine::text_of(std::span<const int64_t> ids) const {
  std::string bytes;
  for (const int64_t id : ids) {
    // The sign is tested first, as a negative id cast to unsigned would become a huge number. Ids
    // past the table are skipped.
    if (id < 0 || static_cast<uint64_t>(id) >= tokens_.size()) continue;
    const std::string& token = tokens_[static_cast<size_t>(id)];
    // Drops markers such as "<s>" or "</s>". The length test keeps "<>" and a lone "<" as ordinary
    // text.
    if (token.empty() || (token.size() >= 3 && token.front() == '<' && token.back() == '>')) continue;
    bytes += token;
  }
  // Trimming comes last, so that spaces produced from the markers at either end are removed too.
  return trim_unicode(replace_sentencepiece_marker(utf8_lossy(bytes)));
}

namespace {

// Feeds one chunk, appends the frames it yields and replaces the carried buffers with the ones the
// model returns. Chunks must arrive in order, since each run starts from the state the last one
// left.
OnnxResult<bool> run_frontend(OnnxSession& frontend, const MoonshineStreamingConfig& c, StreamingState& s,
                              std::span<const float> chunk) {
  std::vector<float> audio(chunk.begin(), chunk.end());
  // The shape follows the actual chunk, as the last one may hold fewer than 1280 samples.
  const int64_t audio_shape[] = {1, static_cast<int64_t>(audio.size())};
  const int64_t buffer_shape[] = {1, static_cast<int64_t>(kSampleBuffer)};
  const int64_t one[] = {1};
  const int64_t conv1_shape[] = {1, i64(c.d_model_frontend), static_cast<int64_t>(kConvWidth)};
  const int64_t conv2_shape[] = {1, i64(c.c1), static_cast<int64_t>(kConvWidth)};
  auto a = input_f32(audio, audio_shape);
  auto b = input_f32(s.sample_buffer, buffer_shape);
  auto l = input_i64(s.sample_len, one);
  auto c1 = input_f32(s.conv1, conv1_shape);
  auto c2 = input_f32(s.conv2, conv2_shape);
  auto f = input_i64(s.frame_count, one);
  // The tensors are created together and checked in one pass, before any of them is dereferenced.
  for (auto* made : {&a, &b, &l, &c1, &c2, &f})
    if (!made->ok()) return made->error();
  const NamedInput inputs[] = {{"audio_chunk", a->get()},   {"sample_buffer", b->get()},
                               {"sample_len", l->get()},    {"conv1_buffer", c1->get()},
                               {"conv2_buffer", c2->get()}, {"frame_count", f->get()}};
  const std::string_view wanted[] = {"features",         "sample_buffer_out", "sample_len_out",
                                     "conv1_buffer_out", "conv2_buffer_out",  "frame_count_out"};
  auto outputs = run_session(frontend, inputs, wanted);
  if (!outputs.ok()) return outputs.error();
  if (auto present = require_outputs(*outputs, wanted); !present.ok()) return present.error();

  auto features = read_float_output(outputs->get("features"), "features", 3);
  if (!features.ok()) return features.error();
  const int64_t n = features->shape[1];
  // A chunk may yield no frames at all. The carried state is still updated below, so its samples
  // are not lost to the next run.
  if (n > 0) {
    // Rows of another width would break the flat layout, where frame i starts at i * encoder_dim.
    if (features->shape[2] != i64(c.encoder_dim))
      return OnnxEngineError::inference("output features has shape " + shape_text(features->shape) +
                                        ", expected rows of " + std::to_string(c.encoder_dim) + " values");
    s.features.insert(s.features.end(), features->data.begin(), features->data.end());
    s.total_frames += static_cast<uint64_t>(n);
  }
  auto buffer = first_floats(*outputs, "sample_buffer_out", kSampleBuffer);
  if (!buffer.ok()) return buffer.error();
  s.sample_buffer.assign(buffer->begin(), buffer->end());
  auto sample_len = first_int64(*outputs, "sample_len_out");
  if (!sample_len.ok()) return sample_len.error();
  s.sample_len[0] = *sample_len;
  for (auto [name, state] :
       {std::pair{"conv1_buffer_out", &s.conv1}, std::pair{"conv2_buffer_out", &s.conv2}}) {
    auto view = read_float_output(outputs->get(name), name);
    if (!view.ok()) return view.error();
    // A shorter output fills the front of a zeroed buffer.
    std::fill(state->begin(), state->end(), 0.0f);
    // Copies at most what the buffer can hold. Its size must stay fixed, because the next chunk
    // declares the same shape again.
    std::copy_n(view->data.begin(), std::min(view->data.size(), state->size()), state->begin());
  }
  auto frame_count = first_int64(*outputs, "frame_count_out");
  if (!frame_count.ok()) return frame_count.error();
  s.frame_count[0] = *frame_count;
  return true;
}

// Encodes the frames added since the last call, with some earlier frames as left context, and
// appends the adapted rows to memory. The state changes only after the last check, so a failure
// leaves it as it was.
OnnxResult<bool> encode_and_adapt(OnnxSession& encoder, OnnxSession& adapter,
                                  const MoonshineStreamingConfig& c, StreamingState& s) {
  // Without new frames this succeeds and leaves memory alone, which is how very short audio can
  // end with no memory at all.
  if (s.total_frames <= s.encoded_frames) return true;
  const uint64_t added = s.total_frames - s.encoded_frames;
  const uint64_t context = kLeftContextPerLayer * c.depth;
  // Guards the unsigned subtraction. With a context of 96, 200 encoded frames start the window at
  // 104, while 50 start it at 0.
  const uint64_t start = s.encoded_frames > context ? s.encoded_frames - context : 0;
  std::vector<float> window(s.features.begin() + static_cast<ptrdiff_t>(start * c.encoder_dim),
                            s.features.end());
  const int64_t window_shape[] = {1, i64(s.total_frames - start), i64(c.encoder_dim)};
  auto window_value = input_f32(window, window_shape);
  if (!window_value.ok()) return window_value.error();
  const NamedInput encoder_inputs[] = {{"features", window_value->get()}};
  const std::string_view encoder_wanted[] = {"encoded"};
  auto encoded_run = run_session(encoder, encoder_inputs, encoder_wanted);
  if (!encoded_run.ok()) return encoded_run.error();
  auto encoded = read_float_output(encoded_run->get("encoded"), "encoded", 3);
  if (!encoded.ok()) return encoded.error();
  // Number of context rows at the front of the window: 200 encoded frames and a start of 104 give
  // 96. Their results are already in memory and must not be added twice.
  const uint64_t offset = s.encoded_frames - start;
  const auto t = static_cast<uint64_t>(encoded->shape[1]);
  // The encoder has to return a row for each context and new frame: 96 context and 40 new ones
  // need at least 136. Rows beyond that are ignored.
  if (t < offset + added)
    return OnnxEngineError::inference("Encoder window misaligned: start=" + std::to_string(offset) +
                                      ", new_frames=" + std::to_string(added) +
                                      ", total=" + std::to_string(t));
  if (encoded->shape[2] != i64(c.encoder_dim))
    return OnnxEngineError::inference("output encoded has shape " + shape_text(encoded->shape) +
                                      ", expected rows of " + std::to_string(c.encoder_dim) + " values");
  // Cuts out the new rows only, here 96 up to 136 in the same example.
  std::vector<float> rows(encoded->data.begin() + static_cast<ptrdiff_t>(offset * c.encoder_dim),
                          encoded->data.begin() + static_cast<ptrdiff_t>((offset + added) * c.encoder_dim));
  const int64_t rows_shape[] = {1, i64(added), i64(c.encoder_dim)};
  const int64_t one[] = {1};
  auto rows_value = input_f32(rows, rows_shape);
  if (!rows_value.ok()) return rows_value.error();
  // Sent before it is advanced below, so the adapter sees the position of the first new row.
  auto pos_value = input_i64(s.pos_offset, one);
  if (!pos_value.ok()) return pos_value.error();
  const NamedInput adapter_inputs[] = {{"encoded", rows_value->get()}, {"pos_offset", pos_value->get()}};
  const std::string_view adapter_wanted[] = {"memory"};
  auto adapted = run_session(adapter, adapter_inputs, adapter_wanted);
  if (!adapted.ok()) return adapted.error();
  auto memory = first_floats(*adapted, "memory", added * c.decoder_dim);
  if (!memory.ok()) return memory.error();
  s.memory.insert(s.memory.end(), memory->begin(), memory->end());
  s.memory_frames += added;
  // Keys and values computed from the shorter memory would not cover the new rows.
  s.cross_valid = false;
  s.encoded_frames = s.total_frames;
  s.pos_offset[0] += i64(added);
  return true;
}

// Works on the whole memory, not just its newest rows, and replaces the earlier result. Empty
// memory is an error, so callers test for it first.
OnnxResult<bool> compute_cross(OnnxSession& cross_kv, const MoonshineStreamingConfig& c, StreamingState& s) {
  if (s.memory_frames == 0) return OnnxEngineError::inference("Memory is empty, cannot compute cross K/V");
  const int64_t memory_shape[] = {1, i64(s.memory_frames), i64(c.decoder_dim)};
  auto memory = input_f32(s.memory, memory_shape);
  if (!memory.ok()) return memory.error();
  const NamedInput inputs[] = {{"memory", memory->get()}};
  const std::string_view wanted[] = {"k_cross", "v_cross"};
  auto outputs = run_session(cross_kv, inputs, wanted);
  if (!outputs.ok()) return outputs.error();
  if (auto present = require_outputs(*outputs, wanted); !present.ok()) return present.error();
  auto k = sized_output(*outputs, "k_cross", 5);
  if (!k.ok()) return k.error();
  // The layout is [depth, 1, heads, positions, head size], so axis 3 is the length. It is taken
  // from the output, not assumed equal to the number of memory frames.
  const auto positions = static_cast<uint64_t>(k->shape[3]);
  // With 6 layers, 8 heads, 100 positions and head size 40 this is 192000 values. The value tensor
  // must hold as many as the key tensor.
  const size_t count = c.depth * c.nheads * positions * c.head_dim;
  auto k_values = first_floats(*outputs, "k_cross", count);
  if (!k_values.ok()) return k_values.error();
  auto v_values = first_floats(*outputs, "v_cross", count);
  if (!v_values.ok()) return v_values.error();
  s.cross_k.assign(k_values->begin(), k_values->end());
  s.cross_v.assign(v_values->begin(), v_values->end());
  s.cross_len = positions;
  s.cross_valid = true;
  return true;
}

}  // namespace

// Runs the stages in their required order and returns the chosen ids, without the begin and end
// ids around them. Any stage's error ends the call and discards what was decoded so far.
OnnxResult<std::vector<int64_t>> onnx_moonshine_streaming_transcribe(OnnxMoonshineStreamingEngine& engine,
                                                                     std::span<const float> samples) {
  const MoonshineStreamingConfig& c = engine.config_;
  StreamingState s;
  s.conv1.assign(c.d_model_frontend * kConvWidth, 0.0f);
  s.conv2.assign(c.c1 * kConvWidth, 0.0f);
  // 3000 samples make chunks of 1280, 1280 and 440. Empty input skips the loop and ends as an
  // empty list further down.
  for (size_t at = 0; at < samples.size(); at += kChunkSamples) {
    auto fed = run_frontend(engine.frontend_, c, s,
                            samples.subspan(at, std::min(kChunkSamples, samples.size() - at)));
    if (!fed.ok()) return fed.error();
  }
  // Called once, after all chunks, so the window starts at frame 0 and covers the entire clip.
  if (auto adapted = encode_and_adapt(engine.encoder_, engine.adapter_, c, s); !adapted.ok())
    return adapted.error();
  std::vector<int64_t> ids;
  // Audio that yields no memory is a success with no ids; going on would run into the error in
  // compute_cross.
  if (s.memory_frames == 0) return ids;
  if (auto cross = compute_cross(engine.cross_kv_, c, s); !cross.ok()) return cross.error();

  const float seconds = static_cast<float>(samples.size()) / 16000.0f;
  // Rounded up, then capped by the configured maximum length: 2 s allow 13 steps and 10 s allow
  // 65, unless the cap is lower.
  const uint64_t budget =
      std::min<uint64_t>(static_cast<uint64_t>(std::ceil(seconds * kTokensPerSecond)), c.max_seq_len);
  // Holds the begin id for the first step only and is then overwritten with each chosen token. The
  // begin id does not enter the result.
  std::vector<int64_t> token = {i64(c.bos_id)};
  GreedyRepeatGuard guard{c.eos_id, kRepeatLimit, std::nullopt, 0};
  const int64_t token_shape[] = {1, 1};
  const std::string_view wanted[] = {"logits", "out_k_self", "out_v_self"};
  for (uint64_t step = 0; step < budget; ++step) {
    if (!s.cross_valid)
      if (auto cross = compute_cross(engine.cross_kv_, c, s); !cross.ok()) return cross.error();
    // Zero at the first step, which gives empty arrays and a length axis of 0. Later the arrays
    // already have this size, because the end of the previous step stored them with the same
    // product.
    const size_t self_count = s.self_len * c.depth * c.nheads * c.head_dim;
    s.self_k.resize(self_count, 0.0f);
    s.self_v.resize(self_count, 0.0f);
    const int64_t self_shape[] = {i64(c.depth), 1, i64(c.nheads), i64(s.self_len), i64(c.head_dim)};
    const int64_t cross_shape[] = {i64(c.depth), 1, i64(c.nheads), i64(s.cross_len), i64(c.head_dim)};
    auto token_value = input_i64(token, token_shape);
    auto k_self = input_f32(s.self_k, self_shape);
    auto v_self = input_f32(s.self_v, self_shape);
    auto k_cross = input_f32(s.cross_k, cross_shape);
    auto v_cross = input_f32(s.cross_v, cross_shape);
    for (auto* made : {&token_value, &k_self, &v_self, &k_cross, &v_cross})
      if (!made->ok()) return made->error();
    // The cross tensors go in under names beginning with "out_", yet they are inputs here. The
    // names must be passed exactly as the decoder declares them.
    const NamedInput inputs[] = {{"token", token_value->get()},
                                 {"k_self", k_self->get()},
                                 {"v_self", v_self->get()},
                                 {"out_k_cross", k_cross->get()},
                                 {"out_v_cross", v_cross->get()}};
    auto outputs = run_session(engine.decoder_, inputs, wanted);
    if (!outputs.ok()) return outputs.error();
    const std::string_view required[] = {"out_k_self", "out_v_self", "logits"};
    if (auto present = require_outputs(*outputs, required); !present.ok()) return present.error();
    auto k_out = sized_output(*outputs, "out_k_self", 5);
    if (!k_out.ok()) return k_out.error();
    // The new cache length is read from the output rather than counted up, so it follows whatever
    // the decoder returns.
    const auto length = static_cast<uint64_t>(k_out->shape[3]);
    const size_t count = c.depth * c.nheads * length * c.head_dim;
    auto k_values = first_floats(*outputs, "out_k_self", count);
    if (!k_values.ok()) return k_values.error();
    auto v_values = first_floats(*outputs, "out_v_self", count);
    if (!v_values.ok()) return v_values.error();
    // Copied out now, because the spans point into outputs that are gone by the next step.
    s.self_k.assign(k_values->begin(), k_values->end());
    s.self_v.assign(v_values->begin(), v_values->end());
    // Must change together with the two arrays above, since the next step's shape is built from
    // it.
    s.self_len = length;
    auto logits = first_floats(*outputs, "logits", c.vocab_size);
    if (!logits.ok()) return logits.error();
    const GreedyStep choice = greedy_repeat_guard_step(guard, *logits);
    // Stops before the token is stored, so the one that ends decoding is left out of the ids.
    if (!choice.proceed) break;
    ids.push_back(static_cast<int64_t>(choice.token));
    // Only the newest token is fed next; the earlier ones are represented by the self-attention
    // cache.
    token[0] = static_cast<int64_t>(choice.token);
  }
  return ids;
}

}  // namespace parlen::onnx
