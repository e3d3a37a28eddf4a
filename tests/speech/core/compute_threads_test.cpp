#include "speech/core/compute_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace transcribe {
namespace {

// Idle cores now, not the load average: a machine whose earlier runs left a high average but
// nothing runnable gets every core; a step graph whose threads sleep between its steps gets
// at most 4.
TEST(ComputeThreadsTest, IdleCoresPerGraphSize) {
  struct Case {
    int cpus;
    int others;
    GraphSize size;
    bool sleeping;
    int cap;
    int expected;
  };
  const Case cases[] = {
      {8, 0, GraphSize::window, false, 8, 8},  {8, 0, GraphSize::step, false, 8, 8},
      {8, 0, GraphSize::window, true, 8, 8},   {8, 0, GraphSize::step, true, 8, 4},
      {8, 6, GraphSize::window, false, 8, 2},  {8, 6, GraphSize::step, true, 8, 2},
      {8, 12, GraphSize::window, false, 8, 1}, {8, 12, GraphSize::step, true, 8, 1},
      {16, 0, GraphSize::window, false, 8, 8}, {4, 0, GraphSize::window, false, 8, 4},
      {1, 0, GraphSize::step, false, 8, 1},    {8, 0, GraphSize::window, false, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(automatic_threads(CoreUse{c.cpus, c.others}, c.size, c.sleeping, c.cap), c.expected)
        << c.cpus << " cpus, " << c.others << " others, size " << static_cast<int>(c.size) << ", sleeping "
        << c.sleeping;
  }
}

// A step's count follows its weights per node: a tiny model's step computes on one thread,
// canary's (about 370 KiB a node) on 2 while the threads spin, a large language model's on
// several; sleeping threads cost more at each barrier, so fewer; never more than the run's.
TEST(ComputeThreadsTest, StepThreadsBySize) {
  constexpr double kKiB = 1024.0;
  struct Case {
    int nodes;
    double kib_per_node;
    bool sleeping;
    int cap;
    int expected;
  };
  const Case cases[] = {
      {180, 2.0, false, 8, 1},   {180, 2.0, true, 8, 1},     {480, 83.0, false, 8, 1},
      {210, 373.0, false, 8, 2}, {210, 373.0, true, 8, 1},   {450, 4096.0, false, 8, 7},
      {450, 4096.0, true, 8, 3}, {450, 4096.0, false, 2, 2}, {450, 4096.0, false, 0, 1},
      {0, 0.0, false, 8, 1},     {450, 1e6, false, 8, 8},
  };
  for (const Case& c : cases) {
    const StepWork work{c.nodes, c.nodes * c.kib_per_node * kKiB};
    EXPECT_EQ(step_threads(work, c.sleeping, c.cap), c.expected)
        << c.nodes << " nodes of " << c.kib_per_node << " KiB, sleeping " << c.sleeping << ", cap " << c.cap;
  }
}

TEST(ComputeThreadsTest, StateOfATaskStatLine) {
  struct Case {
    const char* text;
    char state;
  };
  for (const Case& c : {Case{"4242 (parlen) R 1 4242 4242 0 -1", 'R'}, Case{"17 (pool (2)) S 1 2", 'S'},
                        Case{"9 (a) b) R 1", 'R'}, Case{"9 (x) ", 0}, Case{"9 (x)", 0},
                        Case{"no parenthesis", 0}, Case{"", 0}}) {
    EXPECT_EQ(state_from_task_stat(c.text), c.state) << c.text;
  }
  EXPECT_EQ(state_from_task_stat(nullptr), 0);
}

TEST(ComputeThreadsTest, CoreUseOfThisMachine) {
  const CoreUse use = read_core_use();
  EXPECT_GE(use.cpus, 1);
  EXPECT_GE(use.others_running, 0);
  EXPECT_GE(use.own_running, 0);
}

// Threads of this program that spin (a voice detector's pool, compute threads still spinning
// from the step before) are runnable like any other program's; the reading
// counts them as the program's own and not as busy cores, so they do not lower the automatic
// count. Far more spinners than other programs keep runnable on any machine this runs on.
TEST(ComputeThreadsTest, OwnSpinningThreadsAreNotBusyCores) {
  constexpr int kSpinners = 96;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> spinners;
  for (int i = 0; i < kSpinners; ++i)
    spinners.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  while (started.load() < kSpinners) std::this_thread::yield();
  const CoreUse use = read_core_use();
  stop = true;
  for (auto& t : spinners) t.join();
  EXPECT_GE(use.own_running, kSpinners);
  EXPECT_LT(use.others_running, kSpinners);
}

// The CPU of a task's stat line (field 39) is found after the command whatever the command
// holds; a line cut short has none.
TEST(ComputeThreadsTest, ProcessorOfATaskStatLine) {
  const std::string tail =
      " 1 1 1 0 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 47614 3133440 382 18446744073709551615 94288280887296 "
      "94288280907177 140732446864672 0 0 0 0 0 0 0 0 0 17 ";
  struct Case {
    std::string text;
    int cpu;
  };
  for (const Case& c :
       {Case{"32235 (cat) R" + tail + "5 0 0 0 0 0", 5}, Case{"7 (a (b) c) S" + tail + "13 0", 13},
        Case{"7 (x) R" + tail + "0", 0}, Case{"7 (x) R" + tail, -1}, Case{"7 (x) R 1 1", -1},
        Case{"no parenthesis", -1}, Case{"", -1}}) {
    EXPECT_EQ(processor_from_task_stat(c.text.c_str()), c.cpu) << c.text;
  }
  EXPECT_EQ(processor_from_task_stat(nullptr), -1);
}

// A run under a cgroup CPU quota takes at most the quota's whole CPUs, even with more idle.
TEST(ComputeThreadsTest, QuotaCapsTheIdleCores) {
  EXPECT_EQ(idle_cores(CoreUse{8, 0, 0, 2}), 2);
  EXPECT_EQ(idle_cores(CoreUse{8, 7, 0, 2}), 1);
  EXPECT_EQ(idle_cores(CoreUse{8, 2, 0, 0}), 6);
  EXPECT_EQ(idle_cores(CoreUse{3, 0, 0, 16}), 3);
  EXPECT_EQ(automatic_threads(CoreUse{8, 0, 0, 3}, GraphSize::window, false, 8), 3);
}

// Sets an environment variable for the scope, restoring the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ComputeThreadsTest, SleepingWaitFromTheEnvironment) {
  struct Case {
    const char* policy;
    const char* spin;
    bool sleeping;
  };
  for (const Case& c :
       {Case{"passive", "0", true}, Case{"PASSIVE", nullptr, true}, Case{nullptr, "0", true},
        Case{nullptr, "1000", false}, Case{"active", nullptr, false}, Case{nullptr, nullptr, false}}) {
    const ScopedEnv policy("OMP_WAIT_POLICY", c.policy);
    const ScopedEnv spin("GOMP_SPINCOUNT", c.spin);
    EXPECT_EQ(compute_threads_sleep(), c.sleeping)
        << (c.policy ? c.policy : "(none)") << " / " << (c.spin ? c.spin : "(none)");
  }
}

}  // namespace
}  // namespace transcribe
