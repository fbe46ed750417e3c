/*
 * Splits the text of /proc/self/cgroup into groups, and a group's path into the chain of folders
 * whose limits bear on it; UsableCpus reads a quota at each. The functions work on their arguments
 * alone.
 */
#include "platform/sys/Cgroups.h"

namespace sys {

std::vector<Cgroup> CgroupsOf(std::string_view text) {
  std::vector<Cgroup> groups;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline empties the text; npos + 1 would wrap to 0 and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Only the first two colons part fields, so a path may hold colons itself.
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    groups.push_back({line.substr(0, first) == "0" && controllers.empty(), std::string(controllers),
                      std::string(path)});
  }
  return groups;
}

bool HasListItem(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Whole items are compared: "cpu" is not found in "cpuacct,memory".
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string> GroupsUpFrom(std::string_view path) {
  std::vector<std::string> groups;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trimmed before it is stored, so "/" gives just "".
    groups.emplace_back(path);
    if (path.empty()) break;
    const std::size_t slash = path.rfind('/');
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
  return groups;
}

}  // namespace sys
