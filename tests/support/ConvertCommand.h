#pragma once
// quillon-convert run as a process, as a user runs it. The including test is built with
// QUILLON_CONVERT defined as the program's path.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempFolder.h"

extern char** environ;

namespace testsupport {

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Runs `args` (the program first, found by its path) in `folder`, with the variables of
// `environment` ("NAME=value") set in ours, standard input empty, output captured.
inline CommandResult RunCommand(const std::string& folder, std::vector<std::string> args,
                                std::vector<std::string> environment = {}) {
  TempFolder capture;
  const std::string out = capture / "out", err = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view mine(*e);
    bool replaced = false;
    for (const auto& set : environment)
      replaced = replaced || mine.substr(0, mine.find('=') + 1) == set.substr(0, set.find('=') + 1);
    if (!replaced) envp.push_back(*e);
  }
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  std::filesystem::current_path(old);
  posix_spawn_file_actions_destroy(&actions);
  CommandResult r;
  if (spawned != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto o = readFile(out), e = readFile(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

// Runs quillon-convert with `args` in `folder`, standard input empty, output captured.
inline CommandResult RunConvertCommand(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), QUILLON_CONVERT);
  return RunCommand(folder, std::move(args));
}

}  // namespace testsupport
