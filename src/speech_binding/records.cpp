/*
 * Copies what a session of the speech library holds after a run into structures that own their
 * text, and maps backend requests to library values and names. RunResult::collect reads the counts
 * first, then the texts, then each list by index, passing strings through owned_text so that
 * nothing in the result points into the session.
 */
#include "src/speech_binding/records.h"

#include <algorithm>

#include "base/utf8.h"

namespace parlen {
namespace {

// Kinds outside 0..4 become 0: 4 stays 4, while 5 and -1 both give 0.
uint8_t clamp_timestamp_kind(int32_t kind) {
  return kind >= 0 && kind <= 4 ? static_cast<uint8_t>(kind) : 0;
}

}  // namespace

std::string owned_text(const char* text) {
  return text == nullptr ? std::string() : utf8_lossy(text);
}

int32_t backend_request_value(BackendRequest request) {
  switch (request) {
    case BackendRequest::Auto:
      return TRANSCRIBE_BACKEND_AUTO;
    case BackendRequest::Cpu:
      return TRANSCRIBE_BACKEND_CPU;
    case BackendRequest::CpuAccel:
      return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case BackendRequest::Metal:
      return TRANSCRIBE_BACKEND_METAL;
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer; it is treated
  // as Auto.
  return TRANSCRIBE_BACKEND_AUTO;
}

const char* backend_request_name(BackendRequest request) {
  switch (request) {
    case BackendRequest::Auto:
      return "Auto";
    case BackendRequest::Cpu:
      return "Cpu";
    case BackendRequest::CpuAccel:
      return "CpuAccel";
    case BackendRequest::Metal:
      return "Metal";
  }
  return "Auto";
}

RunResult RunResult::collect(const transcribe_session* s) {
  RunResult r;
  // A negative count is taken as zero, which leaves the matching list empty.
  const int32_t n_segments = std::max(0, transcribe_n_segments(s));
  const int32_t n_words = std::max(0, transcribe_n_words(s));
  const int32_t n_tokens = std::max(0, transcribe_n_tokens(s));
  const int32_t n_speakers = std::max(0, transcribe_n_speaker_segments(s));
  r.text = owned_text(transcribe_full_text(s));
  r.raw_text = owned_text(transcribe_raw_text(s));
  std::string language = owned_text(transcribe_detected_language(s));
  // No detected language, whether null or empty text, leaves the optional unset, so a present
  // language is not empty.
  if (!language.empty()) r.language = std::move(language);
  r.timestamp_kind = clamp_timestamp_kind(transcribe_returned_timestamp_kind(s));
  for (int32_t i = 0; i < n_segments; ++i) {
    transcribe_segment v;
    transcribe_segment_init(&v);
    // The getter's status is not looked at, so the list gets one entry per index; the init call
    // before it gives the record defined contents.
    transcribe_get_segment(s, i, &v);
    r.segments.push_back(Segment{v.t0_ms, v.t1_ms, v.aux0, v.aux1, owned_text(v.text), v.speaker});
  }
  for (int32_t i = 0; i < n_speakers; ++i) {
    transcribe_speaker_segment v;
    transcribe_speaker_segment_init(&v);
    transcribe_get_speaker_segment(s, i, &v);
    r.speaker_segments.push_back(SpeakerSegment{v.t0_ms, v.t1_ms, v.speaker, v.score});
  }
  for (int32_t i = 0; i < n_words; ++i) {
    transcribe_word v;
    transcribe_word_init(&v);
    transcribe_get_word(s, i, &v);
    r.words.push_back(Word{v.t0_ms, v.t1_ms, {v.extra[0], v.extra[1]}, v.word_index, owned_text(v.text)});
  }
  for (int32_t i = 0; i < n_tokens; ++i) {
    transcribe_token v;
    transcribe_token_init(&v);
    transcribe_get_token(s, i, &v);
    r.tokens.push_back(Token{v.id, v.p, v.t0_ms, v.t1_ms, {v.extra[0], v.extra[1]}, owned_text(v.text)});
  }
  transcribe_timings t;
  transcribe_timings_init(&t);
  if (transcribe_get_timings(s, &t) == TRANSCRIBE_OK) {
    // Without an OK status the timings stay at their zero defaults.
    r.timings = Timings{t.load_ms, t.frontend_ms, t.encode_ms, t.decode_ms};
  }
  return r;
}

}  // namespace parlen
