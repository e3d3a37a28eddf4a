#include "speech/core/compute_threads.h"

#include "tests/support/comma_decimal_locale.h"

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

TEST(ComputeThreadsTest, RunnableCountOfLoadavg) {
  struct Case {
    const char* text;
    bool ok;
    int runnable;
  };
  for (const Case& c : {Case{"0.53 0.41 0.30 3/712 4242\n", true, 3}, Case{"12.00 8.1 7 15/900 1", true, 15},
                        Case{"40.5 40.5 40.5 1/80 9", true, 1}, Case{"", false, 0}, Case{"0.5 0.4", false, 0},
                        Case{"0.5 0.4 0.3 x/1 2", false, 0}, Case{"0.5 0.4 0.3 7 2", false, 0}}) {
    int runnable = 0;
    EXPECT_EQ(runnable_from_loadavg(c.text, runnable), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(runnable, c.runnable) << c.text;
    }
  }
  int untouched = 5;
  EXPECT_FALSE(runnable_from_loadavg(nullptr, untouched));
  EXPECT_EQ(untouched, 5);
}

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
// from the step before) are runnable in /proc/loadavg like any other program's; the reading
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

// /proc/loadavg writes a decimal point whatever the locale; under a comma-decimal LC_NUMERIC
// (as a German desktop sets it) the reading still finds the runnable count.
TEST(ComputeThreadsTest, LoadavgReadUnderACommaDecimalLocale) {
  int runnable = 0;
  bool read = false;
  {
    parlen_test::CommaDecimalNumbers comma_decimal;
    if (!comma_decimal.ok()) GTEST_SKIP() << "no de_DE locale source (Debian package locales)";
    read = runnable_from_loadavg("0.53 0.41 0.30 3/712 4242\n", runnable);
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(runnable, 3);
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
