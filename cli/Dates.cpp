/*
 * Copies one file's modification time, to the nanosecond, onto another, and drops errors so that
 * the caller learns nothing of them.
 */
#include "cli/Dates.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace cli {

void KeepDate(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // The access time stays as it is; tv_sec is ignored with this value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = st.st_mtim;
  ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace cli
