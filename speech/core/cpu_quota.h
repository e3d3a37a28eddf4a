// The CPU time a cgroup allows this process, as whole CPUs: a container or a systemd unit
// limited to 2 CPUs of quota runs 8 threads no faster than 2, each waiting out the others'
// share of every period.
#pragma once

#include <string>
#include <string_view>

namespace transcribe {

// Whole CPUs of a quota of `quota` microseconds every `period`: rounded down, at least 1; 0
// when there is no quota (a negative quota, v1's -1, or a period that is not positive).
int cpus_of_quota(long long quota, long long period);

// cpus_of_quota of a cgroup v2 `cpu.max` text ("200000 100000"; "max 100000" has no quota).
int cpus_of_cpu_max(std::string_view text);

// The cgroup file `file` of the controller `controller` for this process: the cgroup named in
// the `/proc/self/cgroup` text `cgroups` (v2's "0::" line when `controller` is empty), under
// the mount of `/proc/self/mountinfo` text `mountinfo` that holds it; empty when none.
std::string cgroup_file_path(std::string_view cgroups, std::string_view mountinfo,
                             std::string_view controller, std::string_view file);

// The CPUs the quota of this process's cgroup allows (cgroup v2's `cpu.max`, v1's
// `cpu.cfs_quota_us` over `cpu.cfs_period_us`; the smaller where both are set), 0 when none.
int cgroup_cpu_quota();

}  // namespace transcribe
