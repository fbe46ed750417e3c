#pragma once

#include <string>
#include <vector>

#include "conversion/Report.h"

namespace conversion {

// The "Convert to JPG" command: walks the names first to last, converts each that ends in
// ".bmp" (any letter case) with ConvertFile and returns the report text, "N BMP files converted
// to JPG!" or kNoBmpFilesMessage. The first failure goes up as it is: files converted before it
// stay, the names after it are not processed.
std::string ConvertBmpFiles(const std::vector<std::string>& names);

}  // namespace conversion
