// The window's batch, without the window: ConvertBmpFiles over a folder's listed BMP names on
// one thread, as "Convert to JPG" runs it.
//
//   bench_batch FOLDER

#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "conversion/Batch.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Folder.h"

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: bench_batch FOLDER\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");  // the list's order is the user's
  auto names = sys::ListFolderFiles(".", "*.bmp");
  sys::SortFileNames(names);
  try {
    std::puts(conversion::ConvertBmpFiles(names).c_str());
  } catch (const sys::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
