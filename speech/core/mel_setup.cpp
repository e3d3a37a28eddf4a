/*
 * Prepares a log-mel front end while a model loads: tables stored in the file go into the config
 * first, and the front end is then built from that completed config.
 */
#include "speech/core/mel_setup.h"

#include <utility>

#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/weights.h"

namespace transcribe {

transcribe_status read_mel_tables(const ModelMeta* meta, const char* family, MelFrontendConfig& c) {
  // The expected element count, one row per band: 128 bands with an FFT size of 512 give 128 * 257
  // = 32896 values.
  const size_t bank = static_cast<size_t>(c.num_mels) * static_cast<size_t>(c.n_fft / 2 + 1);
  int r = read_f32_tensor_host(meta->gguf, meta, "frontend.mel_filterbank", bank, family, &c.mel_filterbank);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_f32_tensor_host(meta->gguf, meta, "frontend.window", static_cast<size_t>(c.win_length), family,
                           &c.window_values);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

transcribe_status make_mel_frontend(const ModelMeta* meta, const char* family, MelFrontendConfig c,
                                    std::optional<MelFrontend>& out, bool check) {
  TRANSCRIBE_TRY(read_mel_tables(meta, family, c));
  // The front end is in place before the check, so after a refusal `out` still holds the invalid
  // one.
  out.emplace(std::move(c));
  if (check && !out->valid())
    return load_fail("%s: frontend settings rejected: %s", family, out->error().c_str());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
