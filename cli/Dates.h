#pragma once
// --keep-date: a JPEG file dated as its BMP file.

#include <string>

namespace cli {

// Gives `target` the modification time of `source`; a file that cannot be read or changed
// keeps the date it has.
void KeepDate(const std::string& source, const std::string& target);

}  // namespace cli
