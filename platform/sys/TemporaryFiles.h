#pragma once
// The hidden files a replacement is written or linked under before it takes its target's name.
// Each is held by a lock on its open file description for as long as the process that made it
// keeps it open: a cleanup removes only what no one holds, whatever process-id namespace or
// machine the owner runs in (on a network file system, where the server keeps the locks). The
// process's own are also listed for a signal handler to remove before it dies.

#include <cstdint>
#include <string>

namespace sys {

// ".quillon-<32 hex digits>.tmp": the name of a temporary file. For tests.
std::string TemporaryFileName(std::uint64_t high, std::uint64_t low);

// Links the unnamed file open in `fd` under a fresh hidden name in `folder` (empty, or ending
// in "/"), held first. Returns the name, or "" with errno set: ENOENT when there is no /proc
// to name the file by.
std::string LinkTemporaryFile(int fd, const std::string& folder);

// Makes a new file under a fresh hidden name in `folder`, open for writing in `fd`, and held.
// Returns the name, or "" with errno set.
std::string CreateTemporaryFile(const std::string& folder, int& fd);

// Removes from the folder open for reading in `folderFd` the temporary files that no one holds;
// on a file system that keeps no locks, those older than a day. Names of earlier versions,
// which held nothing, are removed once a day old too. The folder is listed from where its
// descriptor stands: a descriptor freshly opened, as it is read to its end.
void RemoveAbandonedTemporaryFiles(int folderFd) noexcept;

// A temporary file's name, listed while it lives for RemoveTemporaryFilesNow(). With 256 names
// listed already, the next waits until one of them is no longer.
class ListedTemporaryFile {
 public:
  explicit ListedTemporaryFile(const std::string& path) noexcept;
  ~ListedTemporaryFile();
  ListedTemporaryFile(const ListedTemporaryFile&) = delete;
  ListedTemporaryFile& operator=(const ListedTemporaryFile&) = delete;

 private:
  int slot_;
};

// Removes the temporary files of this process now. Only async-signal-safe calls happen here.
void RemoveTemporaryFilesNow() noexcept;

}  // namespace sys
