#include "conversion/Batch.h"

#include <cstdint>

#include "conversion/ConvertFile.h"
#include "platform/sys/File.h"
#include "platform/sys/FileName.h"

namespace conversion {

std::string ConvertBmpFiles(const std::vector<std::string>& names) {
  std::int32_t converted = 0;
  for (const std::string& name : names) {
    if (!sys::HasExtension(name, ".bmp")) continue;
    ConvertFile(name);
    ++converted;
  }
  sys::SyncReplacedFiles();
  return BatchReport(static_cast<std::uint64_t>(converted));
}

}  // namespace conversion
