// The leading keys of the granite conformer encoder, as both granite families store them
// under "stt.<family>.encoder." into fields of the same names.
#pragma once

#include <string>

#include "speech/core/family_keys.h"

namespace transcribe {

// n_layers, hidden, n_heads, head_dim, input_dim and output_dim, in the order the files
// store them; the first failing key's status.
template <class HParams>
transcribe_status read_granite_encoder_widths(const FamilyKeys& k, const std::string& section, HParams& h) {
  return read_section_ints(
      k, section, {"n_layers", "hidden", "n_heads", "head_dim", "input_dim", "output_dim"},
      {&h.enc_n_layers, &h.enc_hidden, &h.enc_n_heads, &h.enc_head_dim, &h.enc_input_dim, &h.enc_output_dim});
}

}  // namespace transcribe
