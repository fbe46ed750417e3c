#include "platform/sys/DurabilityLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"

namespace sys {

namespace {

// Flushing every new file as it is named costs a disk flush each (about 3 ms here, so twice the
// time of a batch on one thread): new files and all names wait for the end of the batch, when
// their flushes go to the disk side by side and it commits most of them at once. A batch keeps
// at most this many new files open for that; the thread that names one more flushes those kept
// first.
constexpr std::size_t kKeptFiles = 256;
// Folders kept open from before our writes; any more are opened again to be flushed.
constexpr std::size_t kKeptFolders = 64;
// Flushes wait for the disk, not for a processor: a batch on fewer threads still sends up to
// this many at once, one for each few files (one after another, 200 small files took 0.7 s
// here with the disk busy).
constexpr unsigned kFlushesAtOnce = 16;
constexpr std::size_t kFilesPerFlushThread = 8;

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

// body(i) for each i below `count` on up to `threads` threads; one after another where the
// threads cannot be had (a flush twice over is still one flush).
void eachOf(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
  if (count > 1) threads = CountedThreads(threads);
  if (threads > 1 && count > 1) {
    try {
      ParallelFor(count, static_cast<unsigned>(std::min<std::size_t>(threads, count)), body);
      return;
    } catch (...) {
    }
  }
  for (std::size_t i = 0; i < count; ++i) body(i);
}

}  // namespace

DurabilityLedger::~DurabilityLedger() {
  for (Folder& f : folders_) closeKept(f.fd);
  for (FileSystem& f : fileSystems_) closeKept(f.fd);
  for (Named& n : named_) closeKept(n.fd);
}

bool DurabilityLedger::noteFolder(const std::string& folder, void (*firstTime)(int) noexcept) {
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
  // Looked through while the descriptor is this call's alone, and no other waits on the lock;
  // a second look, by a thread that met the folder at the same time, finds nothing to take.
  if (firstTime != nullptr) firstTime(fd);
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
  std::string shown = path;
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  folders_.push_back({st.st_dev, st.st_ino, std::move(shown), fd});
  folderByPath_.emplace(path, folders_.size() - 1);
  if (foldersKept_ < kKeptFolders) {
    ++foldersKept_;
  } else {
    closeKept(folders_.back().fd);
  }
  return true;
}

void DurabilityLedger::noteNamed(const std::string& target, int fd, bool fresh) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::vector<std::pair<std::size_t, int>> flushNow;  // kept files: their index and descriptor
  std::size_t index = 0;
  bool flushThisNow = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto known = folderByPath_.find(folder);
    Named named{target, known == folderByPath_.end() ? kUnknown : known->second, dev_t{0}, -1};
    // A file in a folder that could not be opened has its file system flushed instead: only
    // such a file's device is asked (rarely, and so under the lock).
    struct stat st {};
    const bool stated = named.folder == kUnknown && ::fstat(fd, &st) == 0;
    if (stated) {
      named.device = st.st_dev;
      bool seen = false;
      for (const FileSystem& f : fileSystems_) seen = seen || f.device == st.st_dev;
      const int kept = seen ? -1 : keptCopy(fd);
      if (kept >= 0) fileSystems_.push_back({st.st_dev, kept});
    }
    index = named_.size();
    named_.push_back(std::move(named));
    if (fresh) {
      if (kept_.size() >= kKeptFiles) {
        for (const std::size_t i : kept_) flushNow.emplace_back(i, std::exchange(named_[i].fd, -1));
        kept_.clear();
      }
      named_.back().fd = keptCopy(fd);
      if (named_.back().fd < 0 && flushNow.empty()) {
        // No descriptor to spare: those kept are flushed and closed now, and this one too.
        for (const std::size_t i : kept_) flushNow.emplace_back(i, std::exchange(named_[i].fd, -1));
        kept_.clear();
      }
      if (named_.back().fd >= 0) {
        kept_.push_back(index);
      } else {
        flushThisNow = true;
      }
    }
  }
  if (flushNow.empty() && !flushThisNow) return;
  std::vector<int> errors(flushNow.size(), 0);
  for (std::size_t i = 0; i < flushNow.size(); ++i) {
    errors[i] = flushError(flushNow[i].second, true);
    ::close(flushNow[i].second);
  }
  const int own = flushThisNow ? flushError(fd, true) : 0;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t i = 0; i < flushNow.size(); ++i) named_[flushNow[i].first].err = errors[i];
  if (flushThisNow) named_[index].err = own;
}

std::vector<DurabilityLedger::Unconfirmed> DurabilityLedger::sync(unsigned threads) {
  std::vector<Folder> folders;
  std::vector<FileSystem> fileSystems;
  std::vector<Named> named;
  {
    std::lock_guard<std::mutex> guard(lock_);
    folders.swap(folders_);
    fileSystems.swap(fileSystems_);
    named.swap(named_);
    folderByPath_.clear();
    kept_.clear();
    foldersKept_ = 0;
  }
  // The files' data first, then the folders that hold their names.
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < named.size(); ++i)
    if (named[i].fd >= 0) waiting.push_back(i);
  const auto flushing = static_cast<unsigned>(std::min<std::size_t>(
      kFlushesAtOnce, (waiting.size() + folders.size()) / kFilesPerFlushThread));
  threads = std::max(threads, flushing);
  eachOf(waiting.size(), threads, [&](std::size_t i) {
    Named& n = named[waiting[i]];
    n.err = flushError(n.fd, true);
  });
  std::vector<int> folderError(folders.size(), 0);
  eachOf(folders.size(), threads, [&](std::size_t i) {
    Folder& f = folders[i];
    if (f.fd < 0) f.fd = ::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folderError[i] = f.fd < 0 ? errno : flushError(f.fd, false);
  });
  for (const FileSystem& f : fileSystems) {
    if (::syncfs(f.fd) == 0) continue;
    const int err = errno;
    for (Named& n : named)
      if (n.folder == kUnknown && n.device == f.device && n.err == 0) n.err = err;
  }
  std::vector<Unconfirmed> unconfirmed;
  for (const Named& n : named) {
    if (n.err != 0) {
      unconfirmed.push_back({n.target, n.target, n.err});
    } else if (n.folder != kUnknown && folderError[n.folder] != 0) {
      unconfirmed.push_back({n.target, folders[n.folder].path, folderError[n.folder]});
    }
  }
  for (Folder& f : folders) closeKept(f.fd);
  for (FileSystem& f : fileSystems) closeKept(f.fd);
  for (Named& n : named) closeKept(n.fd);
  return unconfirmed;
}

void DurabilityLedger::syncOrThrow(unsigned threads) {
  const std::vector<Unconfirmed> unconfirmed = sync(threads);
  if (!unconfirmed.empty()) throw StreamWriteError({unconfirmed.front().err});
}

}  // namespace sys
