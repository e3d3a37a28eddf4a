// Placing a family's weights: the steps every loader takes once its hyperparameters are
// read, between the file's tensor table and weights in backend memory.
#pragma once

#include <functional>

#include "speech/core/backends.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

// Where the placed weights live; every member belongs to the family's model.
struct WeightHome {
  ggml_context*& ctx;            // receives the tensor descriptions
  BackendSelection& selection;   // receives the backends the load parameters ask for
  ggml_backend_buffer*& buffer;  // receives the weights' memory on the primary backend
};

// Reopens the model's file for its tensor table (descriptions only), binds the family's
// tensors with `bind`, selects the backends, records the primary one and its name on
// `model`, then allocates every tensor there and reads the data into it (the model never
// reads its file again). The first failing step's status
// (4 when the file cannot be reopened, after "<family>: cannot reopen "<path>"" when
// `log_reopen`); an allocation failure logs `alloc_failure` and gives 4.
transcribe_status place_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                                const char* family, transcribe_model& model, const WeightHome& home,
                                const std::function<transcribe_status(ggml_context*)>& bind,
                                const char* alloc_failure, bool log_reopen = false);

// Undoes place_weights when the model goes: the weights' memory and descriptions first,
// then the backends they live on (the selection frees those).
void release_weights(const WeightHome& home, transcribe_model& model);

}  // namespace transcribe
