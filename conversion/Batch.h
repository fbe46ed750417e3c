#pragma once

#include <string>
#include <vector>

#include "conversion/Report.h"

namespace conversion {

// The "Convert to JPG" command: walks the names first to last, converts each that ends in
// ".bmp" (any letter case) with ConvertFile and returns the report text, "N BMP files converted
// to JPG!" or kNoBmpFilesMessage. The first failure goes up as it is: files converted before it
// stay, the names after it are not processed.
//
// It runs on `threads` threads (0: one per CPU the process may use), the caller's among them, and
// returns only when the run is over. Files are encoded and written side by side into unnamed files,
// but their targets get their names one after another in list order, and nothing is named after a
// failure: what is on disk and what goes up is what one thread gives, at every moment anyone
// can look.
std::string ConvertBmpFiles(const std::vector<std::string>& names, unsigned threads = 0);

}  // namespace conversion
