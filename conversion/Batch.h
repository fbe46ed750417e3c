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
// returns only when the run is over. Files are encoded side by side into memory, but their
// targets are written one after another in list order (their dates follow the list), nothing is
// written after a failure, and the files after it that are under way stop; a file that runs
// short of memory is converted again with fewer threads, down to one alone, before its failure
// counts. What is on disk and what goes up is what one thread gives, at every moment anyone can
// look.
std::string ConvertBmpFiles(const std::vector<std::string>& names, unsigned threads = 0);

}  // namespace conversion
