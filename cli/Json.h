#pragma once
// One JSON object a line, for scripts (--json).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// {"key":"value",...} for these fields, in order. A value that is not valid UTF-8 (file names
// are bytes) is written with U+FFFD for each byte that is not, and its exact bytes follow as
// "<key>_bytes", in hexadecimal.
std::string JsonLine(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

}  // namespace cli
