#pragma once
// How many CPUs this process may keep busy at once: what the default number of threads follows.

#include <string>

namespace sys {

// The CPUs of the process's affinity mask (taskset, cpusets), fewer where the CPU quota of its
// cgroup or of one above it (cgroup v2's cpu.max, v1's cpu.cfs_quota_us) allows less time than
// that, rounded up; at least 1. Read once.
unsigned UsableCpus();

// A number of threads that stands for UsableCpus() where work is offered every CPU, counted
// only once the work wants a second thread: a small picture alone never asks, and counting
// reads the mount table and the cgroup files. The engine (Parallel.h), the stripes' plan and
// the ledger's flushes take it.
inline constexpr unsigned kEveryCpu = ~0u;

// `threads`, or UsableCpus() for kEveryCpu.
inline unsigned CountedThreads(unsigned threads) {
  return threads == kEveryCpu ? UsableCpus() : threads;
}

// The same from `affinityCpus` and the texts of /proc/self/mountinfo and /proc/self/cgroup,
// reading the quotas under the mount points they give. For tests.
unsigned UsableCpus(unsigned affinityCpus, const std::string& mountInfo,
                    const std::string& cgroups);

}  // namespace sys
