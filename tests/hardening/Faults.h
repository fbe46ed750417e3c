#pragma once
// What the fault tests share: the message a failure carries, a folder's entries (to see that
// nothing was left behind), pictures that do not compress away, the expected JPEG of a file,
// and quillon-convert run as a process.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversion/ConvertFile.h"
#include "conversion/EncodeBmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "support/BmpBuilder.h"
#include "support/ConvertCommand.h"
#include "support/TempFolder.h"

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

using Run = testsupport::CommandResult;

inline Run runConvert(const std::string& folder, std::vector<std::string> args) {
  return testsupport::RunConvertCommand(folder, std::move(args));
}

inline bool haveStrace() {
  return std::system("strace -V >/dev/null 2>&1") == 0;
}

// quillon-convert run under strace with `faults`, such as
// {"-e", "inject=pread64:error=EIO:when=25"}: the system's calls fail where the test says.
// The calls traced go to `trace`. `before` comes first on the command line (taskset -c 0).
inline Run runConvertWithFaults(const std::string& folder, std::vector<std::string> faults,
                                std::vector<std::string> args,
                                const std::string& trace = "/dev/null",
                                std::vector<std::string> before = {}) {
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), before.begin(), before.end());
  command.insert(command.end(), {"strace", "-f", "-qqq", "-o", trace});
  command.insert(command.end(), faults.begin(), faults.end());
  command.push_back("--");
  command.push_back(QUILLON_CONVERT);
  command.insert(command.end(), args.begin(), args.end());
  // The leak checker of a sanitizer build cannot work under strace, which holds the process.
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"))
    asan = std::string("ASAN_OPTIONS=") + old + ":detect_leaks=0";
  return testsupport::RunCommand(folder, std::move(command), {asan});
}

}  // namespace hardening
