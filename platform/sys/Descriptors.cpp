#include "platform/sys/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sys {

namespace {

// The files a batch keeps open until they are flushed, their folders, and each thread's input
// and output, with room to spare: the table grows in powers of two, so this is its size.
constexpr rlim_t kRoom = 1024;

}  // namespace

void MakeRoomForOpenFiles() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t room = kRoom;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < room) room = limit.rlim_cur;
  if (room < 2) return;
  // A copy of a descriptor at the table's last place grows the table to hold it; the lowest
  // free place from there is taken, so no descriptor in use is touched. Standard input serves,
  // or where it is closed the root folder opened for a moment.
  const int last = static_cast<int>(room - 1);
  int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, last);
  if (copy < 0) {
    const int root = ::open("/", O_PATH | O_CLOEXEC);
    if (root < 0) return;
    copy = ::fcntl(root, F_DUPFD_CLOEXEC, last);
    ::close(root);
  }
  if (copy >= 0) ::close(copy);
}

}  // namespace sys
