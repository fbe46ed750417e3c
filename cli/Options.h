#pragma once

#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kVersion = "1.02";

inline constexpr const char* kUsage =
    "Usage: quillon-convert [OPTION]... PATH...\n"
    "Convert BMP files to baseline JPEG (JFIF) files at quality 70.\n"
    "\n"
    "Each PATH that is a file is converted to a JPEG file beside it, named by replacing\n"
    "the extension of its file name with .jpg; an existing file of that name is replaced.\n"
    "Each PATH that is a folder has every BMP file in it converted (regular files whose\n"
    "names end in .bmp in any letter case; hidden files are left out).\n"
    "\n"
    "  -j, --jobs N       convert N files at a time (default: one per core)\n"
    "  -q, --quiet        no progress line and no summary\n"
    "      --keep-date    give each JPEG file the modification time of its BMP file\n"
    "      --skip-existing  leave JPEG files that already exist as they are\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "      --             end of options: every argument after it is a PATH\n"
    "\n"
    "Each failure is reported on standard error as one line, and the other files are\n"
    "still converted. Exit status: 0 when every file was converted, 1 when any failed,\n"
    "2 for a usage error.\n";

struct Options {
  unsigned jobs = 0;  // 0: one per core
  bool quiet = false;
  bool keepDate = false;
  bool skipExisting = false;
  std::vector<std::string> paths;
};

enum class ParseResult { Run, Help, Version, Error };

// Reads the command line; on Error, `error` says what is wrong.
ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error);

}  // namespace cli
