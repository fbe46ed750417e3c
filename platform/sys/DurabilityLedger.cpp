#include "platform/sys/DurabilityLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sys/Errors.h"

namespace sys {

namespace {

// Flushing every new file as it is named costs a disk flush each (about 3 ms here, so twice the
// time of a batch on one thread): new files and all names wait for the end of the batch. Then a
// batch that wrote a few new files flushes those files and their folders; a larger one flushes
// each file system it wrote to once (syncfs), which also waits for whatever else is being
// written there: other programs' downloads and copies, seconds at times.
constexpr std::size_t kFlushEachUpTo = 8;

// fsync, where a file system that cannot flush (EINVAL) has nothing to flush. Returns 0 or
// the errno.
int flushError(int fd, bool dataOnly) {
  const int done = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  return done == 0 || errno == EINVAL ? 0 : errno;
}

int keptCopy(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void closeKept(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

DurabilityLedger::~DurabilityLedger() {
  for (Folder& f : folders_) closeKept(f.fd);
  for (FileSystem& f : fileSystems_) closeKept(f.fd);
  for (Named& n : named_) closeKept(n.fd);
}

void DurabilityLedger::keepFileSystem(dev_t device, int fd) {
  for (const FileSystem& f : fileSystems_)
    if (f.device == device) return;
  const int kept = keptCopy(fd);
  if (kept >= 0) fileSystems_.push_back({device, kept});
}

void DurabilityLedger::giveUpFlushingEach() {
  flushEach_ = false;
  for (Folder& f : folders_) closeKept(f.fd);
  for (Named& n : named_) closeKept(n.fd);
}

bool DurabilityLedger::noteFolder(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (folderByPath_.contains(path)) return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (folderByPath_.contains(path)) {
    ::close(fd);
    return false;
  }
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (folders_[i].device == st.st_dev && folders_[i].inode == st.st_ino) {
      // Another spelling of a folder seen before.
      folderByPath_.emplace(path, i);
      ::close(fd);
      return false;
    }
  }
  keepFileSystem(st.st_dev, fd);
  std::string shown = path;
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  folders_.push_back({st.st_dev, st.st_ino, std::move(shown), fd});
  folderByPath_.emplace(path, folders_.size() - 1);
  if (!flushEach_) {
    closeKept(folders_.back().fd);
  } else if (folders_.size() > kFlushEachUpTo) {
    giveUpFlushingEach();
  }
  return true;
}

void DurabilityLedger::noteNamed(const std::string& target, int fd, bool fresh) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  std::lock_guard<std::mutex> guard(lock_);
  const auto known = folderByPath_.find(folder);
  Named named{target, known == folderByPath_.end() ? kUnknown : known->second,
              stated ? st.st_dev : dev_t{0}, -1};
  // A file in a folder we could not open still has its file system flushed.
  if (stated) keepFileSystem(st.st_dev, fd);
  if (fresh && flushEach_) {
    if (freshKept_ < kFlushEachUpTo && (named.fd = keptCopy(fd)) >= 0) {
      ++freshKept_;
    } else {
      giveUpFlushingEach();
    }
  }
  named_.push_back(std::move(named));
}

std::vector<DurabilityLedger::Unconfirmed> DurabilityLedger::sync() {
  std::vector<Folder> folders;
  std::vector<FileSystem> fileSystems;
  std::vector<Named> named;
  bool each = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    folders.swap(folders_);
    fileSystems.swap(fileSystems_);
    named.swap(named_);
    folderByPath_.clear();
    freshKept_ = 0;
    each = std::exchange(flushEach_, true);
  }
  std::vector<int> folderError(folders.size(), 0), fileError(named.size(), 0);
  if (each) {
    // The files' data first, then the folders that hold their names.
    for (std::size_t i = 0; i < named.size(); ++i)
      if (named[i].fd >= 0) fileError[i] = flushError(named[i].fd, true);
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (folders[i].fd >= 0) folderError[i] = flushError(folders[i].fd, false);
  } else {
    std::vector<std::pair<dev_t, int>> failed;
    for (const FileSystem& f : fileSystems)
      if (::syncfs(f.fd) != 0) failed.emplace_back(f.device, errno);
    for (std::size_t i = 0; i < named.size() && !failed.empty(); ++i)
      for (const auto& [device, err] : failed)
        if (named[i].device == device) fileError[i] = err;
  }
  std::vector<Unconfirmed> unconfirmed;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::size_t folder = named[i].folder;
    if (fileError[i] == 0 && folder != kUnknown && folderError[folder] != 0) {
      unconfirmed.push_back({named[i].target, folders[folder].path, folderError[folder]});
    } else if (fileError[i] != 0) {
      // A file system's flush is about the file's folder; the file's own, about the file.
      const bool own = each || folder == kUnknown;
      unconfirmed.push_back(
          {named[i].target, own ? named[i].target : folders[folder].path, fileError[i]});
    }
  }
  for (Folder& f : folders) closeKept(f.fd);
  for (FileSystem& f : fileSystems) closeKept(f.fd);
  for (Named& n : named) closeKept(n.fd);
  return unconfirmed;
}

void DurabilityLedger::syncOrThrow() {
  const std::vector<Unconfirmed> unconfirmed = sync();
  if (!unconfirmed.empty()) throw StreamWriteError({unconfirmed.front().err});
}

}  // namespace sys
