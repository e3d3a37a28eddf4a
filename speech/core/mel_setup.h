// Setting up a family's log-mel front end at load: the settings its hyperparameter keys
// hold under the front end's own names, and the filterbank and window a file may store.
#pragma once

#include <optional>

#include "speech/core/mel_frontend.h"
#include "speech/include/transcribe.h"

namespace transcribe {

struct ModelMeta;

// The framing a hyperparameter record gives under the config's names: sample rate, mel
// bands, FFT size, window length and hop; every other setting keeps the config's default.
template <class HParams>
MelFrontendConfig mel_config_geometry(const HParams& h) {
  MelFrontendConfig c;
  c.sample_rate = h.sample_rate;
  c.num_mels = h.num_mels;
  c.n_fft = h.n_fft;
  c.win_length = h.win_length;
  c.hop_length = h.hop_length;
  return c;
}

// The same with the record's pre-emphasis and filterbank edges.
template <class HParams>
MelFrontendConfig mel_config_shaped(const HParams& h) {
  MelFrontendConfig c = mel_config_geometry(h);
  c.pre_emphasis = h.pre_emphasis;
  c.f_min = h.f_min;
  c.f_max = h.f_max;
  return c;
}

// The same with the record's padding: every field carrying the config's names but for the
// window and normalisation, which keep the config's defaults.
template <class HParams>
MelFrontendConfig mel_config_with_default_window(const HParams& h) {
  MelFrontendConfig c = mel_config_shaped(h);
  c.pad_mode = h.pad_mode;
  return c;
}

// The same with the record's window and normalisation.
template <class HParams>
MelFrontendConfig mel_config_from(const HParams& h) {
  MelFrontendConfig c = mel_config_with_default_window(h);
  c.window = h.window;
  c.normalize = h.normalize;
  return c;
}

// Reads the optional tensors "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1)) and
// "frontend.window" (win_length) into the config. Absent is fine; present but unreadable
// gives 4.
transcribe_status read_mel_tables(const ModelMeta* meta, const char* family, MelFrontendConfig& c);

// Makes the front end from `c` and the file's stored tables. With `check`, settings the
// front end refuses give 4 after "<family>: frontend settings rejected: <why>".
transcribe_status make_mel_frontend(const ModelMeta* meta, const char* family, MelFrontendConfig c,
                                    std::optional<MelFrontend>& out, bool check = true);

}  // namespace transcribe
