#pragma once
// Runs a check in a child process, as an unprivileged user when the tests run as root, so that
// permission cases mean what they say. The check's result is the child's exit status.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace testsupport {

inline constexpr uid_t kNobody = 65534;

// Runs `check` in a child; when `dropPrivileges` and we are root, the child becomes nobody
// first. Returns the child's exit status, or -1 when it died.
inline int runInChild(const std::function<int()>& check, bool dropPrivileges) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dropPrivileges && ::geteuid() == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    }
    ::_exit(check());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
