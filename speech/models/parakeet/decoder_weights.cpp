/*
 * Turns the loaded weight tensors into the state that the CPU decoders run on. prepare_decoder
 * picks the head: CTC weights stay as host float vectors, while a transducer gets its embedding on
 * the host and its LSTM and joint weights as F32 tensors on two CPU backends. Source tensors pass
 * through read_tensor_to_f32, which also unpacks other storage types, and their sizes are checked
 * before they are uploaded. Each ready flag is set as the last step of its build, and the step
 * graphs refuse to start without both.
 */
#include "speech/models/parakeet/decoder_weights.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/models/parakeet/weights.h"

namespace transcribe::parakeet {
namespace {

// Compares the number of unpacked floats and not the stored bytes, so the source may have any
// storage type that converts to F32.
bool read_sized(const ggml_tensor* t, size_t expected, std::vector<float>& out) {
  return read_tensor_to_f32(t, out) && out.size() == expected;
}

// Creates a header without data, since both contexts here are opened with no_alloc; the memory
// comes when the whole context is allocated. A second dimension of 1 gives a vector, which has the
// same shape to ggml.
ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1) {
  return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                  : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// Copies the floats into an already allocated tensor and consumes the vector. The host size must
// equal the tensor's, which the size checks on reading ensure.
void upload(ggml_tensor* t, std::vector<float>& host) {
  ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
  // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity,
  // and the weights would stay in memory twice.
  std::vector<float>().swap(host);
}

// Needs pred_hidden and n_layers in `dec`. The weights are read to the host first, so a wrong size
// is reported as a load error before a backend has been created.
transcribe_status build_predictor_weights(const ParakeetWeights& w, ParakeetDecoder& dec) {
  const size_t p = static_cast<size_t>(dec.pred_hidden);
  const int layers = dec.n_layers;
  std::vector<std::vector<float>> wx(layers), wh(layers), bias(layers);
  for (int l = 0; l < layers; ++l) {
    // Each matrix maps P inputs to four gate blocks of P. With P = 640 that is 4 * 640 * 640 =
    // 1638400 floats, and the bias has 2560.
    if (!read_sized(w.lstm[l].wx, 4 * p * p, wx[l]) || !read_sized(w.lstm[l].wh, 4 * p * p, wh[l])) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", l);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!read_sized(w.lstm[l].bias, 4 * p, bias[l])) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", l);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  dec.pred_backend = ggml_backend_cpu_init();
  if (dec.pred_backend == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Room for three tensor headers per layer and one spare, so two layers reserve seven. The last
  // field, no_alloc, keeps the data out of this context.
  ggml_init_params params{ggml_tensor_overhead() * (3 * static_cast<size_t>(layers) + 1), nullptr, true};
  dec.pred_tensors.ctx.reset(ggml_init(params));
  bool ok = dec.pred_tensors.ctx != nullptr;
  for (int l = 0; ok && l < layers; ++l) {
    dec.lstm_wx.push_back(new_f32(dec.pred_tensors.ctx.get(), dec.pred_hidden, 4 * dec.pred_hidden));
    dec.lstm_wh.push_back(new_f32(dec.pred_tensors.ctx.get(), dec.pred_hidden, 4 * dec.pred_hidden));
    dec.lstm_bias.push_back(new_f32(dec.pred_tensors.ctx.get(), 4 * dec.pred_hidden));
  }
  // Places the tensors created so far in one buffer, so it has to follow the loop above and come
  // before the uploads.
  if (ok)
    dec.pred_tensors.buffer.reset(
        ggml_backend_alloc_ctx_tensors(dec.pred_tensors.ctx.get(), dec.pred_backend));
  ok = ok && dec.pred_tensors.buffer != nullptr;
  if (!ok) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  for (int l = 0; l < layers; ++l) {
    upload(dec.lstm_wx[l], wx[l]);
    upload(dec.lstm_wh[l], wh[l]);
    upload(dec.lstm_bias[l], bias[l]);
  }
  dec.pred_ready = true;
  return TRANSCRIBE_OK;
}

// Consumes the five host vectors; out_w comes as a tensor instead and is read just before its own
// upload. On failure joint_ready stays false.
bool build_joint_weights(ParakeetDecoder& dec, const ggml_tensor* out_w, std::vector<float>& enc_w,
                         std::vector<float>& enc_b, std::vector<float>& pred_w, std::vector<float>& pred_b,
                         std::vector<float>& out_b) {
  dec.joint_backend = ggml_backend_cpu_init();
  if (dec.joint_backend == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  ggml_init_params params{ggml_tensor_overhead() * 8, nullptr, true};
  dec.joint_tensors.ctx.reset(ggml_init(params));
  if (dec.joint_tensors.ctx == nullptr) return false;
  // With the input width first, enc_w and pred_w bring both sides to the shared joint width, and
  // out_w maps that to the output scores.
  dec.enc_w = new_f32(dec.joint_tensors.ctx.get(), dec.d_enc, dec.joint_hidden);
  dec.enc_b = new_f32(dec.joint_tensors.ctx.get(), dec.joint_hidden);
  dec.pred_w = new_f32(dec.joint_tensors.ctx.get(), dec.pred_hidden, dec.joint_hidden);
  dec.pred_b = new_f32(dec.joint_tensors.ctx.get(), dec.joint_hidden);
  dec.out_w = new_f32(dec.joint_tensors.ctx.get(), dec.joint_hidden, dec.joint_out);
  dec.out_b = new_f32(dec.joint_tensors.ctx.get(), dec.joint_out);
  dec.joint_tensors.buffer.reset(
      ggml_backend_alloc_ctx_tensors(dec.joint_tensors.ctx.get(), dec.joint_backend));
  if (dec.joint_tensors.buffer == nullptr) return false;
  std::vector<float> out_host;
  if (!read_sized(out_w, static_cast<size_t>(dec.joint_hidden) * dec.joint_out, out_host)) return false;
  upload(dec.out_w, out_host);
  upload(dec.enc_w, enc_w);
  upload(dec.enc_b, enc_b);
  upload(dec.pred_w, pred_w);
  upload(dec.pred_b, pred_b);
  upload(dec.out_b, out_b);
  dec.joint_ready = true;
  return true;
}

// Relies on d_enc, which prepare_decoder has set. The dimensions go into `dec` first because the
// build helpers take them from there.
transcribe_status prepare_transducer(const ParakeetHparams& hp, const ParakeetWeights& w,
                                     ParakeetDecoder& dec) {
  dec.pred_hidden = hp.pred_hidden;
  dec.pred_vocab = hp.pred_vocab;
  dec.n_layers = hp.pred_n_layers;
  // One row of pred_hidden floats per token; predictor_step finds a token's row at token *
  // pred_hidden.
  const size_t expected = static_cast<size_t>(hp.pred_vocab) * hp.pred_hidden;
  if (!read_tensor_to_f32(w.pred_embed, dec.embed) || dec.embed.size() != expected) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", dec.embed.size(),
               expected);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  transcribe_status st = build_predictor_weights(w, dec);
  if (st != TRANSCRIBE_OK) return st;

  dec.joint_hidden = hp.joint_hidden;
  // Token scores come first and the extra outputs after them. With a vocabulary of 1025 and five
  // durations the joint has 1030 outputs, and the duration scores start at index 1025.
  dec.joint_out = hp.pred_vocab + hp.joint_num_extra_outputs;
  dec.activation = hp.joint_activation;
  const size_t j = static_cast<size_t>(dec.joint_hidden);
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;
  if (!read_sized(w.joint_enc_w, static_cast<size_t>(dec.d_enc) * j, enc_w) ||
      !read_sized(w.joint_enc_b, j, enc_b) ||
      !read_sized(w.joint_pred_w, static_cast<size_t>(dec.pred_hidden) * j, pred_w) ||
      !read_sized(w.joint_pred_b, j, pred_b) ||
      !read_sized(w.joint_out_b, static_cast<size_t>(dec.joint_out), out_b))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (w.joint_out_w == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The element count alone would not tell a matrix from its transpose: with J = 640, both [640,
  // 1030] and [1030, 640] hold 659200 values.
  if (w.joint_out_w->ne[0] != dec.joint_hidden || w.joint_out_w->ne[1] != dec.joint_out) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
               static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
               dec.joint_hidden, dec.joint_out);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!build_joint_weights(dec, w.joint_out_w, enc_w, enc_b, pred_w, pred_b, out_b)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  dec.durations = hp.tdt_durations;
  dec.max_symbols = hp.max_symbols;
  // The vocabulary includes the blank as its last entry, so a pred_vocab of 1025 gives blank 1024.
  dec.blank = hp.pred_vocab - 1;
  return TRANSCRIBE_OK;
}

}  // namespace

// The backends are raw pointers and need an explicit free. The tensor stores are released by hand
// because, as members, they would otherwise be destroyed after this body, when their backends are
// already gone.
ParakeetDecoder::~ParakeetDecoder() {
  // Each graph's tensors before the backend they live on.
  joint_tensors.release();
  safe_backend_free(joint_backend);
  pred_tensors.release();
  safe_backend_free(pred_backend);
}

// On failure `out` is empty, because it is cleared first and resized only when the checks have
// passed.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out) {
  out.clear();
  if (tensor == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t bytes = ggml_nbytes(tensor);
  const int64_t n = ggml_nelements(tensor);
  if (bytes == 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor->name);
    return false;
  }
  if (n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", tensor->name,
               static_cast<long long>(n));
    return false;
  }
  if (tensor->type == GGML_TYPE_F32) {
    // ggml_nbytes follows the strides, so a view with gaps between its rows shows up here as a
    // different size.
    if (bytes != static_cast<size_t>(n) * sizeof(float)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", tensor->name,
                 bytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    out.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(tensor, out.data(), 0, bytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", tensor->name,
               ggml_type_name(tensor->type));
    return false;
  }
  // Fetches the packed bytes, then unpacks them as one run of n elements. In Q8_0, for example, a
  // block of 32 values takes 34 bytes, so 64 elements arrive as 68 bytes.
  std::vector<unsigned char> raw(bytes);
  ggml_backend_tensor_get(tensor, raw.data(), 0, bytes);
  out.resize(static_cast<size_t>(n));
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

transcribe_status prepare_decoder(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& dec) {
  dec.kind = hp.head_kind;
  dec.d_enc = hp.d_model;
  if (hp.head_kind != ParakeetHeadKind::ctc) return prepare_transducer(hp, w, dec);
  dec.n_classes = hp.ctc_vocab;
  dec.blank = hp.ctc_vocab - 1;
  const size_t n = static_cast<size_t>(dec.n_classes);
  // decode_ctc hands this vector to the matrix product as n rows of d_enc floats, so a shorter one
  // would be read past its end.
  const size_t expected = n * static_cast<size_t>(dec.d_enc);
  if (!read_tensor_to_f32(w.ctc_w, dec.ctc_w) || dec.ctc_w.size() != expected) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
               dec.ctc_w.size(), expected);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!read_tensor_to_f32(w.ctc_b, dec.ctc_b) || dec.ctc_b.size() != n) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
               dec.ctc_b.size(), dec.n_classes);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
