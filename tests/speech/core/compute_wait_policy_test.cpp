// Programs linking the speech library choose how their OpenMP threads wait as they start:
// a spin while the machine has idle cores, sleeping at once when it is busy, and the
// user's own choice whenever there is one. They start without OpenBLAS's worker pool (the
// library runs BLAS on the calling thread), whose workers spin as it loads and made a run
// started then count them as busy cores, unless the user asks for a BLAS thread count.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "speech/core/startup/compute_wait_choice.h"

namespace {

using transcribe::startup::busy_cores_from_loadavg;
using transcribe::startup::choose_compute_wait;
using transcribe::startup::ComputeWait;
using transcribe::startup::kSleepingWait;
using transcribe::startup::kSpinningWait;

std::string run_probe(const std::string& prefix, const char* environment, const char* argument = "") {
  const std::string command =
      prefix + "env -i PATH=/usr/bin:/bin " + environment + " " + COMPUTE_WAIT_POLICY_PROBE + " " + argument;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

struct WaitCase {
  const char* name;
  const char* environment;  // for env -i
  const char* expected;
};

class ComputeWaitPolicyTest : public testing::TestWithParam<WaitCase> {};

TEST_P(ComputeWaitPolicyTest, KeepsTheUsersChoice) {
  EXPECT_EQ(run_probe("", GetParam().environment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ComputeWaitPolicyTest,
    testing::Values(WaitCase{"user_policy", "OMP_WAIT_POLICY=active", "active - 1 1\n"},
                    WaitCase{"user_spin_count", "GOMP_SPINCOUNT=5", "- 5 1 1\n"},
                    WaitCase{"user_policy_and_blas_count", "OMP_WAIT_POLICY=active OPENBLAS_NUM_THREADS=2",
                             "active - 2 2\n"}),
    [](const testing::TestParamInfo<WaitCase>& wait) { return std::string(wait.param.name); });

// On one core there is nothing to spin for, whatever the load.
TEST(ComputeWaitPolicy, OneCoreSleepsAtOnce) {
  EXPECT_EQ(run_probe("taskset -c 0 ", ""), "passive 0 1 1\n");
}

// Without a choice of the user's the program runs with one of the two waits, never libgomp's
// default spin (which machine state decides is not under the test's control), and one
// thread: no BLAS workers, whatever the wait.
TEST(ComputeWaitPolicy, ProgramsStartWithAChosenWaitAndNoBlasWorkers) {
  const std::string out = run_probe("", "");
  EXPECT_TRUE(out == "passive 0 1 1\n" || out == "- 100000 1 1\n") << out;
  const std::string with_blas_count = run_probe("", "OPENBLAS_NUM_THREADS=1");
  EXPECT_TRUE(with_blas_count == "passive 0 1 1\n" || with_blas_count == "- 100000 1 1\n") << with_blas_count;
}

// The program executes itself again when it starts without the user's choices; the kernel
// names a process after the file it executes, so it must run its own file, not /proc/self/exe
// (whose process is named "exe", which `pgrep parlen` does not find).
TEST(ComputeWaitPolicy, AProgramThatExecutesItselfAgainKeepsItsName) {
  const std::string path = COMPUTE_WAIT_POLICY_PROBE;
  const std::string name = path.substr(path.rfind('/') + 1, 15) + "\n";  // the kernel keeps 15 characters
  EXPECT_EQ(run_probe("", "", "name"), name) << "executed itself again";
  EXPECT_EQ(run_probe("", "OMP_WAIT_POLICY=active OPENBLAS_NUM_THREADS=1", "name"), name) << "ran once";
}

struct MachineCase {
  const char* loadavg;
  int cpus;
  bool spins;
};

// The tasks runnable as the program starts decide, not the one-minute average: the average
// mostly counts the program's own previous runs, and a desktop app lives for days with the
// wait it started with.
TEST(ComputeWaitChoice, SpinsOnlyWhileHalfTheCoresAreIdleNow) {
  const MachineCase cases[] = {
      {"0.20 0.15 0.10 1/300 100", 8, true},     // idle desktop
      {"7.90 6.00 3.00 1/300 100", 8, true},     // right after the program's own runs
      {"4.00 2.00 1.00 5/300 100", 8, false},    // half busy now
      {"0.10 0.10 0.10 5/300 100", 8, false},    // a build just started: 4 others runnable now
      {"0.10 0.10 0.10 4/300 100", 8, true},     // 3 others runnable, under half
      {"41.50 30.00 20.00 44/900 7", 8, false},  // several times oversubscribed
      {"0.00 0.00 0.00 1/90 5", 1, false},       // one core
      {"0.00 0.00 0.00 1/90 5", 2, true},        // two idle cores
      {"1.00 0.00 0.00 2/90 5", 2, false},       // one of two busy
  };
  for (const MachineCase& c : cases) {
    double busy = -1.0;
    ASSERT_TRUE(busy_cores_from_loadavg(c.loadavg, busy)) << c.loadavg;
    const ComputeWait wait = choose_compute_wait(busy, c.cpus);
    const ComputeWait expected = c.spins ? kSpinningWait : kSleepingWait;
    EXPECT_EQ(wait.policy, expected.policy) << c.loadavg << " on " << c.cpus;
    EXPECT_STREQ(wait.spin_count, expected.spin_count) << c.loadavg << " on " << c.cpus;
  }
}

TEST(ComputeWaitChoice, MalformedLoadTextIsRefused) {
  for (const char* text : {"", "abc", "0.5 0.4", "0.5 0.4 0.3", "0.5 0.4 0.3 x/10 4", "0.5 0.4 0.3 2 4",
                           "-1.0 0.4 0.3 2/10 4", "0.5\t0.4 0.3 2/10 4"}) {
    double busy = 0.0;
    EXPECT_FALSE(busy_cores_from_loadavg(text, busy)) << '"' << text << '"';
  }
}

TEST(ComputeWaitChoice, CountsTheRunnableTasksBesidesTheReader) {
  double busy = -1.0;
  ASSERT_TRUE(busy_cores_from_loadavg("2.75 1.00 0.50 4/10 4\n", busy));
  EXPECT_DOUBLE_EQ(busy, 3.0);
  ASSERT_TRUE(busy_cores_from_loadavg("2.75 1.00 0.50 0/10 4\n", busy));
  EXPECT_DOUBLE_EQ(busy, 0.0);
}

}  // namespace
