#pragma once
// How much memory the machine can give the process now: the bound for work whose size a file
// decides, such as a progressive JPEG picture's whole-image coefficients.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sys {

// In bytes: what the kernel says is available without swapping (MemAvailable), or the physical
// memory where it says nothing, and never more than the room left under the memory limit of the
// process's control group and of each group above it (cgroup v2 or v1), where they have one.
// Beyond this, the kernel would sooner end the process than let an allocation fail.
std::uint64_t AvailableMemory();

// The pieces it reads, for the tests: MemAvailable of /proc/meminfo in bytes; and the room
// under a control group's limit from the texts of its limit and usage files ("max", or a
// number, for no limit; zero when the usage is at or over the limit).
std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo);
std::optional<std::uint64_t> CgroupRoomOf(std::string_view limit, std::string_view usage);

}  // namespace sys
