#include "platform/sys/Memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sys/Cgroups.h"

namespace sys {

namespace {

std::optional<std::uint64_t> numberAt(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The rooms under the limits of the group at `path` below the hierarchy's mount `top`, and of
// each group above it up to the mount (a process in a namespace of its own sees its own group
// there). Folders that are not there are passed over.
std::uint64_t roomUnder(const std::string& top, std::string_view path, const char* limitFile,
                        const char* usageFile, std::uint64_t room) {
  for (const std::string& group : GroupsUpFrom(path)) {
    const std::string folder = top + group;
    const auto limit = readText(folder + "/" + limitFile);
    const auto usage = readText(folder + "/" + usageFile);
    if (limit && usage) {
      if (const auto left = CgroupRoomOf(*limit, *usage)) room = std::min(room, *left);
    }
  }
  return room;
}

}  // namespace

std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    const std::string_view line = meminfo.substr(at, end - at);
    if (line.starts_with(key)) {
      const auto kib = numberAt(line.substr(key.size()));
      if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
      return *kib * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> CgroupRoomOf(std::string_view limit, std::string_view usage) {
  const auto most = numberAt(limit);  // "max": no limit
  const auto used = numberAt(usage);
  if (!most || !used) return std::nullopt;
  return *most > *used ? *most - *used : 0;
}

std::uint64_t AvailableMemory() {
  std::uint64_t room = UINT64_MAX;
  if (const auto meminfo = readText("/proc/meminfo")) {
    if (const auto available = MemAvailableOf(*meminfo)) room = *available;
  }
  if (room == UINT64_MAX) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
      room = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  // The group of cgroup v2, and of v1's memory controller.
  if (const auto groups = readText("/proc/self/cgroup")) {
    for (const Cgroup& group : CgroupsOf(*groups)) {
      if (group.v2) {
        room = roomUnder("/sys/fs/cgroup", group.path, "memory.max", "memory.current", room);
      } else if (HasListItem(group.controllers, "memory")) {
        room = roomUnder("/sys/fs/cgroup/memory", group.path, "memory.limit_in_bytes",
                         "memory.usage_in_bytes", room);
      }
    }
  }
  return room;
}

}  // namespace sys
