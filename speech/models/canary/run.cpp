/*
 * Runs canary on one utterance or on a batch by describing the family to the shared
 * encoder-decoder driver, which does the actual work. The run and run_batch slots each hand over a
 * describe function that fills a record with the encoder pass, the message texts and callbacks for
 * the prompt and the transcript. Both go through describe_family, where the flag `single`
 * separates the logged refusals of a single run from the quiet ones of a batch. The callbacks
 * refer to the model, which must therefore outlive the record.
 */
#include "speech/models/canary/run.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_encode.h"
#include "speech/core/encdec_run.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/models/canary/graphs.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/prompt.h"
#include "speech/models/canary/session.h"

namespace transcribe::canary {
namespace {

void dump_encoder(const CanaryEncoderGraph& g) {
  // Leaving early spares ordinary runs the name formatting and the tensor taps.
  if (!debug_dump_enabled()) return;
  dump_tensor_if("enc.mel.in", g.mel, "encoder.mel");
  dump_tensor_if("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  dump_tensor_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  dump_block_output("enc", "encoder", 0, g.block0_out);
  dump_block_output("enc", "encoder", g.mid_index, g.mid_out);
  dump_block_output("enc", "encoder", g.last_index, g.last_out);
  dump_tensor_if("enc.native", g.native_out, "encoder.native_out");
  dump_tensor_if("enc.final", g.output, "encoder.final");
}

void dump_decoder(const encdec::DecoderGraph& g) {
  if (!debug_dump_enabled()) return;
  char name[96];
  char stage[96];
  // The self-attention list sets the layer count, so the cross-attention and feed-forward lists
  // must be at least as long. Layer 3 is dumped as "dec.layer.3.self_attn.out" under the stage
  // "decoder.layer3.self_attn", followed by its other two outputs.
  for (size_t l = 0; l < g.self_attn_out.size(); ++l) {
    const int i = static_cast<int>(l);
    std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.self_attn", i);
    dump_tensor_if(name, g.self_attn_out[l], stage);
    std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.cross_attn", i);
    dump_tensor_if(name, g.cross_attn_out[l], stage);
    std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.ffn", i);
    dump_tensor_if(name, g.ffn_out[l], stage);
  }
}

void warn_truncated(size_t n_ids, int32_t n_ctx) {
  // The count is cast to int because the variadic %d would misread a size_t.
  log_printf(TRANSCRIBE_LOG_WARN,
             "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
             "/ decoder "
             "context (%d) before end-of-stream; the transcript may be incomplete.",
             static_cast<int>(n_ids), n_ctx);
}

// Ties the graph builder to its debug tap, so the shared encoder pass can call both without
// knowing canary's types. The description of a run and encode_one_to_host use this same constant
// and therefore build the same graph.
constexpr encdec::EncoderPass<CanaryEncoderGraph, CanaryWeights, CanaryHParams> kEncoder{
    build_encoder_graph, nullptr, dump_encoder};

// The encoder's messages in the single run and in the batched run.
constexpr encdec::EncoderTexts kEncoderTexts{
    "canary",
    {"canary run", TRANSCRIBE_ERR_OUT_OF_MEMORY,
     "canary run: compute context allocation failed \xE2\x80\x94 out of memory.",
     "canary run: ggml_backend_sched_new failed", "canary run: encoder compute failed"},
    {"canary encode_one_to_host", TRANSCRIBE_ERR_OUT_OF_MEMORY,
     "canary encode_one_to_host: compute context allocation failed \xE2\x80\x94 out of memory.",
     "canary run: ggml_backend_sched_new failed", nullptr}};

// The request's prompt; the single run names each refusal, the batched run refuses quietly.
transcribe_status request_prompt(const CanaryModel& m, const CanaryRequest& req, bool single,
                                 std::vector<int32_t>& prompt) {
  const CanaryHParams& hp = m.hparams;
  // A language of the request as its token id; the single run names one without.
  const auto language = [&](const char* role, const std::string& code, int32_t& id) -> transcribe_status {
    // The id is stored before the test, so a refused language leaves -1 in the caller's variable.
    id = language_token_id(hp, code.c_str());
    if (id >= 0) return TRANSCRIBE_OK;
    if (!single) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return log_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                    "canary run: %s language '%s' has no token id (model supports %zu langs)", role,
                    code.c_str(), hp.lang_codes.size());
  };
  int32_t src = -1;
  int32_t tgt = -1;
  // The order decides which refusal the caller sees: source, then target, then the pair, then the
  // prompt itself. A language missing from the table is thus reported as unsupported rather than
  // as an invalid argument from the failed prompt.
  TRANSCRIBE_TRY(language("source", req.source, src));
  TRANSCRIBE_TRY(language("target", req.target, tgt));
  // Plain transcription skips the pair list, since canary_request makes its target equal to its
  // source. A translation is held to the list even when both languages match: "en" to "en" passes
  // only if the list is empty or contains "en>en".
  if (req.task == "translate" && !translation_pair_allowed(hp, req.source.c_str(), req.target.c_str())) {
    if (!single) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return log_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                    "canary run: translation pair '%s>%s' is not advertised", req.source.c_str(),
                    req.target.c_str());
  }
  // Both language ids are known to be valid here, so an empty result points to the model: a format
  // without a builder, a negative special-token id or a piece its tokenizer lacks.
  prompt = build_prompt(m, src, tgt, req);
  if (prompt.empty() && !single) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (prompt.empty())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                    hp.prompt_format.c_str());
  return TRANSCRIBE_OK;
}

void describe_family(encdec::EncDecFamily& f, CanarySession& s, const CanaryModel& m,
                     const transcribe_run_params* params, bool single) {
  encdec::fill_family(f, s, m, m.stop_token_id, kEncoder, kEncoderTexts, single);
  f.cache_failure_sizes = true;
  // The request is copied out of the params now, with the defaults applied for null, so the
  // callbacks below do not touch the caller's struct later.
  const CanaryRequest req = canary_request(params);
  // The request is captured by value and the model by reference, because the callback outlives
  // this function's locals.
  f.prompt = [&m, req, single](std::vector<int32_t>& prompt) {
    return request_prompt(m, req, single, prompt);
  };
  // Produces two readings of the same ids: `text` is filtered and trimmed by transcript_text,
  // while `raw` decodes everything, control tokens included.
  f.texts = [&m, keep = req.keep_special](const std::vector<int32_t>& ids, std::string& raw,
                                          std::string& text) {
    text = transcript_text(m, ids, keep);
    raw = m.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  };
}

// The single run: the shared parts with its own messages and the decoder's taps.
void describe_run(encdec::RunFamily& f, CanarySession& s, const CanaryModel& m,
                  const transcribe_run_params* params) {
  // Passing true makes request_prompt log the reason for each refusal. The fields set below exist
  // for the single run only: its allocation messages, the truncation warning and the decoder taps.
  describe_family(f, s, m, params, true);
  f.no_frontend = "canary run: model has no MelFrontend";
  f.start_texts = {"canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.",
                   "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.",
                   "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.",
                   "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory."};
  f.policy = {nullptr, "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.",
              false};
  f.warn_truncated = warn_truncated;
  f.dump_decoder = dump_decoder;
}

// The batched run: the request's language pair is checked once for every utterance.
void describe_batch(encdec::BatchFamily& f, CanarySession& s, const CanaryModel& m,
                    const transcribe_run_params* params) {
  describe_family(f, s, m, params, false);
  f.cross_ctx_failure =
      "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.";
  // An utterance handed to run_one goes through the complete single run, with describe_run's
  // messages and logged refusals instead of the batch's quiet ones.
  f.run_one = run;
}

}  // namespace

std::string transcript_text(const CanaryModel& model, const std::vector<int32_t>& ids, bool keep_special) {
  std::vector<int32_t> text_ids;
  text_ids.reserve(ids.size());
  // Control ids are dropped before decoding, not cut from the decoded string, so ordinary text
  // that merely looks like a control token survives.
  for (int32_t id : ids)
    if (keep_special || !model.tokenizer.is_control(id)) text_ids.push_back(id);
  std::string text = model.tokenizer.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
  // Just one space goes: " hello" becomes "hello", while two leading spaces leave one behind.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

transcribe_status encode_one_to_host(CanarySession& session, const CanaryModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us) {
  return encdec::encode_features(session, model, kEncoder, kEncoderTexts, false, features, n_mel_frames, out,
                                 out_T_enc, encode_us);
}

transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  // The slot has the generic signature of the operation table; run_slot calls describe_run with
  // the concrete session and model types.
  return encdec::run_slot(base, samples, n_samples, params, describe_run);
}

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  return encdec::batch_slot(base, samples, n_samples, n, params, describe_batch);
}

}  // namespace transcribe::canary
