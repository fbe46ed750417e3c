#include "platform/sys/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/Errors.h"

namespace sys {

namespace {

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return id;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

InputFile::InputFile(const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileOpenError(name, {errno});
  struct stat st {};
  SystemReason refused;
  if (::fstat(fd_, &st) != 0) {
    refused = {errno};
  } else if (S_ISDIR(st.st_mode)) {
    refused = {EISDIR};
  } else if (!S_ISREG(st.st_mode)) {
    refused = {0, kNotARegularFile};
  }
  if (!refused.empty()) {
    ::close(fd_);
    fd_ = -1;
    throw FileOpenError(name, refused);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  identity_ = identityOf(st);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamReadError({errno});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {

// Slots for the names of temporary files being written, for RemoveTemporaryFilesNow().
constexpr int kSlots = 256;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  char path[PATH_MAX + 1] = {};
};
// All zero from the start, with no code run to make it so: a start-up that wrote a flag in
// every slot would touch each of the table's 256 pages in every process.
constinit Slot slots[kSlots];

int claimSlot(const std::string& path) {
  if (path.size() > PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots[i].used.compare_exchange_strong(expected, true)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].ready.store(true);
      return i;
    }
  }
  return -1;
}

void releaseSlot(int i) {
  if (i < 0) return;
  slots[i].ready.store(false);
  slots[i].used.store(false);
}

std::string folderOf(const std::string& target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return std::string();
  return target.substr(0, slash + 1);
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

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = 0;  // the system gave no reason
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// --- Who a temporary file belongs to ---
// A hidden name is ".quillon-<machine>-<pid>-<start>-<unique>.tmp": the machine (this boot of
// this kernel and this process-id namespace, as 8 hex digits), the owner's process id and start
// time, and 16 hex digits that tell its files apart. A process killed between the link and the
// rename leaves such a file; the next replacement in the folder sees that its owner is gone.

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot. A process id
// the system has given again to a later process comes with a later start time.
std::optional<unsigned long long> startTimeOf(const char* statPath) {
  const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name before the fields is in parentheses and may hold spaces and parentheses.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != '\0' && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  return std::strtoull(p, nullptr, 10);
}

struct Owner {
  long pid;
  unsigned long long start;  // 0: not known
};

// This process, read again in a child made by fork: the child is another owner.
Owner thisProcess() {
  static std::atomic<long> cachedPid{0};
  static std::atomic<unsigned long long> cachedStart{0};
  const long pid = ::getpid();
  if (cachedPid.load(std::memory_order_acquire) != pid) {
    cachedStart.store(startTimeOf("/proc/self/stat").value_or(0), std::memory_order_relaxed);
    cachedPid.store(pid, std::memory_order_release);
  }
  return {pid, cachedStart.load(std::memory_order_relaxed)};
}

std::string readSmallFile(const char* path) {
  char text[256];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// Process ids mean something only within one boot and one process-id namespace: a folder on a
// network file system or shared with a container may hold the files of processes we cannot see.
const std::string& machineTag() {
  static const std::string tag = [] {
    std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    char ns[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n > 0) id.append(ns, static_cast<std::size_t>(n));
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : id) hash = (hash ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return std::string(hex);
  }();
  return tag;
}

constexpr char kTemporaryPrefix[] = ".quillon-";
constexpr char kTemporarySuffix[] = ".tmp";

// Reads `digits` (or, with 0, one or more) characters of a number in `base` from `text`.
bool takeNumber(std::string_view& text, int base, std::size_t digits, unsigned long long& value) {
  std::size_t n = 0;
  value = 0;
  while (n < text.size() && (digits == 0 || n < digits)) {
    const char c = text[n];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) break;
    if (value > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base))
      return false;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    ++n;
  }
  if (n == 0 || (digits != 0 && n != digits)) return false;
  text.remove_prefix(n);
  return true;
}

bool takeText(std::string_view& text, std::string_view what) {
  if (!text.starts_with(what)) return false;
  text.remove_prefix(what.size());
  return true;
}

enum class Leftover { NotOurs, OfThisMachine, OfUnknownOwner };

// Whether `name` is one of our temporary files, and whose.
Leftover classify(std::string_view name, Owner& owner) {
  std::string_view rest = name;
  unsigned long long tag = 0, pid = 0, start = 0, unique = 0;
  if (!takeText(rest, kTemporaryPrefix)) return Leftover::NotOurs;
  std::string_view old = rest;
  // The names of earlier versions: ".quillon-<16 hex digits>.tmp", with no owner.
  if (takeNumber(old, 16, 16, unique) && old == kTemporarySuffix) return Leftover::OfUnknownOwner;
  std::string_view tagText = rest.substr(0, 8);
  if (!takeNumber(rest, 16, 8, tag) || !takeText(rest, "-") || !takeNumber(rest, 10, 0, pid) ||
      !takeText(rest, "-") || !takeNumber(rest, 10, 0, start) || !takeText(rest, "-") ||
      !takeNumber(rest, 16, 16, unique) || rest != kTemporarySuffix)
    return Leftover::NotOurs;
  if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
    return Leftover::NotOurs;
  if (tagText != machineTag()) return Leftover::OfUnknownOwner;
  owner = {static_cast<long>(pid), start};
  return Leftover::OfThisMachine;
}

bool isAlive(const Owner& owner) {
  const Owner self = thisProcess();
  if (owner.pid == self.pid && owner.start == self.start) return true;
  char statPath[64];
  std::snprintf(statPath, sizeof statPath, "/proc/%ld/stat", owner.pid);
  if (owner.start != 0) {
    if (const auto start = startTimeOf(statPath)) return *start == owner.start;
  }
  // Without its start time only the process id tells: it is gone if no process has it.
  return !(::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH);
}

// A file whose owner we cannot see is left alone unless it is this old: no replacement takes a
// day between writing its file and renaming it.
constexpr std::time_t kUnknownOwnerAge = 24 * 60 * 60;

// Removes from the folder the temporary files whose owner has died.
void removeAbandonedTemporaryFiles(int folderFd) {
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    Owner owner{0, 0};
    bool abandoned = false;
    switch (classify(entry->d_name, owner)) {
      case Leftover::NotOurs:
        break;
      case Leftover::OfThisMachine:
        abandoned = !isAlive(owner);
        break;
      case Leftover::OfUnknownOwner: {
        struct stat st {};
        abandoned = ::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    st.st_mtime < std::time(nullptr) - kUnknownOwnerAge;
        break;
      }
    }
    if (abandoned) ::unlinkat(folderFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// --- What a batch wrote, made durable once at its end ---
// Flushing every new file as it is named costs a disk flush each (about 3 ms here, so twice the
// time of a batch on one thread); a new target replaces nothing, so its data and its name wait
// for the end of the batch. A file that replaces one is flushed on its own, before the rename.
// At the end, a batch that wrote a few new files flushes those files and their folders; a larger
// one flushes each file system it wrote to once (syncfs), which also waits for whatever else is
// being written there: other programs' downloads and copies, seconds at times.
constexpr std::size_t kFlushEachUpTo = 8;
struct Folder {
  dev_t device;
  ino_t inode;
};
std::mutex writtenLock;
std::vector<Folder> foldersSeen;  // looked through for leftovers since the last sync
struct FileSystem {
  dev_t device;
  int fd;  // a folder on it, opened before our writes, so that syncfs reports their errors
};
std::vector<FileSystem> fileSystemsWritten;
// The few new files named and the folders written to since the last sync, each by a descriptor
// of its own opened before the writes, so that their flushes report every failed write; none once
// there are more than kFlushEachUpTo of either.
std::vector<int> newFilesNamed, foldersWritten;
bool flushEach = true;

void closeAll(std::vector<int>& fds) noexcept {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Keeps a descriptor of `fd` in `list` for the flush at the end, while the batch is small enough
// for that; else gives up on flushing one by one. Called under writtenLock.
void keepForFlush(std::vector<int>& list, int fd) noexcept {
  if (!flushEach) return;
  if (list.size() < kFlushEachUpTo) {
    try {
      list.reserve(kFlushEachUpTo);
      const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (kept >= 0) {
        list.push_back(kept);
        return;
      }
    } catch (...) {
    }
  }
  flushEach = false;
  closeAll(newFilesNamed);
  closeAll(foldersWritten);
}

// A new file's data is flushed at the end of the batch, once it has its name.
void noteNewFileNamed(int fd) noexcept {
  std::lock_guard<std::mutex> lock(writtenLock);
  keepForFlush(newFilesNamed, fd);
}

// fsync, where a file system that cannot flush (EINVAL) has nothing to flush.
bool flushed(int fd) {
  return ::fsync(fd) == 0 || errno == EINVAL;
}

// The new file's data, before it gets a name: flushed when it replaces a file, else only sent
// on its way to the disk (without waiting), which SyncReplacedFiles() completes.
bool readyForItsName(int fd, bool replacing) {
  if (replacing) return flushed(fd);
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// Notes the target's folder and its file system for SyncReplacedFiles(); the first time after
// each sync, also removes what dead processes left there. A folder we may not read is neither.
void noteFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  auto seen = [&] {
    for (const Folder& f : foldersSeen)
      if (f.device == st.st_dev && f.inode == st.st_ino) return true;
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(writtenLock);
    if (seen()) {
      ::close(fd);
      return;
    }
  }
  // Outside the lock: two threads may both look through a new folder, which does no harm.
  removeAbandonedTemporaryFiles(fd);
  std::lock_guard<std::mutex> lock(writtenLock);
  if (!seen()) {
    foldersSeen.push_back({st.st_dev, st.st_ino});
    keepForFlush(foldersWritten, fd);
  }
  for (const FileSystem& f : fileSystemsWritten) {
    if (f.device == st.st_dev) {
      ::close(fd);
      return;
    }
  }
  fileSystemsWritten.push_back({st.st_dev, fd});
}

bool namedTemporaryFilesOnly() {
  static const bool named = [] {
    const char* value = std::getenv("QUILLON_TEST_NAMED_TEMPORARY_FILES");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return named;
}

}  // namespace

std::string TemporaryFileName(long pid, unsigned long long startTime, std::uint64_t unique) {
  char name[96];
  std::snprintf(name, sizeof name, "%s%s-%ld-%llu-%016llx%s", kTemporaryPrefix,
                machineTag().c_str(), pid, startTime, static_cast<unsigned long long>(unique),
                kTemporarySuffix);
  return name;
}

void SyncReplacedFiles() {
  std::vector<FileSystem> fileSystems;
  std::vector<int> files, folders;
  bool each = true;
  {
    std::lock_guard<std::mutex> lock(writtenLock);
    fileSystems.swap(fileSystemsWritten);
    files.swap(newFilesNamed);
    folders.swap(foldersWritten);
    each = std::exchange(flushEach, true);
    foldersSeen.clear();
  }
  int failed = 0;  // the errno of the first flush that failed
  const auto note = [&](bool ok) {
    if (!ok && failed == 0) failed = errno != 0 ? errno : EIO;
  };
  if (each) {
    // The files' data first, then the folders that hold their names.
    for (int fd : files) note(::fdatasync(fd) == 0 || errno == EINVAL);
    for (int fd : folders) note(flushed(fd));
  } else {
    for (const FileSystem& f : fileSystems) note(::syncfs(f.fd) == 0);
  }
  closeAll(files);
  closeAll(folders);
  for (const FileSystem& f : fileSystems) ::close(f.fd);
  if (failed != 0) throw StreamWriteError({failed});
}

void IgnoreFileSizeLimitSignal() noexcept {
  ::signal(SIGXFSZ, SIG_IGN);
}

void RemoveTemporaryFilesNow() noexcept {
  for (auto& slot : slots) {
    if (slot.ready.load()) ::unlink(slot.path);
  }
}

namespace {

// The owner and mode the new contents get: those of the file they replace, or what the user's
// umask allows for a new file.
void giveAttributes(int fd, bool replacing, const struct stat& old) {
  if (replacing) {
    // The new file stands in for the old one: same owner where we may give it, same mode.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    ::fchmod(fd, old.st_mode & 0777);
  } else {
    ::fchmod(fd, 0666 & ~processUmask());
  }
}

// A hidden name beside the target that nothing else uses, naming its owner: made with O_EXCL,
// or linked.
template <typename Make>
std::string freshTemporaryName(const std::string& folder, Make make) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const Owner self = thisProcess();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = folder + TemporaryFileName(self.pid, self.start, random());
    if (make(temp)) return temp;
    if (errno != EEXIST) break;
  }
  return std::string();
}

// The last step for a file written under the hidden name `temp`: closes it and, when it was
// written whole, renames it over the target; otherwise, or when that fails, removes it.
// `slot` is the name's place in the list a signal handler cleans up.
// `written` is false when writing failed with `writeError`.
void renameOver(const std::string& temp, int slot, int fd, bool written, int writeError,
                const std::string& target) {
  int err = writeError;
  const bool closed = ::close(fd) == 0;
  if (written && !closed) err = errno;
  const bool renamed = written && closed && ::rename(temp.c_str(), target.c_str()) == 0;
  if (written && closed && !renamed) err = errno;
  if (!renamed) ::unlink(temp.c_str());
  releaseSlot(slot);
  if (!written || !closed) throw StreamWriteError({err});
  if (!renamed) throw FileCreateError(target, {err});
}

// The same through a named temporary file, where the file system has no unnamed files.
void replaceThroughNamedFile(const std::string& target, std::span<const std::uint8_t> bytes,
                             bool replacing, const struct stat& old) {
  int fd = -1;
  const std::string temp = freshTemporaryName(folderOf(target), [&](const std::string& name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (temp.empty()) throw FileCreateError(target, {errno});
  const int slot = claimSlot(temp);  // a signal during the write still finds it
  bool written = writeAll(fd, bytes);
  if (written) {
    giveAttributes(fd, replacing, old);
    // Someone may have made the target meanwhile: then it is replaced like any other.
    const bool replacingNow = replacing || ::access(target.c_str(), F_OK) == 0;
    written = readyForItsName(fd, replacingNow);
    if (written && !replacingNow) noteNewFileNamed(fd);
  }
  renameOver(temp, slot, fd, written, written ? 0 : errno, target);
}

}  // namespace

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), flushed_(other.flushed_) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    flushed_ = other.flushed_;
  }
  return *this;
}

void PreparedFile::drop() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  flushed_ = false;
}

PreparedFile PrepareFile(const std::string& target, std::span<const std::uint8_t> bytes) noexcept {
  PreparedFile prepared;
  if (namedTemporaryFilesOnly()) return prepared;
  const std::string folder = folderOf(target);
  const int fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return prepared;
  struct stat old {};
  const bool replacing = ::lstat(target.c_str(), &old) == 0;
  if (!writeAll(fd, bytes) || !readyForItsName(fd, replacing)) {
    ::close(fd);
    return prepared;
  }
  prepared.fd_ = fd;
  prepared.flushed_ = replacing;
  return prepared;
}

void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes) {
  PreparedFile none;
  ReplaceFile(target, bytes, none);
}

void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& prepared) {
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
  noteFolder(folder);
  if (namedTemporaryFilesOnly()) return replaceThroughNamedFile(target, bytes, replacing, old);
  int fd = -1;
  bool sent = false;  // on its way to the disk, and on it if it replaces a file
  if (mine.ready()) {
    // Sent when it was written, and flushed then if a file of its name was there.
    sent = mine.flushed_ || !replacing;
    std::swap(fd, mine.fd_);
  } else {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        replaceThroughNamedFile(target, bytes, replacing, old);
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

  // Linking the unnamed file by its descriptor. ENOENT: no /proc to name it by, so it is
  // written again under a name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  auto linkAs = [&](const std::string& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  auto giveUp = [&](int err) {
    ::close(fd);
    if (err == ENOENT) return replaceThroughNamedFile(target, bytes, replacing, old);
    throw FileCreateError(target, {err});
  };

  if (!replacing) {
    // A new target appears in one step, complete.
    if (linkAs(target)) {
      noteNewFileNamed(fd);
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
  // An existing target is replaced by a rename from a hidden name, after the file is closed.
  const std::string temp = freshTemporaryName(folder, linkAs);
  if (temp.empty()) return giveUp(errno);
  renameOver(temp, claimSlot(temp), fd, true, 0, target);
}

}  // namespace sys
