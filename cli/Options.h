/*
 * Holds what a command line can ask for, the help that describes it and the parser's interface.
 * ParseOptions fills an Options that starts from the defaults below, and its ParseResult says
 * whether that value may be used for a run. The planner then reads the paths, the output folder
 * and the recursive flag from it to list the jobs. The help text and the parser are separate, so
 * an option that is added or changed needs both edited, along with the field here.
 */
#pragma once

#include <string>
#include <vector>

#include "Version.h"
#include "platform/graphics/Jpeg.h"

namespace cli {

// The macro comes from Version.h and has to give a constant string, since this is evaluated at
// compile time.
inline constexpr const char* kVersion = QUILLON_VERSION;

// One string, joined by the compiler from adjacent literals, so each line needs its own \n and a
// comma between two of them would break the build. Limits and defaults are written out by hand
// here: the range 1 to 100 for the quality repeats the one in ParseOptions, and 4:2:0 repeats the
// default of `sampling`. The assertion below guards the default quality alone. The parser also
// takes --greyscale and limits -j to 4096, neither of which is told here.
inline constexpr const char* kUsage =
    "Usage: quillon-convert [OPTION]... PATH...\n"
    "Convert BMP files to baseline JPEG (JFIF) files, at quality 70 unless told otherwise.\n"
    "\n"
    "Each PATH that is a file is converted to a JPEG file beside it, named by replacing\n"
    "the extension of its file name with .jpg; an existing file of that name is replaced.\n"
    "Each PATH that is a folder has every BMP file in it converted (regular files whose\n"
    "names end in .bmp in any letter case; hidden files are left out), and its report is\n"
    "printed. A PATH of - reads one BMP file from standard input and writes the JPEG file\n"
    "to standard output.\n"
    "\n"
    "  -o, --output DIR   write the JPEG files under DIR instead of beside their BMP files,\n"
    "                     keeping the layout below each folder PATH (folders are made)\n"
    "  -r, --recursive    convert the BMP files of subfolders too (not hidden ones, and not\n"
    "                     through symbolic links)\n"
    "      --quality N    JPEG quality from 1 to 100 (default 70, the files of the window)\n"
    "      --optimize     optimal Huffman tables: a smaller file, the same pixels\n"
    "      --progressive  progressive JPEG, libjpeg's standard progression (its tables\n"
    "                     optimal too): smaller still, shown coarse to fine while loading\n"
    "      --sampling S   chroma sampling 4:2:0 (the default: colour at half the width and\n"
    "                     height), 4:2:2 (at half the width) or 4:4:4 (at full size,\n"
    "                     sharper coloured text and edges in a larger file)\n"
    "      --grayscale    a greyscale JPEG file of one component (--sampling has nothing\n"
    "                     to do then)\n"
    "      --keep-metadata  keep the BMP file's ICC profile (one embedded in a version 5\n"
    "                     header; a linked one is never opened) and its resolution, as\n"
    "                     the JFIF density in dots per inch\n"
    "  -j, --jobs N       convert N files at a time (default: one per usable CPU)\n"
    "      --skip-existing  leave JPEG files that already exist as they are\n"
    "      --keep-date    give each JPEG file the modification time of its BMP file\n"
    "  -n, --dry-run      print what would be converted to what, and write nothing\n"
    "      --watch        watch each folder PATH instead, and convert every BMP file that\n"
    "                     is written into it or moved in, once it is complete (closed after\n"
    "                     writing, or renamed in); with -r its subfolders too, those made\n"
    "                     later included; SIGINT, SIGTERM or SIGHUP end it with the\n"
    "                     reports, and exit status 0 or 1\n"
    "      --json         print one JSON object a file on standard output instead of the\n"
    "                     reports: source, target, status, and message when it failed\n"
    "  -q, --quiet        no progress line, no folder reports and no summary: nothing but\n"
    "                     what --json or -n asks for, and the failures on standard error\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "      --             end of options: every argument after it is a PATH\n"
    "\n"
    "Each failure is reported on standard error as one line naming the file, and the other\n"
    "files are still converted. Two BMP files that would give one JPEG file (a.bmp, a.BMP)\n"
    "are found before the run starts: the first in order is converted, the others fail. A\n"
    "JPEG file is never written over a BMP file of the run.\n"
    "\n"
    "Without --optimize, --progressive, --sampling, --grayscale and --keep-metadata the\n"
    "files are those of the window, byte for byte; with them, byte for byte what libjpeg's\n"
    "cjpeg writes for the same pixels with -optimize, -progressive, -sample 2x2, 2x1 or\n"
    "1x1, -grayscale and -icc (only the density being the BMP file's). A large picture\n"
    "is encoded on several threads with any of them.\n"
    "\n"
    "Exit status: 0 when every file was converted or skipped, 1 when any failed or a PATH\n"
    "could not be read, 2 for a usage error, 128 + the signal's number when interrupted\n"
    "(a --watch ended by a signal gives 0 or 1, as above).\n"
    "\n"
    "Examples:\n"
    "  quillon-convert .                     every BMP file of the current folder\n"
    "  quillon-convert -r -o ../jpeg scans   the tree below scans, mirrored under ../jpeg\n"
    "  quillon-convert --quality 90 - < a.bmp > a.jpg\n"
    "  quillon-convert --progressive --sampling 4:4:4 --keep-metadata shots\n"
    "  quillon-convert -n -r .               what a run would do\n"
    "  quillon-convert --watch -o ../jpeg inbox   each BMP file put in inbox, as it comes\n";
// The help gives the default quality in words.
static_assert(graphics::kJpegQuality == 70);

// The initial values are the behaviour without options, and ParseOptions writes a field just when
// its option is given, so it should be handed a fresh Options: flags already set stay set, and
// paths are added to those present. The fields are plain data with no checks of their own; ranges
// and combinations are checked by ParseOptions, and code that fills an Options by itself has to
// keep to them.
struct Options {
  // From the command line this is 1 to 4096; an explicit 0 is refused, so 0 can stand for no
  // choice made.
  unsigned jobs = 0;  // 0: one per CPU the process may use
  bool quiet = false;
  bool keepDate = false;
  bool skipExisting = false;
  bool recursive = false;
  // Refused together with "-", as are `json`, `keepDate`, `skipExisting`, `recursive` and an
  // output folder, while `quiet` and the encoding options are allowed with it.
  bool dryRun = false;
  bool json = false;
  bool watch = false;
  // From 1 to 100 after a successful parse. The default is the shared constant of the graphics
  // code, so changing it there changes this too and stops the build at the assertion above until
  // the help is revised.
  int quality = graphics::kJpegQuality;
  bool optimize = false;
  bool progressive = false;
  bool grayscale = false;
  bool keepMetadata = false;
  // Named after the digits of the option's argument: "4:2:2" gives S422. It may be set along with
  // `grayscale`; the parser accepts both in either order and leaves both fields as given.
  enum class Sampling { S420, S422, S444 } sampling = Sampling::S420;
  // Kept as typed, with or without a slash at the end; the planner adds one where it is needed
  // when it joins a target to it.
  std::string output;  // empty: beside the sources
  // In command line order, which matters: of two files with the same target, the planner keeps the
  // one that comes first. Not empty after a parse that returns Run, and "-" is then the sole entry
  // if it is there. Whether a path exists is not checked while parsing.
  std::vector<std::string> paths;
};

// Run is the one result after which the paths are filled in and the combinations checked. After
// Help, Version or Error the Options may hold just the part read before the parse stopped, and no
// PATH is needed for the first two.
enum class ParseResult { Run, Help, Version, Error };

// Reads the command line as GNU tools do (getopt_long: bundled short options, abbreviated long
// ones, options after PATHs). On Error, `error` says what is wrong, or is empty when getopt
// has already said it.
ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error);

}  // namespace cli
