/*
 * Turns counts and durations into text and draws one self-overwriting status line on standard
 * error. Whether to draw is decided once, at construction; start() sets the moment the rate is
 * measured from, and show() works out everything else from its two counts. clear() acts only while
 * a line is on screen.
 */
#include "cli/Progress.h"

#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/UsersLocale.h"

namespace cli {

std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // One digit is written alike in every locale: a run that counts no further takes no part
  // of it for its numbers.
  if (n < 10) return digits;
  TakeUsersNumbers();
  const struct lconv* numbers = std::localeconv();
  const std::string separator = numbers->thousands_sep;
  const char* grouping = numbers->grouping;
  if (separator.empty() || grouping == nullptr || *grouping <= 0 || *grouping == CHAR_MAX) {
    return digits;
  }
  // Groups from the right; the last size given repeats.
  std::string out;
  std::size_t end = digits.size();
  int size = *grouping;
  // The comparison is strict so that no separator leads the number. With size 3 and a comma,
  // 1234567 gives ",567", then ",234,567", and the "1" left over goes in front at the end.
  while (end > static_cast<std::size_t>(size) && size > 0 && size != CHAR_MAX) {
    out.insert(0, separator + digits.substr(end - static_cast<std::size_t>(size),
                                            static_cast<std::size_t>(size)));
    end -= static_cast<std::size_t>(size);
    if (grouping[1] != '\0') size = *++grouping;
  }
  return digits.substr(0, end) + out;
}

std::string ClockText(double seconds) {
  // Rounded before it is split, so that the carry reaches the minutes: 59.6 becomes 60 and prints
  // "1:00".
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

namespace {

bool progressWanted(const Options& options) {
  const char* term = std::getenv("TERM");
  return !options.quiet && !options.dryRun && ::isatty(STDERR_FILENO) &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

ProgressLine::ProgressLine(const Options& options) : wanted_(progressWanted(options)) {
  if (wanted_) TakeUsersNumbers();  // the rate's decimal point
}

void ProgressLine::start() {
  start_ = Clock::now();
}

void ProgressLine::show(std::size_t done, std::size_t total) {
  if (!wanted_) return;
  const auto now = Clock::now();
  // A dropped call leaves last_ alone: the interval runs from the last line drawn, so a steady
  // stream of calls still redraws.
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
  char left[48] = "";
  // No estimate without a rate to divide by. With 12 of 300 done in 3.75 s, the rate is 3.2 and
  // 288 / 3.2 = 90 s reads "1:30".
  if (rate > 0 && done < total) {
    std::snprintf(left, sizeof left, ", %s left",
                  ClockText(static_cast<double>(total - done) / rate).c_str());
  }
  std::fprintf(stderr, "\r\033[K%s/%s files, %.0f%%, %.1f files/s%s", Grouped(done).c_str(),
               Grouped(total).c_str(), percent, rate, left);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (shown_) {
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
}

}  // namespace cli
