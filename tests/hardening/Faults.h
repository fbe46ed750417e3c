#pragma once
// What the fault tests share: the message a failure carries, a folder's entries (to see that
// nothing was left behind), pictures that do not compress away, the expected JPEG of a file,
// and quillon-convert run as a process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversion/ConvertFile.h"
#include "conversion/EncodeBmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "support/BmpBuilder.h"
#include "support/TempFolder.h"

extern char** environ;

namespace hardening {

using Bytes = std::vector<std::uint8_t>;

// The message of the sys::Error that `action` throws; "" when it returns.
inline std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const sys::Error& e) {
    return e.what();
  }
  return "";
}

inline std::string failureOf(const std::string& name) {
  return messageOf([&] { conversion::ConvertFile(name); });
}

// The names in a folder, sorted, hidden ones (the temporary files) included.
inline std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A 24-bit picture of noise, which JPEG cannot shrink much.
inline Bytes noiseBmp(int width, int height, std::uint32_t seed) {
  Bytes rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (auto& b : rgb) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return testsupport::BmpBuilder::rgb24(width, height, rgb).build();
}

// The JPEG stream the conversion makes of these BMP bytes.
inline Bytes jpegOf(const Bytes& bmp) {
  graphics::JpegBuffer out;
  conversion::EncodeBmp(std::span<const std::uint8_t>(bmp), out);
  return Bytes(out.bytes().begin(), out.bytes().end());
}

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs quillon-convert with `args` in `folder`, standard input empty, output captured.
inline Run runConvert(const std::string& folder, std::vector<std::string> args) {
  testsupport::TempFolder capture;
  const std::string out = capture / "out", err = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), QUILLON_CONVERT);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, QUILLON_CONVERT, &actions, nullptr, argv.data(), environ);
  std::filesystem::current_path(old);
  posix_spawn_file_actions_destroy(&actions);
  Run r;
  if (spawned != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const Bytes o = testsupport::readFile(out), e = testsupport::readFile(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

}  // namespace hardening
