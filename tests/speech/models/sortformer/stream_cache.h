// A speaker cache filled by hand, for the tests of the cache's shrinking.
#pragma once

#include <vector>

#include "speech/core/diarizer/sortformer_stream.h"

namespace sortformer_test {

// A cache of N rows of probabilities (S columns) and embeddings 10, 11, ... of width 1.
inline void cache_of(transcribe::sortformer::SortformerStreamState& st, const std::vector<float>& probs,
                     int S) {
  st.reset(1);
  st.cache_len = static_cast<int32_t>(probs.size()) / S;
  st.cache_probs = probs;
  st.cache_probs_valid = true;
  for (int n = 0; n < st.cache_len; ++n) st.cache_emb.push_back(10.0f + n);
  st.silence_profile = {-1.0f};
}

}  // namespace sortformer_test
