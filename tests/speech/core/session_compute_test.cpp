/*
 * Checks which CPU backend a session computes on and with how many threads. A SessionCpuBackend
 * swaps the model's CPU backends for one of its own, and new_session_scheduler builds a scheduler
 * on that backend. The last test runs real matrix products in two sessions on two threads and
 * compares them with results computed alone.
 */
#include "speech/core/session_compute.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model.h"

namespace transcribe {
namespace {

// hardware_concurrency may return 0 when the count is unknown; the inner max turns that into 1.
// With 4 cores the result is 4, with 32 it is 8.
int default_threads() {
  return std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

// Owns one backend and frees it on scope exit. A copy would free the same backend twice, so pass
// the raw handle, not the struct.
struct CpuBackend {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ~CpuBackend() { ggml_backend_free(backend); }
};

TEST(SessionComputeTest, TheSessionComputesOnACpuBackendOfItsOwnMadeOnce) {
  CpuBackend model_cpu;
  ASSERT_NE(model_cpu.backend, nullptr);
  SessionCpuBackend session_cpu;
  const std::vector<ggml_backend_t> first = session_cpu.scheduler_backends({model_cpu.backend}, 3);
  ASSERT_EQ(first.size(), 1u);
  // The model's backend only tells that a CPU is wanted; the one handed back belongs to the
  // session.
  EXPECT_NE(first[0], model_cpu.backend);
  EXPECT_EQ(first[0], session_cpu.backend());
  // The next scheduler of the session (the core frees them after every run) reuses it.
  EXPECT_EQ(session_cpu.scheduler_backends({model_cpu.backend}, 3), first);
}

TEST(SessionComputeTest, SeveralCpuDeviceBackendsShareTheSessionsOne) {
  CpuBackend first, second;
  SessionCpuBackend session_cpu;
  const auto backends = session_cpu.scheduler_backends({first.backend, second.backend}, 2);
  ASSERT_EQ(backends.size(), 1u);
  EXPECT_EQ(backends[0], session_cpu.backend());
}

TEST(SessionComputeTest, EachSessionHasItsOwnBackend) {
  CpuBackend model_cpu;
  SessionCpuBackend a, b;
  const auto for_a = a.scheduler_backends({model_cpu.backend}, 2);
  const auto for_b = b.scheduler_backends({model_cpu.backend}, 2);
  ASSERT_EQ(for_a.size(), 1u);
  ASSERT_EQ(for_b.size(), 1u);
  // Both sessions name the same model backend, so a backend cached per model would fail here.
  EXPECT_NE(for_a[0], for_b[0]);
}

TEST(SessionComputeTest, SchedulerTakesTheResolvedThreadCount) {
  CpuBackend model_cpu;
  struct Case {
    int32_t request;
    int expected;
  };
  // Automatic means the hardware count capped at 8; an explicit count is taken as given.
  for (const Case& c : {Case{0, default_threads()}, Case{3, 3}, Case{16, 16}}) {
    transcribe_session session;
    session.n_threads = c.request;
    ggml_backend_sched* sched = new_session_scheduler(&session, {model_cpu.backend}, 64);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(ggml_backend_sched_get_backend(sched, 0), session.cpu.backend());
    EXPECT_EQ(session.cpu.pool_threads(), c.expected) << c.request;
    // The scheduler goes first: it still refers to the backend of the session, which is destroyed
    // at the end of this iteration.
    ggml_backend_sched_free(sched);
  }
}

// Two sessions computing at once must not share a work buffer: each product below keeps a
// half-precision copy of its own input in the backend's work area.
TEST(SessionComputeTest, SessionsComputeAtOnceWithoutDisturbingEachOther) {
  CpuBackend model_cpu;
  constexpr int kN = 256;
  std::vector<float> weight(kN * kN);
  // A fixed pattern from -0.5 to just under 0.5, so runs are repeatable. For i = 1: 7919 % 97 =
  // 62, and 62 / 97 - 0.5 is about 0.14.
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>((i * 7919) % 97) / 97.0f - 0.5f;
  auto input_of = [](size_t seed) {
    std::vector<float> input(kN * 8);
    for (size_t i = 0; i < input.size(); ++i)
      input[i] = static_cast<float>((i * 104729 + seed) % 89) / 89.0f - 0.5f;
    return input;
  };

  auto compute = [&](transcribe_session& session, const std::vector<float>& input, int rounds) {
    // no_alloc is true: the context holds only tensor and graph records, and the scheduler
    // provides the data memory.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kN, kN);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kN, 8);
    ggml_set_input(w);
    ggml_set_input(x);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // Marked as output so that the allocator keeps its memory until it is read back below.
    ggml_set_output(y);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_sched* sched = new_session_scheduler(&session, {model_cpu.backend}, 64);
    std::vector<ggml_fp16_t> w16(weight.size());
    ggml_fp32_to_fp16_row(weight.data(), w16.data(), static_cast<int64_t>(w16.size()));
    std::vector<float> out(kN * 8), first;
    int differing = 0;
    for (int r = 0; r < rounds; ++r) {
      // The graph is allocated anew in each round, and the inputs are written after that because
      // the tensors have no memory before it.
      ggml_backend_sched_reset(sched);
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
      // lambda returns a vector.
      EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
      ggml_backend_tensor_set(w, w16.data(), 0, ggml_nbytes(w));
      ggml_backend_tensor_set(x, input.data(), 0, ggml_nbytes(x));
      EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
      ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
      if (r == 0) first = out;
      // Exact comparison: the same input must give the same bits in all rounds, so a single
      // disturbed round counts.
      differing += out != first ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return first;
  };

  const std::vector<float> input_a = input_of(1), input_b = input_of(2);
  transcribe_session alone;
  alone.n_threads = 2;
  const std::vector<float> expected_a = compute(alone, input_a, 1);
  const std::vector<float> expected_b = compute(alone, input_b, 1);
  // If both inputs gave the same product, results swapped between the sessions would go unnoticed.
  ASSERT_NE(expected_a, expected_b);
  transcribe_session a, b;
  a.n_threads = b.n_threads = 2;
  std::vector<float> from_a, from_b;
  // Many rounds make it likely that the two sessions really overlap in time.
  std::thread ta([&] { from_a = compute(a, input_a, 300); });
  std::thread tb([&] { from_b = compute(b, input_b, 300); });
  ta.join();
  tb.join();
  EXPECT_EQ(from_a, expected_a);
  EXPECT_EQ(from_b, expected_b);
}

}  // namespace
}  // namespace transcribe
