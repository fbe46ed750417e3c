#include "cli/Options.h"

#include <charconv>
#include <string_view>

namespace cli {

namespace {

bool parseJobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 4096) {
    return false;
  }
  jobs = value;
  return true;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      return ParseResult::Help;
    } else if (arg == "-V" || arg == "--version") {
      return ParseResult::Version;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--keep-date") {
      options.keepDate = true;
    } else if (arg == "--skip-existing") {
      options.skipExisting = true;
    } else if (arg == "-j" || arg == "--jobs" || arg.starts_with("--jobs=") ||
               (arg.starts_with("-j") && arg.size() > 2)) {
      std::string_view value;
      if (arg.starts_with("--jobs=")) {
        value = arg.substr(7);
      } else if (arg.starts_with("-j") && arg.size() > 2) {
        value = arg.substr(2);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        error = "option '" + std::string(arg) + "' needs a number";
        return ParseResult::Error;
      }
      if (!parseJobs(value, options.jobs)) {
        error = "invalid number of jobs: '" + std::string(value) + "'";
        return ParseResult::Error;
      }
    } else {
      error = "unknown option '" + std::string(arg) + "'";
      return ParseResult::Error;
    }
  }
  if (options.paths.empty()) {
    error = "no PATH given";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

}  // namespace cli
