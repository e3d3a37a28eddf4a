// The tiny streaming models of the stream and dump tests: a cache-aware (chunked_limited)
// one and a buffered (chunked_limited_with_rc) one, with heads that follow the audio.
#pragma once

#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace parakeet_test {

// Four frames of left context and one of right, a causal convolution with a time cache.
inline TinyParakeet cache_aware_model() {
  TinyParakeet m;
  m.head = "rnnt";
  m.style = "chunked_limited";
  m.att_left = 4;
  m.att_right = 1;
  m.context_choices = {4, 1, 4, 0};
  m.conv_left = 2;
  m.conv_right = 0;
  m.sampling_frames_first = 1;
  m.normalize = "none";  // features of a frame must not depend on how much audio is buffered
  m.random_head = true;
  return m;
}

// Windows of at most four left frames, a chunk of two and one right frame.
inline TinyParakeet buffered_model() {
  TinyParakeet m;
  m.head = "rnnt";
  m.style = "chunked_limited_with_rc";
  m.chunk_left = {4, 2};
  m.chunk_chunk = {2, 1, 0};
  m.chunk_right = {1, 0};
  m.random_head = true;
  return m;
}

}  // namespace parakeet_test
