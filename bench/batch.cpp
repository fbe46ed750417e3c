// The window's batch, without the window: ConvertBmpFiles over a folder's listed BMP names, as
// "Convert to JPG" runs it.
//
//   bench_batch FOLDER [THREADS]    (THREADS 0, the default: one per core, as the window runs)

#include "conversion/Batch.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/sys/Errors.h"
#include "platform/sys/Folder.h"
#include "platform/sys/Heap.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: bench_batch FOLDER [THREADS]\n");
    return 2;
  }
  sys::SetUpHeapForWorkers();  // as the window's main() does
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  std::setlocale(LC_ALL, "");  // the list's order is the user's
  auto names = sys::ListFolderFiles(".", "*.bmp");
  sys::SortFileNames(names);
  try {
    std::puts(conversion::ConvertBmpFiles(names, threads).c_str());
  } catch (const sys::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
