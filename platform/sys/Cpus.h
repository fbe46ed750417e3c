#pragma once
// How many CPUs this process may keep busy at once: what the default number of threads follows.

#include <string>

namespace sys {

// The CPUs of the process's affinity mask (taskset, cpusets), fewer where the CPU quota of its
// cgroup or of one above it (cgroup v2's cpu.max, v1's cpu.cfs_quota_us) allows less time than
// that, rounded up; at least 1. Read once.
unsigned UsableCpus();

// The same from `affinityCpus` and the texts of /proc/self/mountinfo and /proc/self/cgroup,
// reading the quotas under the mount points they give. For tests.
unsigned UsableCpus(unsigned affinityCpus, const std::string& mountInfo,
                    const std::string& cgroups);

}  // namespace sys
