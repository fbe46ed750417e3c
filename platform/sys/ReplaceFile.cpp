#include "platform/sys/ReplaceFile.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/sys/Errors.h"
#include "platform/sys/TemporaryFiles.h"

namespace sys {

namespace {

std::string folderOf(const std::string& target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return std::string();
  return target.substr(0, slash + 1);
}

const char* openable(const std::string& folder) {
  return folder.empty() ? "." : folder.c_str();
}

// Read once, before any worker thread creates files: umask() can only be read by setting it.
mode_t processUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// The user and group the process acts as, which it never changes: as the system handed them
// to it at its start, with no call to ask. (A test's child that drops root after a fork still
// reads root's: the owner it then may not give fails as it would have, and is ignored.)
uid_t processUser() {
  return static_cast<uid_t>(::getauxval(AT_EUID));
}

gid_t processGroup() {
  return static_cast<gid_t>(::getauxval(AT_EGID));
}

// Returns false with errno set (0 where the system gave no reason) when the write failed.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// fsync, where a file system that cannot flush (EINVAL) has nothing to flush.
bool flushed(int fd) {
  return ::fsync(fd) == 0 || errno == EINVAL;
}

// The new file's data, before it gets a name: flushed when it replaces a file, else only sent
// on its way to the disk (without waiting), which the ledger's sync() completes.
bool readyForItsName(int fd, bool replacing) {
  if (replacing) return flushed(fd);
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// The first time a batch writes into a folder, what others left there and no one holds goes.
void noteFolder(const std::string& folder, DurabilityLedger& ledger) {
  ledger.noteFolder(folder, RemoveAbandonedTemporaryFiles);
}

bool namedTemporaryFilesOnly() {
  static const bool named = [] {
    const char* value = std::getenv("QUILLON_TEST_NAMED_TEMPORARY_FILES");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return named;
}

// The owner and mode the new contents get: those of the file they replace, or what the user's
// umask allows for a new file.
void giveAttributes(int fd, bool replacing, const struct stat& old) {
  if (replacing) {
    // The new file stands in for the old one: same owner where we may give it, same mode.
    if (old.st_uid != processUser() || old.st_gid != processGroup()) {
      [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    ::fchmod(fd, old.st_mode & 0777);
  } else {
    ::fchmod(fd, 0666 & ~processUmask());
  }
}

// The last step for a file written under the hidden name `temp`: closes it and, when it was
// written whole, renames it over the target; otherwise (`writeError` says why), or when that
// fails, removes it. `fresh`: its data still waits for the ledger's flush.
void renameOver(const std::string& temp, int fd, bool written, int writeError,
                const std::string& target, bool fresh, DurabilityLedger& ledger) {
  // The lock that holds the file against others' cleanup belongs to its open file description:
  // a second descriptor keeps it past the close, which reports what the writes came to.
  const int holder = written ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  int err = writeError;
  const bool held = !written || holder >= 0;  // else too many open files: it is not named
  if (!held) err = errno;
  const bool closed = ::close(fd) == 0;
  if (written && held && !closed) err = errno;
  bool renamed = false;
  if (written && held && closed) {
    renamed = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!renamed) err = errno;
  }
  if (!renamed) ::unlink(temp.c_str());
  if (renamed && holder >= 0) ledger.noteNamed(target, holder, fresh);
  if (holder >= 0) ::close(holder);
  if (!written || !closed) throw StreamWriteError({err});
  if (!renamed) throw FileCreateError(target, {err});
}

// The same through a named temporary file, where the file system has no unnamed files.
void replaceThroughNamedFile(const std::string& target, std::span<const std::uint8_t> bytes,
                             bool replacing, const struct stat& old, DurabilityLedger& ledger) {
  int fd = -1;
  const std::string temp = CreateTemporaryFile(folderOf(target), fd);
  if (temp.empty()) throw FileCreateError(target, {errno});
  const ListedTemporaryFile listed(temp);  // a signal during the write still finds it
  bool written = writeAll(fd, bytes);
  bool replacingNow = replacing;
  if (written) {
    giveAttributes(fd, replacing, old);
    // Someone may have made the target meanwhile: then it is replaced like any other.
    replacingNow = replacing || ::access(target.c_str(), F_OK) == 0;
    written = readyForItsName(fd, replacingNow);
  }
  renameOver(temp, fd, written, written ? 0 : errno, target, !replacingNow, ledger);
}

}  // namespace

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      sent_(other.sent_),
      flushed_(other.flushed_) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    sent_ = other.sent_;
    flushed_ = other.flushed_;
  }
  return *this;
}

void PreparedFile::drop() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  written_ = 0;
  sent_ = false;
  flushed_ = false;
}

void PreparedFile::append(std::span<const std::uint8_t> bytes) noexcept {
  if (fd_ < 0 || bytes.empty()) return;
  if (!writeAll(fd_, bytes)) {
    drop();
    return;
  }
  written_ += bytes.size();
  sent_ = false;
  flushed_ = false;
}

PreparedFile BeginFile(const std::string& target) noexcept {
  PreparedFile begun;
  if (namedTemporaryFilesOnly()) return begun;
  begun.fd_ = ::open(openable(folderOf(target)), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  return begun;
}

void PrepareFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& file) noexcept {
  if (!file.ready() || file.written_ > bytes.size()) file = BeginFile(target);
  if (!file.ready()) return;
  struct stat old {};
  const bool replacing = ::lstat(target.c_str(), &old) == 0;
  file.append(bytes.subspan(static_cast<std::size_t>(file.written_)));
  if (!file.ready() || !readyForItsName(file.fd_, replacing)) {
    file.drop();
    return;
  }
  file.sent_ = true;
  file.flushed_ = replacing;
}

void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes) {
  DurabilityLedger ledger;
  PreparedFile none;
  ReplaceFile(target, bytes, none, ledger);
  ledger.syncOrThrow();
}

void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& prepared, DurabilityLedger& ledger) {
  PreparedFile mine = std::move(prepared);
  bool replacing = false;
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0) {
    // Only a plain file we may write is replaced; a link is never followed nor replaced.
    if (S_ISDIR(old.st_mode)) throw FileCreateError(target, {EISDIR});
    if (S_ISLNK(old.st_mode)) throw FileCreateError(target, {0, kASymbolicLink});
    if (!S_ISREG(old.st_mode)) throw FileCreateError(target, {0, kNotARegularFile});
    // A file its owner made read-only for everyone is not ours to replace, even where we could
    // (root may write anything, and a rename needs only the folder).
    if ((old.st_mode & 0222) == 0) throw FileCreateError(target, {EACCES});
    int probe = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) throw FileCreateError(target, {errno});
    ::close(probe);
    replacing = true;
  } else if (errno != ENOENT) {
    throw FileCreateError(target, {errno});
  }

  // The contents are written to an unnamed file in the target's folder, which gets its name
  // only once it is complete: a failure, or the process being killed, leaves nothing behind.
  // A prepared file already holds them.
  const std::string folder = folderOf(target);
  noteFolder(folder, ledger);
  if (namedTemporaryFilesOnly()) {
    return replaceThroughNamedFile(target, bytes, replacing, old, ledger);
  }
  int fd = -1;
  bool sent = false;  // on its way to the disk, and on it if it replaces a file
  // A file begun while the stream was encoded holds its first bytes: it is given the rest.
  if (mine.ready() && mine.written_ < bytes.size())
    mine.append(bytes.subspan(static_cast<std::size_t>(mine.written_)));
  if (mine.ready() && mine.written_ == bytes.size()) {
    // Sent when it was written, and flushed then if a file of its name was there. It takes its
    // date now, with its name: a batch that writes ahead names its files in their order.
    sent = mine.sent_ && (mine.flushed_ || !replacing);
    std::swap(fd, mine.fd_);
    ::futimens(fd, nullptr);
  } else {
    fd = ::open(openable(folder), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        replaceThroughNamedFile(target, bytes, replacing, old, ledger);
        return;
      }
      throw FileCreateError(target, {errno});
    }
    if (!writeAll(fd, bytes)) {
      const int err = errno;
      ::close(fd);
      throw StreamWriteError({err});
    }
  }
  giveAttributes(fd, replacing, old);
  // A file that replaces one is on the disk before it takes the name: after a power loss the
  // target is the old file or the new one, never an empty one.
  if (!sent && !readyForItsName(fd, replacing)) {
    const int err = errno;
    ::close(fd);
    throw StreamWriteError({err});
  }

  // ENOENT: no /proc to name the unnamed file by, so it is written again under a name.
  auto giveUp = [&](int err) {
    ::close(fd);
    if (err == ENOENT) return replaceThroughNamedFile(target, bytes, replacing, old, ledger);
    throw FileCreateError(target, {err});
  };

  if (!replacing) {
    // A new target appears in one step, complete: linked by its descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ledger.noteNamed(target, fd, true);
      if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        throw StreamWriteError({err});
      }
      return;
    }
    if (errno != EEXIST) return giveUp(errno);
    // Someone made the target meanwhile: it is replaced like any other, once on the disk.
    if (!flushed(fd)) {
      const int err = errno;
      ::close(fd);
      throw StreamWriteError({err});
    }
  }
  // An existing target is replaced by a rename from a hidden name, held until it is renamed.
  const std::string temp = LinkTemporaryFile(fd, folder);
  if (temp.empty()) return giveUp(errno);
  const ListedTemporaryFile listed(temp);
  renameOver(temp, fd, true, 0, target, false, ledger);
}

void IgnoreFileSizeLimitSignal() noexcept {
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace sys
