#include "platform/sys/CurrentDirectory.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/sys/Errors.h"

namespace sys {

namespace {

[[noreturn]] void fail(int err) {
  throw InOutError(InOutError::codeForErrno(err));
}

// One open folder, closed with the object.
class FolderHandle {
 public:
  explicit FolderHandle(int fd) : fd_(fd) {}
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens `path` one stretch below PATH_MAX at a time, each stretch relative to the folder the
// stretch before it reached, so that the whole may be as long as it likes: the kernel limits
// one name given to it, not the depth of a folder. The stretches resolve "..", links and
// missing folders exactly as the whole path would. O_PATH asks no read access of the folders,
// and O_DIRECTORY refuses anything else before it is opened, so a FIFO never blocks. Returns
// the descriptor, or minus the errno.
int openFolderByStretches(const std::string& path) {
  constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  constexpr std::size_t stretchLimit = PATH_MAX - 1;
  std::string_view rest = path;
  FolderHandle folder(::open(rest.front() == '/' ? "/" : ".", flags));
  if (folder.fd() < 0) return -errno;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t cut = rest.size();
    if (cut > stretchLimit) {
      // Cut at the last separator that keeps the stretch short enough; a single name longer
      // than that cannot exist, and the system says so.
      cut = rest.substr(0, stretchLimit + 1).rfind('/');
      if (cut == std::string_view::npos || cut == 0) return -ENAMETOOLONG;
    }
    std::string stretch(rest.substr(0, cut));
    int next = ::openat(folder.fd(), stretch.c_str(), flags);
    if (next < 0) return -errno;
    folder.reset(next);
    rest.remove_prefix(cut);
  }
  return folder.release();
}

}  // namespace

std::string GetCurrentDir() {
  // The system call gives up above a page; the C library then walks up the folders itself
  // when given room enough.
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) fail(errno);
    buffer.resize(buffer.size() * 2);
  }
}

int ChangeCurrentDir(const std::string& path) {
  // chdir() on a FIFO or device fails with ENOTDIR at once; it never opens the node.
  if (::chdir(path.c_str()) == 0) return 0;
  if (errno != ENAMETOOLONG || path.empty()) return errno;
  // Deeper than one name the system takes: reach the folder a stretch at a time, then make it
  // current in one step, so that a failure on the way changes nothing.
  const int fd = openFolderByStretches(path);
  if (fd < 0) return -fd;
  FolderHandle folder(fd);
  return ::fchdir(folder.fd()) == 0 ? 0 : errno;
}

void SetCurrentDir(const std::string& path) {
  if (const int err = ChangeCurrentDir(path); err != 0) fail(err);
}

}  // namespace sys
