#pragma once
// libjpeg-turbo's own command-line tools as independent oracles for tests.
//
//   QUILLON_REQUIRE_CJPEG();                       // skips the test when cjpeg is not installed
//   auto expected = testsupport::CjpegOf(w, h, rgb);  // cjpeg -quality 70 of those pixels
//   auto other = testsupport::CjpegWith(w, h, rgb, 90, testsupport::CjpegSwitchesOf(options));
//
//   QUILLON_REQUIRE_DJPEG();
//   testsupport::Pnm picture = testsupport::DjpegOf(jpegBytes, {"-colors", "236"});
//
// CjpegOf writes the pixels (rows top first, r g b per pixel) as a binary PPM to a temporary
// folder and runs cjpeg with the settings of our encoder: quality 70 with baseline tables,
// the ISLOW DCT, the default 2x2 / 1x1 / 1x1 sampling and the standard Huffman tables (no
// -optimize, no -progressive). DjpegOf decodes with the ISLOW DCT into PPM or PGM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/graphics/Jpeg.h"

extern char** environ;

namespace testsupport {

// True when `program` is an executable file in one of the folders of PATH.
inline bool HaveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

#define QUILLON_REQUIRE_CJPEG()                                                      \
  do {                                                                               \
    if (!::testsupport::HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg not installed"; \
  } while (0)

#define QUILLON_REQUIRE_DJPEG()                                                      \
  do {                                                                               \
    if (!::testsupport::HaveProgram("djpeg")) GTEST_SKIP() << "djpeg not installed"; \
  } while (0)

// A folder under the system's temporary folder, removed with everything in it at scope end.
class OracleTempDir {
 public:
  OracleTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-oracle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OracleTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  OracleTempDir(const OracleTempDir&) = delete;
  OracleTempDir& operator=(const OracleTempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline bool WriteWholeFile(const std::filesystem::path& name, std::span<const std::uint8_t> bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `tool input args... -outfile output` with stderr silenced and returns what it wrote.
// djpeg exits with 2 after a warning (a truncated file), which is no failure here.
inline std::vector<std::uint8_t> RunOracle(const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::span<const std::uint8_t> input) {
  OracleTempDir dir;
  if (!dir.ok()) {
    ADD_FAILURE() << "cannot make a temporary folder for " << tool;
    return {};
  }
  const std::string in = (dir / "input").string(), out = (dir / "output").string();
  if (!WriteWholeFile(in, input)) {
    ADD_FAILURE() << "cannot write the input of " << tool;
    return {};
  }
  std::vector<std::string> words{tool};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"-outfile", out, in});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << tool;
    return {};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
    ADD_FAILURE() << tool << " failed with status " << status;
    return {};
  }
  return ReadWholeFile(out);
}

// cjpeg's file for `rgb` (width * height * 3 bytes, rows top first).
inline std::vector<std::uint8_t> CjpegOf(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgb) {
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  return RunOracle("cjpeg", {"-quality", "70", "-baseline", "-dct", "int"}, ppm);
}

// cjpeg's file for `rgb` at `quality` with baseline tables and the ISLOW DCT, plus `switches`
// (say "-optimize" or "-sample", "1x1"), and with `icc` as the profile of -icc when not empty.
inline std::vector<std::uint8_t> CjpegWith(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgb, int quality,
                                           const std::vector<std::string>& switches,
                                           std::span<const std::uint8_t> icc = {}) {
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  std::vector<std::string> args{"-quality", std::to_string(quality), "-baseline", "-dct", "int"};
  args.insert(args.end(), switches.begin(), switches.end());
  OracleTempDir dir;
  if (!icc.empty()) {
    const std::string profile = (dir / "profile.icc").string();
    if (!dir.ok() || !WriteWholeFile(profile, icc)) {
      ADD_FAILURE() << "cannot write the profile for cjpeg";
      return {};
    }
    args.insert(args.end(), {"-icc", profile});
  }
  return RunOracle("cjpeg", args, ppm);
}

// cjpeg's switches for what `options` ask besides the quality: -optimize, -progressive,
// -grayscale, and -sample 2x1 or 1x1 (2x2 being its default; a greyscale file has no chroma to
// sample).
inline std::vector<std::string> CjpegSwitchesOf(const graphics::JpegOptions& options) {
  std::vector<std::string> switches;
  if (options.optimize) switches.push_back("-optimize");
  if (options.progressive) switches.push_back("-progressive");
  if (options.grayscale) {
    switches.push_back("-grayscale");
  } else if (options.sampling == graphics::JpegSampling::HalfWide) {
    switches.insert(switches.end(), {"-sample", "2x1"});
  } else if (options.sampling == graphics::JpegSampling::Full) {
    switches.insert(switches.end(), {"-sample", "1x1"});
  }
  return switches;
}

// Every combination of the options at each of `qualities`; a greyscale file's sampling is
// among them, which must change nothing.
inline std::vector<graphics::JpegOptions> EveryJpegOptions(std::initializer_list<int> qualities) {
  std::vector<graphics::JpegOptions> all;
  for (const int quality : qualities)
    for (const bool optimize : {false, true})
      for (const bool progressive : {false, true})
        for (const bool grayscale : {false, true})
          for (const auto sampling :
               {graphics::JpegSampling::Half, graphics::JpegSampling::HalfWide,
                graphics::JpegSampling::Full}) {
            all.push_back({quality, optimize, progressive, sampling, grayscale});
          }
  return all;
}

// How `options` read in a test's message.
inline std::string DescribeJpegOptions(const graphics::JpegOptions& options) {
  std::string text = "quality " + std::to_string(options.quality);
  for (const std::string& s : CjpegSwitchesOf(options)) text += " " + s;
  return text;
}

// A decoded PPM (channels 3) or PGM (channels 1).
struct Pnm {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Parses the binary PPM / PGM that djpeg writes (maxval 255, no comments).
inline Pnm ParsePnm(const std::vector<std::uint8_t>& file) {
  Pnm result;
  std::string text(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 64));
  std::istringstream in(text);
  std::string magic;
  unsigned maxval = 0;
  in >> magic >> result.width >> result.height >> maxval;
  if (!in || (magic != "P5" && magic != "P6") || maxval != 255) {
    ADD_FAILURE() << "not a PPM or PGM of maxval 255";
    return {};
  }
  result.channels = magic == "P6" ? 3 : 1;
  std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;  // one whitespace byte
  std::size_t size = std::size_t{result.width} * result.height * result.channels;
  if (file.size() < start + size) {
    ADD_FAILURE() << "PNM pixel data cut short";
    return {};
  }
  result.pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(start),
                       file.begin() + static_cast<std::ptrdiff_t>(start + size));
  return result;
}

// djpeg's decoding of `jpeg` with the ISLOW DCT, plus `args` (for instance "-colors", "236").
inline Pnm DjpegOf(std::span<const std::uint8_t> jpeg, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all{"-pnm", "-dct", "int"};
  all.insert(all.end(), args.begin(), args.end());
  return ParsePnm(RunOracle("djpeg", all, jpeg));
}

}  // namespace testsupport
