// Where one decoded token's time goes: the whisper-tiny-shaped (or base-shaped) model of
// whisper_bench transcribes 5 s once (encoder, cross rows, a window of steps), then the run's
// own reused step graph at position 64 is computed node by node through the scheduler's
// evaluation callback, and the time of every node is printed, summed by operation and the
// slowest nodes alone. A profiling tool, not a benchmark: computing node by node adds a start
// of the compute threads to every node, so run it at 1 thread for the kernels' own share.
//
//   whisper_step_nodes [shape 0|1] [threads] [repeats] [step|candidates|encoder]
// ("candidates" times the step of the fallback's five sampled attempts decoded side by side,
// "encoder" one 30 s window of the encoder graph.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/fused_step.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run_support.h"
#include "speech/models/whisper/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

using transcribe::whisper::WhisperModel;
using transcribe::whisper::WhisperSession;

struct NodeTime {
  std::string name;
  std::string op;
  double us = 0.0;
};

struct Timer {
  int64_t last = 0;
  std::vector<NodeTime> nodes;
};

// Asked for every node, so each is computed on its own; the time since the previous
// answer is that node's.
bool time_node(ggml_tensor* t, bool ask, void* user) {
  auto* timer = static_cast<Timer*>(user);
  if (ask) return true;
  const int64_t now = ggml_time_us();
  timer->nodes.push_back({ggml_get_name(t), ggml_op_desc(t), static_cast<double>(now - timer->last)});
  timer->last = ggml_time_us();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int shape = argc > 1 ? std::atoi(argv[1]) : 0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const std::string mode = argc > 4 ? argv[4] : "step";

  speech_test::TempDir dir;
  const whisper_test::TinyWhisper m = whisper_test::tiny_shaped(shape);
  const std::string path = dir.file("model.gguf");
  if (!whisper_test::write_gguf(m, path)) return 1;
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_OK) return 1;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;

  // One run leaves the cache's cross rows filled for a 1500-row window.
  const std::vector<float> audio = whisper_test::test_audio(5.0, 21);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK)
    return 1;

  auto& s = *static_cast<WhisperSession*>(session);
  const auto& wm = *static_cast<const WhisperModel*>(model);
  const int32_t T = s.kv_cache.T > 0 ? s.kv_cache.T : 1500;
  constexpr int32_t kPosition = 64;
  std::map<std::string, double> by_op;
  std::map<std::string, int> count_by_op;
  std::vector<NodeTime> total;
  double whole_us = 0.0;
  const bool encoder = mode == "encoder";
  const bool candidates = mode == "candidates";
  constexpr int32_t kCandidates = 5;
  std::vector<float> mel(static_cast<size_t>(wm.hparams.num_mel_bins) * 3000);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  for (int r = 0; r < repeats; ++r) {
    if (!transcribe::whisper::ensure_compute_ctx(s, 8u << 20) ||
        !transcribe::whisper::ensure_scheduler(s, wm))
      return 1;
    ggml_cgraph* graph = nullptr;
    std::function<void()> set_inputs;
    if (encoder) {
      const auto g = transcribe::whisper::build_encoder_graph(s.graph_ctx, wm.weights, wm.hparams, 3000,
                                                              s.enc_use_flash, true);
      graph = g.graph;
      if (graph == nullptr || !transcribe::whisper::schedule_graph(s, graph)) return 1;
      set_inputs = [&mel, g] { ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float)); };
    } else {
      const int32_t B = candidates ? kCandidates : 1;
      if (candidates &&
          !transcribe::whisper::candidate_cache_ensure(
              s.candidates, wm.selection.primary, wm.hparams.max_target_positions, wm.hparams.dec_d_model,
              wm.hparams.dec_n_heads, wm.hparams.dec_n_layers, B, transcribe::whisper::kv_type_for(s, wm)))
        return 1;
      const auto g =
          candidates
              ? transcribe::whisper::build_candidate_step_graph(s.graph_ctx, wm.weights, wm.hparams,
                                                                s.kv_cache, s.candidates, T, true)
              : transcribe::whisper::build_step_graph(
                    s.graph_ctx, wm.weights, wm.hparams, s.kv_cache, s.kv_cache.n_ctx, T, s.dec_use_flash,
                    true, transcribe::whisper::fused_step_available(wm.selection.primary, wm.weights));
      graph = g.graph;
      if (graph == nullptr || !transcribe::whisper::schedule_graph(s, graph)) return 1;
      set_inputs = [g, B, T, position = kPosition] {
        const std::vector<int32_t> tokens(static_cast<size_t>(B), 50257);
        const std::vector<int32_t> positions(static_cast<size_t>(B), position);
        const std::vector<int64_t> rows(static_cast<size_t>(B), position);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t j = 0; j <= position; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
        transcribe::whisper::set_step_inputs(g, tokens.data(), positions.data(), rows.data(), mask);
        if (g.cross_mask) {
          std::vector<float> cross;
          transcribe::whisper::fill_cross_mask(cross, g.cross_mask->ne[0], B, T);
          transcribe::whisper::upload_mask(g.cross_mask, cross);
        }
      };
    }
    // A computation may reuse the inputs' memory, so they are set before each.
    set_inputs();
    const int64_t start = ggml_time_us();
    ggml_backend_sched_graph_compute(s.sched, graph);  // whole, for the reference figure
    whole_us += static_cast<double>(ggml_time_us() - start);

    set_inputs();
    Timer timer;
    ggml_backend_sched_set_eval_callback(s.sched, time_node, &timer);
    timer.last = ggml_time_us();
    ggml_backend_sched_graph_compute(s.sched, graph);
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    if (total.empty()) total = timer.nodes;
    for (size_t i = 0; i < timer.nodes.size() && i < total.size(); ++i) {
      if (r > 0) total[i].us += timer.nodes[i].us;
      by_op[timer.nodes[i].op] += timer.nodes[i].us;
      if (r == 0) count_by_op[timer.nodes[i].op] += 1;
    }
  }
  double sum = 0.0;
  for (const auto& [op, us] : by_op) sum += us;
  if (encoder) {
    std::printf("encoder graph of 3000 frames, %d threads: ", threads);
  } else {
    std::printf("%s graph at position %d, %d threads: ", candidates ? "candidates' step" : "step", kPosition,
                threads);
  }
  std::printf("%zu computed nodes; whole graph %.1f us, node by node %.1f us\n", total.size(),
              whole_us / repeats, sum / repeats);
  std::vector<std::pair<double, std::string>> ops;
  for (const auto& [op, us] : by_op) ops.emplace_back(us / repeats, op);
  std::sort(ops.rbegin(), ops.rend());
  std::printf("%-18s %6s %10s %6s\n", "op", "nodes", "us", "share");
  for (const auto& [us, op] : ops)
    std::printf("%-18s %6d %10.1f %5.1f%%\n", op.c_str(), count_by_op[op], us, 100.0 * us * repeats / sum);
  std::sort(total.begin(), total.end(), [](const NodeTime& a, const NodeTime& b) { return a.us > b.us; });
  std::printf("\nslowest nodes\n");
  for (size_t i = 0; i < total.size() && i < 25; ++i)
    std::printf("%-28s %-14s %8.1f us\n", total[i].name.c_str(), total[i].op.c_str(), total[i].us / repeats);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
