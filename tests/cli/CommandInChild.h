#pragma once
// quillon-convert run as a process with what a case needs around it: bytes on standard input,
// an environment, limits or another user set in the child just before the program starts.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/ConvertCommand.h"
#include "support/TempFolder.h"

namespace clitest {

struct Command {
  std::vector<std::string> args;
  std::string input;  // standard input
  // NAME=value added to (or replacing in) the environment, after LC_ALL=C: the system's texts
  // are English unless a case asks for another locale.
  std::vector<std::string> env;
  std::function<void()> beforeStart;  // runs in the child, just before exec
};

inline testsupport::CommandResult Run(const std::string& folder, const Command& command) {
  testsupport::TempFolder capture;
  ::chmod(capture.path().c_str(), 0777);  // the child may run as another user
  const std::string in = capture / "in", out = capture / "out", err = capture / "err";
  testsupport::writeFile(in, command.input);
  std::vector<std::string> args{QUILLON_CONVERT};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> wanted{"LC_ALL=C"};
  wanted.insert(wanted.end(), command.env.begin(), command.env.end());
  for (const std::string& mine : wanted) {
    const std::string name = mine.substr(0, mine.find('=') + 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
    env.push_back(mine);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fdIn = ::open(in.c_str(), O_RDONLY);
    const int fdOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int fdErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fdIn < 0 || fdOut < 0 || fdErr < 0 || ::dup2(fdIn, 0) < 0 || ::dup2(fdOut, 1) < 0 ||
        ::dup2(fdErr, 2) < 0 || ::chdir(folder.c_str()) != 0) {
      ::_exit(126);
    }
    if (command.beforeStart) command.beforeStart();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(QUILLON_CONVERT, argv.data(), envp.data());
    ::_exit(127);
  }
  testsupport::CommandResult r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto o = testsupport::readFile(out), e = testsupport::readFile(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

}  // namespace clitest
