#include "platform/sys/Cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/Cgroups.h"

namespace sys {

namespace {

std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  std::string all;
  for (ssize_t n; all.size() < (1u << 20) && (n = ::read(fd, text, sizeof text)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    all.append(text, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

// A number at the start of `text`, or nothing ("max", "-1", junk).
bool leadingNumber(std::string_view text, long long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  value = 0;
  for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (1ll << 50)) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The CPUs' worth of time a quota allows in each period, rounded up; 0 for no limit.
unsigned cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for none.
unsigned quotaV2(const std::string& folder) {
  const std::string text = readSmallFile(folder + "/cpu.max");
  long long quota = 0, period = 0;
  const std::size_t space = text.find(' ');
  if (space == std::string::npos || !leadingNumber(text, quota) ||
      !leadingNumber(std::string_view(text).substr(space + 1), period)) {
    return 0;
  }
  return cpusOfQuota(quota, period);
}

// cgroup v1: the quota and the period in files of their own; a quota of -1 for none.
unsigned quotaV1(const std::string& folder) {
  long long quota = 0, period = 0;
  if (!leadingNumber(readSmallFile(folder + "/cpu.cfs_quota_us"), quota) ||
      !leadingNumber(readSmallFile(folder + "/cpu.cfs_period_us"), period)) {
    return 0;
  }
  return cpusOfQuota(quota, period);
}

struct Hierarchy {
  bool v2;            // else v1's cpu controller
  std::string root;   // the part of the cgroup tree mounted there
  std::string point;  // where it is mounted
};

// The lines of `text`, each without its newline, one after another: `line` takes each.
bool nextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const std::size_t end = text.find('\n');
  line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

// The next field of `line` that spaces part, or an empty one at its end.
std::string_view nextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The cgroup file systems of mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS... - TYPE SOURCE
// SUPEROPTIONS". (Plain splitting rather than streams: this runs in every start of the
// converter, and a stream's locale alone costs more than the rest of it.)
std::vector<Hierarchy> hierarchiesOf(const std::string& mountInfo) {
  std::vector<Hierarchy> found;
  std::string_view text = mountInfo;
  for (std::string_view line; nextLine(text, line);) {
    std::string_view fields[5];
    bool whole = true;
    for (std::string_view& field : fields) whole = whole && !(field = nextField(line)).empty();
    if (!whole) continue;
    for (std::string_view field = nextField(line); !field.empty() && field != "-";)
      field = nextField(line);
    const std::string_view type = nextField(line), source = nextField(line),
                           options = nextField(line);
    if (type.empty() || source.empty() || options.empty()) continue;
    const std::string root(fields[3]), point(fields[4]);
    if (type == "cgroup2") found.push_back({true, root, point});
    if (type == "cgroup" && HasListItem(options, "cpu")) found.push_back({false, root, point});
  }
  return found;
}

// The least quota of the cgroup `path` and those above it, as mounted by `h`; 0 for none.
unsigned leastQuota(const Hierarchy& h, std::string_view path) {
  // A mount of part of the tree (in a container) shows the cgroups below its root.
  if (h.root != "/" && (path == h.root || path.starts_with(h.root + "/")))
    path.remove_prefix(h.root.size());
  unsigned least = 0;
  for (const std::string& group : GroupsUpFrom(path)) {
    const std::string folder = h.point + group;
    const unsigned cpus = h.v2 ? quotaV2(folder) : quotaV1(folder);
    if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
  }
  return least;
}

unsigned affinityCpus() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return static_cast<unsigned>(std::max(count, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: more CPUs than the set holds
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned UsableCpus(unsigned affinity, const std::string& mountInfo, const std::string& cgroups) {
  unsigned cpus = std::max(affinity, 1u);
  const std::vector<Hierarchy> hierarchies = hierarchiesOf(mountInfo);
  for (const Cgroup& group : CgroupsOf(cgroups)) {
    if (!group.v2 && !HasListItem(group.controllers, "cpu")) continue;
    for (const Hierarchy& h : hierarchies) {
      if (h.v2 != group.v2) continue;
      const unsigned quota = leastQuota(h, group.path);
      if (quota != 0) cpus = std::min(cpus, quota);
    }
  }
  return cpus;
}

unsigned UsableCpus() {
  static const unsigned cpus = UsableCpus(affinityCpus(), readSmallFile("/proc/self/mountinfo"),
                                          readSmallFile("/proc/self/cgroup"));
  return cpus;
}

}  // namespace sys
