#pragma once
// How many processors this process may use: the CPUs of its affinity mask, bounded by the
// CPU quota of its control group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us) where one is set.
// Under `taskset -c 0,1`, or in a container limited to 2 CPUs, that is 2 on any machine.
#include <optional>
#include <string_view>

namespace qv {

// At least 1; read anew on each call (a mask or a quota may change while the process runs).
unsigned usable_cpus();

// The whole CPUs a quota allows: quota / period rounded up, at least 1; none when unlimited.
// `cpu_max` is a cgroup v2 cpu.max line ("max 100000", "150000 100000").
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);
// The same for a cgroup v1 pair (cpu.cfs_quota_us, -1 when unlimited, and cpu.cfs_period_us).
std::optional<unsigned> cpus_of_cfs_quota(long long quota_us, long long period_us);

}  // namespace qv
