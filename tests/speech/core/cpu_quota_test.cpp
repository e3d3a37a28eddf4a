#include "speech/core/cpu_quota.h"

#include <gtest/gtest.h>

namespace transcribe {
namespace {

TEST(CpuQuotaTest, WholeCpusOfAQuota) {
  EXPECT_EQ(cpus_of_quota(200000, 100000), 2);
  EXPECT_EQ(cpus_of_quota(250000, 100000), 2);
  EXPECT_EQ(cpus_of_quota(50000, 100000), 1);
  EXPECT_EQ(cpus_of_quota(-1, 100000), 0);
  EXPECT_EQ(cpus_of_quota(100000, 0), 0);
  EXPECT_EQ(cpus_of_cpu_max("300000 100000\n"), 3);
  EXPECT_EQ(cpus_of_cpu_max("max 100000\n"), 0);
  EXPECT_EQ(cpus_of_cpu_max(""), 0);
  EXPECT_EQ(cpus_of_cpu_max("12"), 0);
}

// The cgroup of each hierarchy is found under the mount that holds it: v2's "0::" line, a v1
// controller among a line's list, and a container's mount of a cgroup below the top.
TEST(CpuQuotaTest, CgroupFileOfThisProcess) {
  const char* cgroups = "4:memory:/a\n3:cpu,cpuacct:/user.slice/app\n0::/user.slice/app.scope\n";
  const char* mountinfo =
      "30 25 0:26 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw\n"
      "31 25 0:27 / /sys/fs/cgroup/memory rw shared:10 - cgroup cgroup rw,memory\n"
      "32 25 0:28 /user.slice /sys/fs/cgroup/cpu,cpuacct rw shared:11 - cgroup cgroup rw,cpu,cpuacct\n";
  EXPECT_EQ(cgroup_file_path(cgroups, mountinfo, "", "cpu.max"),
            "/sys/fs/cgroup/unified/user.slice/app.scope/cpu.max");
  EXPECT_EQ(cgroup_file_path(cgroups, mountinfo, "cpu", "cpu.cfs_quota_us"),
            "/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us");
  EXPECT_EQ(
      cgroup_file_path("0::/\n", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "", "cpu.max"),
      "/sys/fs/cgroup/cpu.max");
  EXPECT_EQ(cgroup_file_path("0::/\n", mountinfo, "cpu", "cpu.cfs_quota_us"), "");
  EXPECT_EQ(cgroup_file_path(cgroups, "", "", "cpu.max"), "");
}

}  // namespace
}  // namespace transcribe
