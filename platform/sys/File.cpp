#include "platform/sys/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "platform/sys/Errors.h"

namespace sys {

InputFile::InputFile(const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileOpenError(name);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw FileOpenError(name);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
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
      throw StreamReadError();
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
  char path[PATH_MAX + 1];
};
Slot slots[kSlots];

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
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void RemoveTemporaryFilesNow() noexcept {
  for (auto& slot : slots) {
    if (slot.ready.load()) ::unlink(slot.path);
  }
}

void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes) {
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // Only a plain file we may write is replaced; a link is never followed nor replaced.
    if (!S_ISREG(st.st_mode)) throw FileCreateError(target);
    int probe = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) throw FileCreateError(target);
    ::close(probe);
    mode = st.st_mode & 0777;
    keepMode = true;
  } else if (errno != ENOENT) {
    throw FileCreateError(target);
  }

  const std::string folder = folderOf(target);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".quillon-%016llx.tmp",
                  static_cast<unsigned long long>(random()));
    temp = folder + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw FileCreateError(target);
  int slot = claimSlot(temp);

  auto fail = [&](bool createFailure) {
    ::close(fd);
    ::unlink(temp.c_str());
    releaseSlot(slot);
    if (createFailure) throw FileCreateError(target);
    throw StreamWriteError();
  };

  if (!writeAll(fd, bytes)) fail(false);
  if (keepMode) {
    // The new file stands in for the old one: same owner where we may give it, same mode.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
    ::fchmod(fd, mode);
  } else {
    // A new file gets what the user's umask allows, as any newly created file would.
    ::fchmod(fd, 0666 & ~processUmask());
  }
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(temp.c_str());
    releaseSlot(slot);
    throw StreamWriteError();
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    releaseSlot(slot);
    throw FileCreateError(target);
  }
  releaseSlot(slot);
}

}  // namespace sys
