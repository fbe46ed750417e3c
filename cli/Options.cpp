/*
 * Turns the command line into an Options value in two stages. The getopt_long loop stores each
 * option and checks its argument by itself; once it has run to the end, the remaining arguments
 * become the paths, and the combinations that depend on them are checked. The loop stops at the
 * first error, help or version request, and the second stage is then skipped. getopt keeps its
 * position in global variables, so two threads must not parse at once.
 */
#include "cli/Options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

namespace cli {

namespace {

// Accepts decimal digits that fill the whole text and give a value from low to high. from_chars
// skips no spaces and takes no sign here, so "", " 5", "+5", "-1" and "12x" fail, as does a value
// too large for unsigned. On failure `number` is left as it was.
bool parseNumber(std::string_view text, unsigned low, unsigned high, unsigned& number) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  number = value;
  return true;
}

// Codes for long options without a short letter. They start at 256, above any character code, so
// none can equal a letter that getopt_long returns for a short option.
enum LongOnly {
  kKeepDate = 256,
  kSkipExisting,
  kQuality,
  kJson,
  kOptimize,
  kProgressive,
  kSampling,
  kGrayscale,
  kKeepMetadata,
  kWatch
};

// The last member is what getopt_long returns, so a long option with a short letter reaches the
// same case as that letter. Both spellings of grayscale share one code. The row of nulls ends the
// table and must stay last.
constexpr struct option kLongOptions[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"output", required_argument, nullptr, 'o'},
    {"recursive", no_argument, nullptr, 'r'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"quality", required_argument, nullptr, kQuality},
    {"json", no_argument, nullptr, kJson},
    {"optimize", no_argument, nullptr, kOptimize},
    {"progressive", no_argument, nullptr, kProgressive},
    {"sampling", required_argument, nullptr, kSampling},
    {"grayscale", no_argument, nullptr, kGrayscale},
    {"greyscale", no_argument, nullptr, kGrayscale},
    {"keep-metadata", no_argument, nullptr, kKeepMetadata},
    {"keep-date", no_argument, nullptr, kKeepDate},
    {"watch", no_argument, nullptr, kWatch},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  // getopt's own messages begin with argv[0]: the program's name, however it was started.
  char name[] = "quillon-convert";
  // argv[0] points to a local array during the parse, so it has to be put back before returning.
  // That is why errors set `result` and fall through to the end instead of returning early.
  char* const started = argv[0];
  argv[0] = name;
  ParseResult result = ParseResult::Run;
  opterr = 1;
  // Starts the scan at the first argument, whatever an earlier use of getopt left here.
  optind = 1;
  int c = 0;
  // The result is tested before the next option is fetched, so with "-h --quality 0" the help is
  // given and the bad quality is never looked at.
  while (result == ParseResult::Run &&
         (c = ::getopt_long(argc, argv, "j:qo:rnhV", kLongOptions, nullptr)) != -1) {
    unsigned number = 0;
    switch (c) {
      case 'j':
        if (!parseNumber(optarg, 1, 4096, number)) {
          error = "invalid number of jobs: '" + std::string(optarg) + "' (1 to 4096)";
          result = ParseResult::Error;
        }
        // Also reached after a bad number, which stores 0; the result is Error by then. When an
        // option is repeated, the last one counts: "-j 2 -j 4" gives 4.
        options.jobs = number;
        break;
      case kQuality:
        if (!parseNumber(optarg, 1, 100, number)) {
          error = "invalid quality: '" + std::string(optarg) + "' (1 to 100)";
          result = ParseResult::Error;
        }
        options.quality = static_cast<int>(number);
        break;
      case kSampling: {
        const std::string_view text = optarg;
        if (text == "4:2:0") {
          options.sampling = Options::Sampling::S420;
        } else if (text == "4:2:2") {
          options.sampling = Options::Sampling::S422;
        } else if (text == "4:4:4") {
          options.sampling = Options::Sampling::S444;
        } else {
          error = "invalid sampling: '" + std::string(optarg) + "' (4:2:0, 4:2:2 or 4:4:4)";
          result = ParseResult::Error;
        }
        break;
      }
      case kOptimize:
        options.optimize = true;
        break;
      case kProgressive:
        options.progressive = true;
        break;
      case kGrayscale:
        options.grayscale = true;
        break;
      case kKeepMetadata:
        options.keepMetadata = true;
        break;
      case 'o':
        // An empty `output` stands for writing beside the sources, so an empty argument would pass
        // for no -o at all.
        if (*optarg == '\0') {
          error = "the output folder's name is empty";
          result = ParseResult::Error;
        }
        options.output = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'r':
        options.recursive = true;
        break;
      case 'n':
        options.dryRun = true;
        break;
      case kJson:
        options.json = true;
        break;
      case kKeepDate:
        options.keepDate = true;
        break;
      case kSkipExisting:
        options.skipExisting = true;
        break;
      case kWatch:
        options.watch = true;
        break;
      case 'h':
        result = ParseResult::Help;
        break;
      case 'V':
        result = ParseResult::Version;
        break;
      default:  // getopt has printed what is wrong
        // An empty text tells the caller that there is nothing left to print.
        error.clear();
        result = ParseResult::Error;
        break;
    }
  }
  if (result == ParseResult::Run) {
    // getopt_long has moved the arguments that are not options behind the options, so "a.bmp -q
    // b.bmp" leaves both files from optind on, in their order.
    for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
    bool standardInput = false;
    // The comparison is exact: a file really named "-" can be given as "./-". A "-" after "--"
    // still means standard input.
    for (const std::string& path : options.paths) standardInput = standardInput || path == "-";
    if (options.paths.empty()) {
      error = "no PATH given";
      result = ParseResult::Error;
    } else if (standardInput && options.watch) {
      error = "--watch watches folders, not '-' (standard input)";
      result = ParseResult::Error;
    } else if (standardInput &&
               (options.paths.size() > 1 || !options.output.empty() || options.recursive ||
                options.dryRun || options.json || options.keepDate || options.skipExisting)) {
      // The JPEG file is all that goes to standard output.
      error =
          "'-' (standard input) is the only PATH when given, and goes with no -o, -r, -n, "
          "--json, --keep-date or --skip-existing";
      result = ParseResult::Error;
    }
  }
  argv[0] = started;
  return result;
}

}  // namespace cli
