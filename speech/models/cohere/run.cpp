/*
 * Runs cohere transcription by describing the family to the shared encoder-decoder code, which
 * drives the actual steps. The single and the batched entry each pass a describe function that
 * fills a record with the encoder pass, the prompt and text callbacks and the failure messages.
 * Both build on describe_family, so a change there reaches both. The prompt is a fixed row of
 * control pieces around the requested language, turned into ids by the model's tokenizer.
 */
#include "speech/models/cohere/run.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_encode.h"
#include "speech/core/encdec_run.h"
#include "speech/core/log.h"
#include "speech/models/cohere/graphs.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/session.h"

namespace transcribe::cohere {
namespace {

void dump_encoder_inputs(const CohereEncoderGraph& g) {
  dump_tensor_if("enc.mel.in", g.mel, "encoder.mel");
  // The graph may carry no position tensor, in which case there is nothing to dump.
  if (g.pos_emb != nullptr) dump_tensor_if("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
}

void dump_encoder_taps(const CohereEncoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  dump_tensor_if("enc.block.0.out", g.block0_out, "encoder.block0.out");
  char name[64];
  // The names carry the real layer index, so a mid_index of 24 is dumped as enc.block.24.out.
  std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
  dump_tensor_if(name, g.mid_out, "encoder.block_mid.out");
  std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
  dump_tensor_if(name, g.last_out, "encoder.block_last.out");
  dump_tensor_if("enc.final", g.final_out, "encoder.final");
  dump_tensor_if("enc_dec_proj.out", g.output, "encoder.enc_dec_proj");
}

// The dumps follow the data from the embeddings through the blocks to the logits, so when two runs
// are compared, the first dump that differs shows where they part.
void dump_decoder(const encdec::DecoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor_if("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor_if("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
  dump_tensor_if("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
  dump_block_outputs("dec", "decoder", g.block_out);
  dump_tensor_if("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  dump_tensor_if("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor_if("dec.logits", g.logits, "decoder.logits");
}

void warn_truncated(size_t n) {
  log_printf(
      TRANSCRIBE_LOG_WARN,
      "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
      "end-of-stream; transcript may be incomplete.",
      static_cast<int>(n));
}

// One constant holds the graph builder and its dump hooks, so the single run, the batched run and
// encode_one_to_host all use the same encoder.
constexpr encdec::EncoderPass<CohereEncoderGraph, CohereWeights, CohereHParams> kEncoder{
    build_encoder_graph, dump_encoder_inputs, dump_encoder_taps};

// The encoder's messages in the single run and in the batched run.
constexpr encdec::EncoderTexts kEncoderTexts{
    "cohere",
    {"cohere run", TRANSCRIBE_ERR_OUT_OF_MEMORY,
     "cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.",
     "cohere run: ggml_backend_sched_new failed", "cohere run: encoder graph compute failed"},
    {"cohere encode_one_to_host", TRANSCRIBE_ERR_INVALID_ARGUMENT,
     "cohere encode_one_to_host: ggml_init failed \xE2\x80\x94 out of memory.", nullptr, nullptr}};

// The request's prompt; the single run names the unknown piece, the batched run refuses quietly.
transcribe_status request_prompt(const CohereModel& m, const transcribe_run_params* params, bool single,
                                 std::vector<int32_t>& prompt) {
  std::string unknown;
  prompt = prompt_ids(m, params, unknown);
  // The list of pieces is fixed and not empty, so an empty result can only mean that a piece was
  // unknown.
  if (!prompt.empty()) return TRANSCRIBE_OK;
  if (!single) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", unknown.c_str());
}

// Fills in what both runs share. The callbacks hold the model by reference and params as a plain
// pointer, so both must outlive f. The single flag selects the encoder messages and decides
// whether an unknown prompt piece is logged.
void describe_family(encdec::EncDecFamily& f, CohereSession& s, const CohereModel& m,
                     const transcribe_run_params* params, bool single) {
  encdec::fill_family(f, s, m, m.hparams.eos_id, kEncoder, kEncoderTexts, single);
  f.prompt = [&m, params, single](std::vector<int32_t>& prompt) {
    return request_prompt(m, params, single, prompt);
  };
  f.texts = [&m](const std::vector<int32_t>& ids, std::string& raw, std::string& text) {
    transcript_texts(m, ids, raw, text);
  };
}

// The single run: the shared parts with its own messages and the decoder's taps.
void describe_run(encdec::RunFamily& f, CohereSession& s, const CohereModel& m,
                  const transcribe_run_params* params) {
  // The shared part is filled first; the lines below then add the fields of the single run.
  describe_family(f, s, m, params, true);
  f.no_frontend = "cohere run: model has no MelFrontend (load skipped?)";
  f.kv_type_detail = " (only F16/F32)";
  f.start_texts = {"cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.",
                   "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.",
                   "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.",
                   "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory."};
  // A full cache is reported as the decode stops.
  f.policy = {warn_truncated, "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.", true};
  // Drops the second argument, which this family's message does not use.
  f.warn_truncated = [](size_t n_ids, int32_t) { warn_truncated(n_ids); };
  f.dump_decoder = dump_decoder;
}

// The batched run: the decoder's positions default to 1024.
void describe_batch(encdec::BatchFamily& f, CohereSession& s, const CohereModel& m,
                    const transcribe_run_params* params) {
  describe_family(f, s, m, params, false);
  // Placed after the shared setup so that a positive count already in f is kept: 448 stays 448,
  // while 0 becomes 1024.
  if (f.positions < 1) f.positions = 1024;
  f.cross_ctx_failure = "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.";
  // Gives the shared batch code the single run for taking one utterance by itself.
  f.run_one = run;
}

}  // namespace

// Lists the prompt in the order the decoder is fed it, ten pieces in all. Null params or a null
// language mean English. A language of "de" gives the tag <|de|>, which appears twice in a row.
// The first piece is U+2581, the mark SentencePiece vocabularies use for a word boundary.
std::vector<std::string> prompt_pieces(const transcribe_run_params* params) {
  const std::string lang = params != nullptr && params->language != nullptr ? params->language : "en";
  const std::string tag = "<|" + lang + "|>";
  return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
          "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

// Looks up each piece in turn and stops at the first one the vocabulary lacks. That piece goes
// into unknown and the ids found so far are dropped, so a caller gets the full prompt or nothing.
// A language code without a tag in the tokenizer ends up here. On success unknown is left
// untouched.
std::vector<int32_t> prompt_ids(const CohereModel& model, const transcribe_run_params* params,
                                std::string& unknown) {
  std::vector<int32_t> ids;
  for (const std::string& piece : prompt_pieces(params)) {
    const int32_t id = model.tokenizer.piece_to_id(piece);
    if (id < 0) {
      unknown = piece;
      return {};
    }
    ids.push_back(id);
  }
  return ids;
}

void transcript_texts(const CohereModel& model, const std::vector<int32_t>& ids, std::string& raw,
                      std::string& text) {
  raw = model.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  text = raw;
  // Removes at most one leading space, such as the one a first word's boundary mark decodes to; "
  // hello" becomes "hello", and raw keeps the space.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
}

// Encodes one utterance's features into the host vector out, with its frame count in out_T_enc. It
// shares the encoder pass with the two runs and passes false for the flag that marks a single run.
transcribe_status encode_one_to_host(CohereSession& session, const CohereModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us) {
  return encdec::encode_features(session, model, kEncoder, kEncoderTexts, false, features, n_mel_frames, out,
                                 out_T_enc, encode_us);
}

// The control flow sits in the shared slot, which calls describe_run to learn what is particular
// to this family.
transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  return encdec::run_slot(base, samples, n_samples, params, describe_run);
}

// Same arrangement as the single run, with describe_batch supplying the record for all n
// utterances; they share one params, and so one language.
transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  return encdec::batch_slot(base, samples, n_samples, n, params, describe_batch);
}

}  // namespace transcribe::cohere
