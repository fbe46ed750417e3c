// The default number of threads follows the CPUs the process may use, as nproc counts them:
// its affinity mask, and its cgroup's CPU quota.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "hardening/Faults.h"

namespace {

using testsupport::TempFolder;
using testsupport::writeFile;

// The threads a run started, as strace saw them.
int threadsStarted(const std::string& trace) {
  std::ifstream in(trace);
  const std::regex started(R"(clone3?\(.*= [1-9][0-9]*$)");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, started);
  return n;
}

TEST(UsableCpus, UnderAnAffinityMaskTheDefaultJobsAreOnePerCpuOfTheMask) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  TempFolder dir, traces;
  for (int i = 0; i < 16; ++i) {
    writeFile(dir / ("p" + std::to_string(i) + ".bmp"), hardening::noiseBmp(16, 16, i));
  }
  const struct {
    const char* cpus;
    const char* jobs;
    unsigned cpusNeeded;
  } cases[] = {{"0", "1", 2}, {"0,1", "2", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    // The machine must have more CPUs than the mask, for the default to differ.
    if (std::thread::hardware_concurrency() < c.cpusNeeded) continue;
    const std::string byDefault = traces / "default", given = traces / "given";
    const std::vector<std::string> mask = {"taskset", "-c", c.cpus};
    const std::vector<std::string> trace = {"-e", "trace=clone,clone3"};
    // Each run writes new files, so that their flushes at the end are the same work.
    auto removeTargets = [&] {
      for (int i = 0; i < 16; ++i) ::unlink((dir / ("p" + std::to_string(i) + ".jpg")).c_str());
    };
    removeTargets();
    ASSERT_EQ(
        hardening::runConvertWithFaults(dir.path(), trace, {"-q", "."}, byDefault, mask).status, 0);
    removeTargets();
    ASSERT_EQ(
        hardening::runConvertWithFaults(dir.path(), trace, {"-q", "-j", c.jobs, "."}, given, mask)
            .status,
        0);
    EXPECT_EQ(threadsStarted(byDefault), threadsStarted(given));
  }
}

}  // namespace
