#pragma once
// The library's one-time process initialisation (ggml's timer), shared by
// transcribe_init_backends_default and transcribe_model_load_file.

namespace transcribe {

void run_process_init_once();

}  // namespace transcribe
