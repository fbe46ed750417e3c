#pragma once
// The control groups of the process, as /proc/self/cgroup names them, and the groups above
// each: where the limits on its memory and CPU time are read.

#include <string>
#include <string_view>
#include <vector>

namespace sys {

struct Cgroup {
  bool v2 = false;          // the one group of cgroup v2 ("0::PATH")
  std::string controllers;  // a v1 group's controllers, as "cpu,cpuacct"
  std::string path;         // from the hierarchy's root, as "/a/b"
};

// The groups of the lines of /proc/self/cgroup, "ID:CONTROLLERS:PATH"; lines without two colons
// or whose path does not start with '/' are passed over.
std::vector<Cgroup> CgroupsOf(std::string_view text);

// Whether the comma-separated `list` holds `item`.
bool HasListItem(std::string_view list, std::string_view item);

// The group at `path` and each one above it up to the root, as paths to follow a hierarchy's
// mount point: "/a/b", "/a", then "" for the root itself.
std::vector<std::string> GroupsUpFrom(std::string_view path);

}  // namespace sys
