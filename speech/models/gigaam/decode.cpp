// Host-side greedy decoders of the GigaAM heads.
#include <cblas.h>
#include <algorithm>
#include <cmath>
#include <string>

#include "ggml.h"
#include "speech/core/ctc_greedy.h"
#include "speech/core/debug_dump.h"
#include "speech/core/emission_results.h"
#include "speech/core/log.h"
#include "speech/models/gigaam/session.h"

namespace transcribe::gigaam {
namespace {

// Largest number of encoder frames scored by one joint call. It also sizes the hidden and logits
// buffers, so joint must not be called with a larger n.
constexpr int kJointBlock = 32;

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

// y[rows] = bias + W[rows x cols] x
void matvec(const std::vector<float>& w, const std::vector<float>& bias, const float* x, int rows, int cols,
            float* y) {
  // The bias goes into y first, and the product is then added to it because the last scale factor
  // of sgemv is 1. The bias must hold at least `rows` values.
  std::copy(bias.begin(), bias.begin() + rows, y);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, w.data(), cols, x, 1, 1.0f, y, 1);
}

// The expected length is 64-bit, so callers can widen a product of dimensions before multiplying
// and compare it without int overflow.
bool sized(const std::vector<float>& v, int64_t n) {
  return static_cast<int64_t>(v.size()) == n;
}

}  // namespace

// Advances one LSTM layer by one step, changing h and c in place. The 4 * H gate rows are stacked
// as input, forget, cell, output: with H = 2, gates[0..1] are input, [2..3] forget, [4..5] cell
// and [6..7] output. The caller checks the matrix sizes beforehand, and `gates` is scratch that
// keeps its storage between calls.
void gigaam_lstm_step(const float* input, std::vector<float>& h, std::vector<float>& c,
                      const GigaamLstmLayer& layer, int H, std::vector<float>& gates) {
  // Starting from the bias wipes the previous step's values; both products below add to what is
  // already there.
  gates.assign(layer.bias.begin(), layer.bias.end());
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * H, H, 1.0f, layer.wx.data(), H, input, 1, 1.0f, gates.data(),
              1);
  // Reads the previous h, so it has to finish before the loop below starts overwriting h.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * H, H, 1.0f, layer.wh.data(), H, h.data(), 1, 1.0f,
              gates.data(), 1);
  for (int i = 0; i < H; ++i) {
    const float in = sigmoid(gates[static_cast<size_t>(i)]);
    const float forget = sigmoid(gates[static_cast<size_t>(H + i)]);
    const float cell = std::tanh(gates[static_cast<size_t>(2 * H + i)]);
    const float out = sigmoid(gates[static_cast<size_t>(3 * H + i)]);
    // The cell is updated first because the new h is computed from the new c, not the old one.
    c[static_cast<size_t>(i)] = forget * c[static_cast<size_t>(i)] + in * cell;
    h[static_cast<size_t>(i)] = out * std::tanh(c[static_cast<size_t>(i)]);
  }
}

// Projects each encoder row to class scores, turns them into log probabilities and collapses the
// frame-wise best path into ids with their frames. `rows` holds t_enc rows of d_model floats. The
// output is emptied first, so a rejected call leaves no old tokens behind.
transcribe_status gigaam_ctc_decode(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                                    int t_enc, GigaamEmissions& out) {
  out = {};
  const int d = hp.d_model;
  const int classes = hp.head_n_classes;
  if (rows == nullptr || t_enc < 1 || d < 1 || classes < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!sized(head.ctc_w, static_cast<int64_t>(d) * classes) || !sized(head.ctc_b, classes)) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
        head.ctc_w.size(), d * classes, head.ctc_b.size(), classes);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Holds raw scores until the first dump and is then normalised in place, which is why the dump
  // of the raw values has to precede the loop.
  std::vector<float> log_probs(static_cast<size_t>(t_enc) * classes);
  for (int t = 0; t < t_enc; ++t)
    matvec(head.ctc_w, head.ctc_b, rows + static_cast<size_t>(t) * d, classes, d,
           log_probs.data() + static_cast<size_t>(t) * classes);
  const int64_t shape[2] = {t_enc, classes};
  dump_host_f32("ctc.logits.raw", log_probs.data(), static_cast<int64_t>(log_probs.size()), shape, 2,
                "ctc.logits.raw");
  for (int t = 0; t < t_enc; ++t) {
    float* row = log_probs.data() + static_cast<size_t>(t) * classes;
    // Log-softmax with the maximum taken out, so that no exponent is above zero and exp cannot
    // overflow. For a row {0, 0}, m is 0, s is 2 and norm is about 0.693, which leaves -0.693 for
    // both classes.
    const float m = *std::max_element(row, row + classes);
    double s = 0.0;
    for (int k = 0; k < classes; ++k) s += std::exp(static_cast<double>(row[k] - m));
    const float norm = m + static_cast<float>(std::log(s));
    for (int k = 0; k < classes; ++k) row[k] -= norm;
  }
  dump_host_f32("ctc.log_probs", log_probs.data(), static_cast<int64_t>(log_probs.size()), shape, 2,
                "ctc.log_probs");
  // The last class is the blank, hence classes - 1.
  for (const CtcEmission& e : ctc_greedy_collapse(log_probs.data(), t_enc, classes, classes - 1)) {
    out.ids.push_back(e.id);
    out.frames.push_back(e.frame);
  }
  return TRANSCRIBE_OK;
}

// Greedy transducer search. The predictor state changes only when a token is emitted, so runs of
// blank frames are scored in blocks with one predictor output, and the search goes symbol by
// symbol only on a frame that emits. max_symbols caps the tokens of one frame, and a value below 1
// lifts the cap. Frames in the output never decrease, and several tokens may share one.
transcribe_status gigaam_rnnt_decode(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                                     int t_enc, int max_symbols, GigaamEmissions& out) {
  out = {};
  const int d = hp.d_model;
  const int H = hp.pred_hidden;
  const int J = hp.joint_hidden;
  const int classes = hp.joint_n_classes;
  if (rows == nullptr || t_enc < 1 || d < 1 || H < 1 || J < 1 || classes < 1 || head.lstm.empty())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const GigaamLstmLayer& lstm = head.lstm[0];
  // All matrices are measured before any BLAS call, since BLAS sees bare pointers. The embedding
  // needs pred_vocab rows; gigaam_read_hparams makes that equal to the joint's class count, so any
  // emitted id has a row.
  if (!sized(head.embed, static_cast<int64_t>(hp.pred_vocab) * H) || !sized(lstm.wx, 4LL * H * H) ||
      !sized(lstm.wh, 4LL * H * H) || !sized(lstm.bias, 4LL * H) ||
      !sized(head.joint_enc_w, int64_t{J} * d) || !sized(head.joint_enc_b, J) ||
      !sized(head.joint_pred_w, int64_t{J} * H) || !sized(head.joint_pred_b, J) ||
      !sized(head.joint_out_w, int64_t{classes} * J) || !sized(head.joint_out_b, classes)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head shape mismatch");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int blank = classes - 1;
  // Encoder projection of every frame at once: E = rows * joint_enc_w^T + bias.
  std::vector<float> E(static_cast<size_t>(t_enc) * J);
  // Every row starts as the bias, and the product below is added on top.
  for (int t = 0; t < t_enc; ++t)
    std::copy(head.joint_enc_b.begin(), head.joint_enc_b.end(), E.begin() + static_cast<long>(t) * J);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t_enc, J, d, 1.0f, rows, d, head.joint_enc_w.data(), d,
              1.0f, E.data(), J);

  std::vector<float> h(static_cast<size_t>(H), 0.0f), c(static_cast<size_t>(H), 0.0f);
  // The saved pair is the state before the token in `last` has been fed in; h and c are the state
  // after it. Each predictor step therefore starts from the saved pair.
  std::vector<float> h_saved = h, c_saved = c;
  std::vector<float> zero(static_cast<size_t>(H), 0.0f);
  std::vector<float> gates, P(static_cast<size_t>(J)), hidden(static_cast<size_t>(kJointBlock) * J),
      logits(static_cast<size_t>(kJointBlock) * classes);
  // A negative id means nothing has been emitted yet, in which case the predictor is fed a zero
  // vector in place of an embedding row.
  int32_t last = -1;
  auto input_row = [&]() {
    return last < 0 ? zero.data() : head.embed.data() + static_cast<size_t>(last) * H;
  };
  // Adds the predictor projection P to n encoder rows, applies ReLU and the output layer, and
  // leaves n rows of class scores in logits. P must be current for h before the call.
  auto joint = [&](const float* e_rows, int n) {
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < J; ++k)
        hidden[static_cast<size_t>(j) * J + k] =
            std::max(0.0f, e_rows[static_cast<size_t>(j) * J + k] + P[static_cast<size_t>(k)]);
    for (int j = 0; j < n; ++j)
      std::copy(head.joint_out_b.begin(), head.joint_out_b.end(),
                logits.begin() + static_cast<long>(j) * classes);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, classes, J, 1.0f, hidden.data(), J,
                head.joint_out_w.data(), J, 1.0f, logits.data(), classes);
  };
  // Updating `last` here is what makes the next predictor step read the embedding of the new
  // token.
  auto emit = [&](int32_t id, int frame) {
    out.ids.push_back(id);
    out.frames.push_back(frame);
    last = id;
  };
  bool stale = true;
  int t = 0;
  while (t < t_enc) {
    if (stale) {
      h = h_saved;
      c = c_saved;
      gigaam_lstm_step(input_row(), h, c, lstm, H, gates);
      stale = false;
    }
    matvec(head.joint_pred_w, head.joint_pred_b, h.data(), J, H, P.data());
    // A blank leaves the predictor untouched, so one P is valid up to the first non-blank frame.
    // Scores after that frame are dropped and computed again with the new state. With t_enc = 70
    // and t = 64, the final block has 6 frames.
    const int L = std::min(t_enc - t, kJointBlock);
    joint(E.data() + static_cast<size_t>(t) * J, L);
    int first = -1;
    int32_t k_first = blank;
    for (int j = 0; j < L && first < 0; ++j) {
      const int32_t k = ctc_frame_argmax(logits.data() + static_cast<size_t>(j) * classes, classes);
      if (k != blank) {
        first = j;
        k_first = k;
      }
    }
    // The whole block is blank: jump past it and keep h, which is still the right state for the
    // next block.
    if (first < 0) {
      t += L;
      continue;
    }
    t += first;
    emit(k_first, t);
    // The emitted token came from h, so h becomes the starting point from which that token is fed
    // in.
    h_saved = h;
    c_saved = c;
    int emitted = 1;
    bool ended_by_blank = false;
    // The first token of the frame is already counted, so with max_symbols = 1 this loop does not
    // run.
    while (max_symbols < 1 || emitted < max_symbols) {
      h = h_saved;
      c = c_saved;
      gigaam_lstm_step(input_row(), h, c, lstm, H, gates);
      matvec(head.joint_pred_w, head.joint_pred_b, h.data(), J, H, P.data());
      joint(E.data() + static_cast<size_t>(t) * J, 1);
      const int32_t k = ctc_frame_argmax(logits.data(), classes);
      if (k == blank) {
        ended_by_blank = true;
        break;
      }
      emit(k, t);
      h_saved = h;
      c_saved = c;
      ++emitted;
    }
    // After a blank, h already includes the last token and can be reused. When the cap ended the
    // loop, the last token has not been fed in yet, so the next frame must step the predictor
    // first.
    stale = !ended_by_blank;
    t += 1;
  }
  return TRANSCRIBE_OK;
}

// Runs the decoder that matches the model's head and stores its tokens in the session. A negative
// index gives the dump its plain name, and other values add the batch position, as in
// "dec.enc_out.b2". The clock starts after the dump, so decode_us covers decoding and result
// building only, and it is left unchanged when decoding fails.
transcribe_status gigaam_decode_utterance(GigaamSession& session, const GigaamModel& model, const float* rows,
                                          int t_enc, int d_model, int index) {
  if (debug_dump_enabled()) {
    const std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
    const int64_t shape[2] = {t_enc, d_model};
    dump_host_f32(name.c_str(), rows, static_cast<int64_t>(t_enc) * d_model, shape, 2, "dec.enc_out");
  }
  const int64_t t0 = ggml_time_us();
  GigaamEmissions e;
  const transcribe_status st =
      model.hparams.head_is_ctc
          ? gigaam_ctc_decode(model.head, model.hparams, rows, t_enc, e)
          : gigaam_rnnt_decode(model.head, model.hparams, rows, t_enc, kMaxSymbolsPerFrame, e);
  if (st != TRANSCRIBE_OK) return st;
  set_frame_token_results(session, model.tokenizer, e, kFrameMs);
  session.decode_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
