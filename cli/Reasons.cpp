#include "cli/Reasons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cli {

namespace {

// Why a source could not be opened, as the system tells it once more.
std::string openReason(const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReasonOf(errno);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (stated && S_ISDIR(st.st_mode)) return ReasonOf(EISDIR);
  if (stated && !S_ISREG(st.st_mode)) return "not a regular file";
  return {};
}

// Why a target could not be created: what stands in its place, or its folder, or `err`.
std::string createReason(const std::string& target, int err) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ReasonOf(EISDIR);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) {
      return ReasonOf(EACCES);
    }
  }
  if (::access(FolderPartOf(target).c_str(), W_OK | X_OK) != 0) return ReasonOf(errno);
  return err != 0 ? ReasonOf(err) : std::string();
}

}  // namespace

std::string WithReason(const std::string& message, const std::string& reason) {
  return reason.empty() ? message : message + " (" + reason + ")";
}

Result Described(const sys::Error& e, const Job& job, int err) {
  Result r{Outcome::Failed, false, job.source, e.what()};
  if (dynamic_cast<const sys::FileOpenError*>(&e) != nullptr) {
    r.message = WithReason(r.message, openReason(job.source));
  } else if (dynamic_cast<const sys::FileCreateError*>(&e) != nullptr) {
    r.subject = job.target;
    r.message = WithReason(r.message, createReason(job.target, err));
  } else if (dynamic_cast<const sys::StreamWriteError*>(&e) != nullptr) {
    r.subject = job.target;
    r.message = WithReason(r.message, err != 0 ? ReasonOf(err) : std::string());
  } else if (dynamic_cast<const sys::StreamReadError*>(&e) != nullptr && err != 0) {
    r.message = WithReason(r.message, ReasonOf(err));
  }
  return r;
}

}  // namespace cli
