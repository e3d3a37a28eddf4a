/*
 * Runs the Silero speech model frame by frame through ONNX Runtime. create opens the session and
 * binds tensors once over the object's own arrays; after that, each frame is copied into the input
 * array, the model runs, and its recurrent state is copied back for the next frame. Frames must
 * therefore come in order, with reset between unrelated recordings.
 */
#include "src/audio_toolkit/vad/silero_vad.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/audio_toolkit/vad/onnx_logging.h"

namespace parlen::vad {

onnx::SessionOptions SileroVad::session_options() {
  onnx::SessionOptions options;
  options.intra_op_threads = 1;
  options.execution = ORT_SEQUENTIAL;
  options.allow_spinning = false;
  options.optimization = ORT_ENABLE_LAYOUT;
  return options;
}

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model_path,
                                                     const onnx::SessionOptions& options) {
  // Comes before the session is created, so that messages from loading the model reach the log
  // too.
  route_onnx_logs();
  auto session = onnx::create_onnx_session(model_path, options);
  if (!session.ok()) return make_error("Failed to create VAD: " + session.error().message);
  std::unique_ptr<SileroVad> vad(new SileroVad(std::move(session).value()));
  if (auto failed = vad->bind_inputs()) return make_error("Failed to create VAD: " + *failed);
  return vad;
}

// The tensors refer to the member arrays rather than to copies, which is why later frames only
// refill the arrays. The object must stay at its address afterwards, so binding follows the heap
// allocation.
std::optional<std::string> SileroVad::bind_inputs() {
  static constexpr int64_t kInputShape[] = {1, static_cast<int64_t>(kFrameSize)};
  static constexpr int64_t kStateShape[] = {2, 1, 64};
  static constexpr int64_t kRateShape[] = {1};
  auto input = onnx::tensor_f32(input_, kInputShape);
  auto sr = onnx::tensor_i64(sr_, kRateShape);
  auto h = onnx::tensor_f32(h_, kStateShape);
  auto c = onnx::tensor_f32(c_, kStateShape);
  // All results are checked before the first is stored, so a failure leaves no tensor half bound.
  for (auto* t : {&input, &h, &c})
    if (!t->ok()) return t->error().message;
  if (!sr.ok()) return sr.error().message;
  input_value_ = std::move(input).value();
  sr_value_ = std::move(sr).value();
  h_value_ = std::move(h).value();
  c_value_ = std::move(c).value();
  return std::nullopt;
}

Result<float> SileroVad::probability(std::span<const float> samples) {
  if (samples.size() != kFrameSize)
    return make_error(fmt::format("expected {} samples, got {}", kFrameSize, samples.size()));
  std::copy(samples.begin(), samples.end(), input_.begin());
  static constexpr const char* kInputs[] = {"input", "sr", "h", "c"};
  static constexpr const char* kOutputs[] = {"output", "hn", "cn"};
  // Must keep the order of kInputs, since names and values are paired by position.
  OrtValue* values[] = {input_value_.get(), sr_value_.get(), h_value_.get(), c_value_.get()};
  if (auto failed = session_.run_into(kInputs, values, kOutputs, outputs_))
    return make_error("Silero VAD error: " + failed->message);
  auto prob = onnx::read_f32(outputs_[0].get());
  auto hn = onnx::read_f32(outputs_[1].get());
  auto cn = onnx::read_f32(outputs_[2].get());
  for (auto* r : {&prob, &hn, &cn})
    if (!r->ok()) return make_error("Silero VAD error: " + r->error().message);
  // Guards the copies below, which would run past h_ or c_ if the model returned more values. Both
  // sizes are checked before either copy, so a rejected output leaves the old state whole.
  if (prob->empty() || hn->size() != h_.size() || cn->size() != c_.size())
    return make_error("Silero VAD error: unexpected output shapes");
  // Writing into h_ and c_ is enough to feed the next run, because the bound tensors read these
  // arrays.
  std::copy(hn->begin(), hn->end(), h_.begin());
  std::copy(cn->begin(), cn->end(), c_.begin());
  return (*prob)[0];
}

Result<VadFrame> SileroVad::push_frame(std::span<const float> samples) {
  auto p = probability(samples);
  if (!p.ok()) return std::move(p).take_error();
  // A NaN probability fails the comparison and counts as noise.
  if (*p > kThreshold) return VadFrame::Speech(samples);
  return VadFrame::Noise();
}

// Clears only the recurrent state. The arrays are filled in place, so the tensors stay bound, and
// the input needs no clearing because the next frame overwrites it entirely.
void SileroVad::reset() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

}  // namespace parlen::vad
