// Programs linking the speech library start their OpenMP threads sleeping while they wait,
// unless the user chose a wait of their own.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct WaitCase {
  const char* name;
  const char* environment;  // for env -i
  const char* expected;
};

std::string run_probe(const char* environment) {
  const std::string command =
      std::string("env -i PATH=/usr/bin:/bin ") + environment + " " + COMPUTE_WAIT_POLICY_PROBE;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

class ComputeWaitPolicyTest : public testing::TestWithParam<WaitCase> {};

TEST_P(ComputeWaitPolicyTest, StartsWithTheExpectedWait) {
  EXPECT_EQ(run_probe(GetParam().environment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, ComputeWaitPolicyTest,
                         testing::Values(WaitCase{"no_choice", "", "passive 0\n"},
                                         WaitCase{"user_policy", "OMP_WAIT_POLICY=active", "active -\n"},
                                         WaitCase{"user_spin_count", "GOMP_SPINCOUNT=1000", "- 1000\n"}),
                         [](const testing::TestParamInfo<WaitCase>& wait) {
                           return std::string(wait.param.name);
                         });

}  // namespace
