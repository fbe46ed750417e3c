/*
 * Runs the CPU count against made-up cgroup trees. Each case writes its quota files into a fresh
 * temporary folder, builds mountinfo text that mounts that folder, and passes both texts and the
 * mask's CPU count to the function under test, so the machine's own limits are not what is
 * compared.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sys/Cpus.h"
#include "support/TempFolder.h"

namespace {

using testsupport::TempFolder;
using testsupport::writeFile;

// The CPUs of a quota, read from cgroup trees made in a folder and mounted there by the
// mountinfo text each case gives.
TEST(UsableCpus, AQuotaOfTheCgroupOrOneAboveItLowersTheCpusOfTheMask) {
  // A quota is divided by its period and rounded up: 150000 / 100000 gives 2 CPUs, and 250000 /
  // 100000 gives 3. A quota of "max", -1 or unreadable text leaves the mask's count as it is.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // below the mount point
    const char* mount;                                       // "TYPE ROOT SUPEROPTIONS"
    const char* cgroup;                                      // as /proc/self/cgroup says
    // The mask caps the result: a quota worth 16 CPUs still gives 4 when affinity is 4.
    unsigned affinity, cpus;
  } cases[] = {
      {"no_quota", {{"a/cpu.max", "max 100000\n"}}, "cgroup2 / rw", "0::/a\n", 8, 8},
      {"its_own", {{"a/cpu.max", "150000 100000\n"}}, "cgroup2 / rw", "0::/a\n", 8, 2},
      {"above_it",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       "cgroup2 / rw",
       "0::/a/b\n",
       8,
       1},
      {"the_least_on_the_way_up",
       {{"a/cpu.max", "400000 100000\n"}, {"a/b/cpu.max", "300000 100000\n"}},
       "cgroup2 / rw",
       "0::/a/b\n",
       8,
       3},
      {"more_than_the_mask", {{"a/cpu.max", "1600000 100000\n"}}, "cgroup2 / rw", "0::/a\n", 4, 4},
      {"a_container_seeing_its_own_part",
       {{"cpu.max", "200000 100000\n"}},
       "cgroup2 /docker/x rw",
       "0::/docker/x\n",
       8,
       2},
      {"v1",
       {{"a/cpu.cfs_quota_us", "250000\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "cgroup / rw,cpu,cpuacct",
       "4:memory:/m\n3:cpu,cpuacct:/a\n",
       8,
       3},
      {"v1_without_a_quota",
       {{"a/cpu.cfs_quota_us", "-1\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "cgroup / rw,cpu,cpuacct",
       "3:cpu,cpuacct:/a\n",
       8,
       8},
      {"v1_not_the_cpu_controller",
       {{"a/cpu.cfs_quota_us", "100000\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "cgroup / rw,cpuset",
       "3:cpuset:/a\n",
       8,
       8},
      {"junk", {{"a/cpu.max", "lots\n"}}, "cgroup2 / rw", "0::/a\n", 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
      writeFile(dir / path, std::string(text));
    }
    std::string mount = c.mount;
    // For "cgroup2 / rw" the spaces are at 7 and 9, giving "cgroup2", "/" and "rw".
    const std::size_t space = mount.find(' '), second = mount.find(' ', space + 1);
    const std::string type = mount.substr(0, space),
                      root = mount.substr(space + 1, second - space - 1),
                      options = mount.substr(second + 1);
    // The ext4 line is a mount the lookup has to pass over. In the second line the root comes
    // before the mount point, and the type and super options follow the lone dash; for v1 those
    // options name the controllers.
    const std::string mountInfo =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "42 22 0:39 " +
        root + " " + dir.path() + " rw,nosuid shared:9 - " + type + " cgroup " + options + "\n";
    EXPECT_EQ(sys::UsableCpus(c.affinity, mountInfo, c.cgroup), c.cpus);
  }
}

}  // namespace
