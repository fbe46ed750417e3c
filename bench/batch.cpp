// The window's batch, without the window: ConvertBmpFiles over a folder's listed BMP names on
// one thread, as "Convert to JPG" runs it.
//
//   bench_batch FOLDER

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "conversion/Batch.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Folder.h"

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: bench_batch FOLDER\n");
    return 2;
  }
  auto names = sys::ListFolderFiles(".", "*.bmp");
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
  try {
    std::puts(conversion::ConvertBmpFiles(names).c_str());
  } catch (const sys::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
