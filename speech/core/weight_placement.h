// Placing a family's weights: the steps every loader takes once its hyperparameters are
// read, between the file's tensor table and weights in backend memory.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/model.h"
#include "speech/core/weights.h"
#include "speech/include/transcribe.h"

struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;
struct ggml_backend;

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
// `model`, then allocates the tensors the binding read there (allocate_weights) and reads
// their data into them (the model never reads its file again). The first failing step's
// status (4 when the file cannot be reopened, after "<family>: cannot reopen "<path>"" when
// `log_reopen`; 7 when the weights do not fit); a binding that read no tensor logs
// `alloc_failure` and gives 4.
transcribe_status place_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                                const char* family, transcribe_model& model, const WeightHome& home,
                                const std::function<transcribe_status(ggml_context*)>& bind,
                                const char* alloc_failure, bool log_reopen = false);

// The tensors of `ctx` a family's binding read (every one when it read none through
// find_weight): the ones that get memory; a file's further tensors are never read.
std::vector<ggml_tensor*> tensors_read(ggml_context* ctx, const WeightLookups& read);

// Logs "<family>: not enough memory for the model's weights (N GiB)"; status 7.
transcribe_status weights_out_of_memory(const char* family, uint64_t bytes);

// Places `tensors` in one buffer of `backend`'s default type, returned in `buffer`: refused
// with weights_out_of_memory when host memory is asked for and their total exceeds
// host_weights_bound of the memory now, or when the allocation fails.
transcribe_status allocate_weights(const std::vector<ggml_tensor*>& tensors, ggml_backend* backend,
                                   const char* family, ggml_backend_buffer*& buffer);

// Undoes place_weights when the model goes: the weights' memory and descriptions first,
// then the backends they live on (the selection frees those).
void release_weights(const WeightHome& home, transcribe_model& model);

}  // namespace transcribe
