#include "platform/sys/TemporaryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

namespace sys {

namespace {

constexpr char kPrefix[] = ".quillon-";
constexpr char kSuffix[] = ".tmp";

// Takes the lock that says the file is in use: a write lock on the whole file, held by its open
// file description (not by the process, so it is the same in any namespace, and not dropped by
// closing another descriptor of the file). Returns 0 or the errno.
int hold(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// Whether a lock is refused because another holds one, rather than because the file system
// keeps no locks.
bool heldByAnother(int err) {
  return err == EAGAIN || err == EACCES;
}

// A seed from the system's random bytes; the clock and the thread where it has none to give.
// (std::random_device asks the processor what it has first: cpuid, which a virtual machine
// traps, in each process that names a temporary file.)
std::uint64_t seed() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  return static_cast<std::uint64_t>(std::time(nullptr)) ^
         (static_cast<std::uint64_t>(::gettid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&value);
}

std::string freshName(const std::string& folder) {
  static thread_local std::mt19937_64 random{seed()};
  const std::uint64_t high = random(), low = random();
  return folder + TemporaryFileName(high, low);
}

// The characters of `text` from `at` on are `count` lower-case hexadecimal digits.
bool hexDigits(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool decimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

enum class Kind { NotOurs, Held, Older };

// Ours, ".quillon-<32 hex>.tmp", held while their owner lives; or the names of earlier
// versions, which held nothing: ".quillon-<16 hex>.tmp" and
// ".quillon-<8 hex>-<pid>-<start>-<16 hex>.tmp".
Kind kindOf(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return Kind::NotOurs;
  const std::string_view middle =
      name.substr(sizeof kPrefix - 1, name.size() - (sizeof kPrefix - 1) - (sizeof kSuffix - 1));
  if (middle.size() == 32 && hexDigits(middle, 0, 32)) return Kind::Held;
  if (middle.size() == 16 && hexDigits(middle, 0, 16)) return Kind::Older;
  // <8 hex>-<pid>-<start>-<16 hex>
  if (middle.size() < 8 + 1 + 1 + 1 + 1 + 1 + 16 || !hexDigits(middle, 0, 8) || middle[8] != '-' ||
      !hexDigits(middle, middle.size() - 16, 16) || middle[middle.size() - 17] != '-') {
    return Kind::NotOurs;
  }
  const std::string_view ids = middle.substr(9, middle.size() - 9 - 17);
  const std::size_t dash = ids.find('-');
  if (dash == std::string_view::npos || !decimalDigits(ids.substr(0, dash)) ||
      !decimalDigits(ids.substr(dash + 1))) {
    return Kind::NotOurs;
  }
  return Kind::Older;
}

// No replacement takes a day between writing its file and renaming it.
constexpr std::time_t kDay = 24 * 60 * 60;

bool dayOld(const struct stat& st) {
  return st.st_mtime < std::time(nullptr) - kDay;
}

// Whether the temporary file `name` in the folder is no one's: it is ours to remove once we
// hold it (which no one else can then), or, where the file system keeps no locks, once a day
// old. What cannot be opened (another user's) is left alone.
bool abandoned(int folderFd, const char* name, Kind kind) {
  const int fd =
      ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool gone = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (kind == Kind::Older) {
      gone = dayOld(st);
    } else {
      // A read lock, which a file open for reading may take: it is refused while the owner
      // holds its write lock.
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      const int err = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
      gone = err == 0 || (!heldByAnother(err) && dayOld(st));
    }
  }
  // Removed while we hold it: an owner that made it just now and has not yet taken its lock
  // finds it gone (or cannot take the lock) and makes another.
  if (gone) ::unlinkat(folderFd, name, 0);
  ::close(fd);
  return gone;
}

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
// Counts the slots given back, for a name that found none free to wait on; and the names
// waiting, so that a slot given back wakes no one when none waits.
constinit std::atomic<unsigned> slotsGivenBack{0};
constinit std::atomic<int> namesWaiting{0};

// Takes a free slot for `path`; -1 when none is free.
int takeSlot(const std::string& path) noexcept {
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

}  // namespace

std::string TemporaryFileName(std::uint64_t high, std::uint64_t low) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%016llx%016llx%s", kPrefix,
                static_cast<unsigned long long>(high), static_cast<unsigned long long>(low),
                kSuffix);
  return name;
}

std::string LinkTemporaryFile(int fd, const std::string& folder) {
  const int err = hold(fd);
  if (heldByAnother(err)) return {};  // not for an unnamed file of ours
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName(folder);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

std::string CreateTemporaryFile(const std::string& folder, int& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName(folder);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    // A cleanup may have taken the file between its making and our lock: then it holds the
    // lock, or has removed the file already.
    const int err = hold(fd);
    struct stat st {};
    if (!heldByAnother(err) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return name;
    ::close(fd);
    fd = -1;
  }
  errno = EEXIST;
  return {};
}

void RemoveAbandonedTemporaryFiles(int folderFd) noexcept {
  // The listing is read straight from the folder's own descriptor, from where it stands: a
  // directory stream would open the folder once more and ask its flags twice.
  alignas(struct dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(folderFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (entry->d_reclen == 0 || entry->d_reclen > n - at) return;
      const Kind kind = kindOf(entry->d_name);
      if (kind != Kind::NotOurs) abandoned(folderFd, entry->d_name, kind);
      at += entry->d_reclen;
    }
  }
}

// With every slot taken (more files written at once than there are slots: -j 300), the name
// waits for one to be given back rather than go unlisted, which would leave its file behind
// after a stop whose grace ran out.
ListedTemporaryFile::ListedTemporaryFile(const std::string& path) noexcept : slot_(-1) {
  if (path.size() > PATH_MAX) return;
  slot_ = takeSlot(path);
  if (slot_ >= 0) return;
  namesWaiting.fetch_add(1);
  for (;;) {
    const unsigned givenBack = slotsGivenBack.load();
    slot_ = takeSlot(path);
    if (slot_ >= 0) break;
    slotsGivenBack.wait(givenBack);  // at once when one was given back since the count was read
  }
  namesWaiting.fetch_sub(1);
}

ListedTemporaryFile::~ListedTemporaryFile() {
  if (slot_ < 0) return;
  slots[slot_].ready.store(false);
  slots[slot_].used.store(false);
  slotsGivenBack.fetch_add(1);
  if (namesWaiting.load() > 0) slotsGivenBack.notify_all();
}

void RemoveTemporaryFilesNow() noexcept {
  for (auto& slot : slots) {
    if (slot.ready.load()) ::unlink(slot.path);
  }
}

}  // namespace sys
