#pragma once
// The report of a conversion run, as the window's report box shows it.

#include <cstdint>
#include <string>

namespace conversion {

inline constexpr const char* kNoBmpFilesMessage = "Error: No BMP files in this directory!";

// "N BMP files converted to JPG!": the count in plain decimal digits (no sign, no separators),
// with no singular form.
inline std::string ConvertedReport(std::uint64_t converted) {
  return std::to_string(converted) + " BMP files converted to JPG!";
}

// The report of a run over a list of names: ConvertedReport, or kNoBmpFilesMessage when none
// was converted.
inline std::string BatchReport(std::uint64_t converted) {
  return converted == 0 ? kNoBmpFilesMessage : ConvertedReport(converted);
}

}  // namespace conversion
