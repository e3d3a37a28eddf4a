// The sortformer model: a speaker diarizer file loaded onto the selected backends. It
// produces speaker segments only; immutable after load, so sessions may share it.
#pragma once

#include "speech/core/backends.h"
#include "speech/core/diarizer/sortformer_stream.h"
#include "speech/core/model.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops sortformer_arch_ops;

namespace sortformer {

struct SortformerModel final : transcribe_model {
  SortformerModel();
  ~SortformerModel() override;

  SortformerDiarizer diarizer;
  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer* weight_buffer = nullptr;
  BackendSelection selection;
};

struct SortformerSession final : transcribe_session {
  std::vector<float> mel;  // band-major features of the current recording
  SortformerStreamState stream;
};

transcribe_status sortformer_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                  transcribe_model** out);
transcribe_status sortformer_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);
transcribe_status sortformer_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params);
bool sortformer_ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc);
transcribe_status sortformer_run_validate(transcribe_session* session, const transcribe_run_params* params);

}  // namespace sortformer
}  // namespace transcribe
