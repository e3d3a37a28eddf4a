// The offline run of one utterance: log-mel features, the encoder graph on the session's
// scheduler, the head's decoder on the CPU, and the session's results assembled from the
// decoder's emissions. The batched run and the streams reuse the pieces declared here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe {
struct Tokenizer;
}

namespace transcribe::parakeet {

struct ParakeetModel;
struct ParakeetSession;
struct ParakeetHparams;
struct ParakeetEncoderGraph;

// Conditioning of one run on one speaker (multitalker runs). Mode 0 blanks the mel
// features of the speaker's silent frames; mode 1 feeds the speaker's and the others'
// activity to the speaker kernels, over the kept encoder frames only (all when empty).
struct SpeakerSupervision {
  uint8_t mode = 1;
  float threshold = 0.5f;
  float fill_value = -16.6355f;
  std::vector<float> speaker_activity;     // one value per encoder frame
  std::vector<float> background_activity;  // one value per encoder frame
  std::vector<int32_t> kept_frames;        // encoder frames
};

// The run slot.
transcribe_status parakeet_run(transcribe_session* session, const float* samples, int32_t n_samples,
                               const transcribe_run_params* params);

transcribe_status parakeet_run_offline(ParakeetSession& session, const ParakeetModel& model,
                                       const float* samples, int32_t n_samples,
                                       const transcribe_run_params* params,
                                       const SpeakerSupervision* supervision = nullptr);

// Encodes band-major mel features (n_frames per band) into session.enc_host: T rows of D.
transcribe_status parakeet_encode(ParakeetSession& session, const ParakeetModel& model,
                                  const transcribe_run_params* params, const float* mel, int32_t n_frames,
                                  int32_t& T, int32_t& D, const SpeakerSupervision* supervision = nullptr);

// The speaker-kernel mask over `frames` pre-encoded frames: `activity` right-aligned over
// the default value, then gathered at the kept frames when there are any.
std::vector<float> speaker_mask_values(const std::vector<float>& activity, float fallback, int32_t frames,
                                       const std::vector<int32_t>& kept);

// Decodes T rows of D floats and assembles the results. batch_index -1: a single utterance.
transcribe_status parakeet_decode(ParakeetSession& session, const ParakeetModel& model,
                                  const transcribe_run_params* params, const float* enc, int32_t T, int32_t D,
                                  int32_t batch_index, const char* dump_name);

transcribe_status parakeet_build_results(ParakeetSession& session, const ParakeetModel& model,
                                         const transcribe_run_params* params);
// Keeps what granularity g (1 = the model's token kind) asks for of the session's results;
// returns the kind kept.
int32_t apply_granularity(ParakeetSession& session, int32_t g);

// -1 when the model has no prompts or the language is not in its dictionary.
int32_t prompt_id_for_language(const ParakeetHparams& hp, const char* language);
bool build_prompt_one_hot(std::vector<float>& out, int32_t width, int32_t frames, int32_t batch,
                          const std::vector<int32_t>& ids);

bool is_locale_tag_token(const Tokenizer& tokenizer, int32_t id);
std::string collapse_spaces(const std::string& text);

// Fills the position table and chunk mask the graph has, from the host buffers of the session.
void upload_position_inputs(ParakeetSession& session, const ParakeetModel& model,
                            const ParakeetEncoderGraph& g);

// Milliseconds of an encoder frame index, rounded half away from zero.
int64_t frame_to_ms(double frame_ms, int64_t frame);

}  // namespace transcribe::parakeet
