#pragma once
// The progress line on a terminal, and numbers as the user's locale writes them.

#include <chrono>
#include <cstddef>
#include <string>

#include "cli/Options.h"

namespace cli {

// A count as the user's locale writes it: "12,345", "12.345", "12 345" or "12345".
std::string Grouped(std::size_t n);

// "1:05" or "2:03:04".
std::string ClockText(double seconds);

// "12/300 files, 4%, 3.2 files/s, 1:30 left" on standard error, redrawn at most ten times a
// second, where standard error is a terminal that can take it. Not thread-safe: the run calls
// it under its output lock.
class ProgressLine {
 public:
  explicit ProgressLine(const Options& options);

  // The run's files start now: the rate counts from here.
  void start();
  void show(std::size_t done, std::size_t total);
  // Rubs the line out, so that a message or the report starts at the left edge.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;

  bool wanted_;
  bool shown_ = false;
  Clock::time_point start_, last_{};
};

}  // namespace cli
