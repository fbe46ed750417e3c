// The window's reading costs, without the rest of the window:
//   bench_preview jpeg FILE      load and first paint of a JPEG in the preview image
//   bench_preview bmp FILE       the same for a BMP (its peak memory is the process's)
//   bench_preview list FOLDER    one read of the file list of FOLDER with the mask "*.*"
// Prints the median milliseconds of RUNS runs (environment variable, default 7). Runs on the
// offscreen platform.

#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/widgets/FileListBox.h"
#include "platform/widgets/Image.h"

namespace {

template <typename Work>
double medianMs(Work work) {
  const char* runsText = std::getenv("RUNS");
  const int runs = runsText ? std::max(1, std::atoi(runsText)) : 7;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_preview jpeg FILE | bmp FILE | list FOLDER\n");
    return 2;
  }
  const std::string what = argv[1], path = argv[2];
  double ms = 0;
  if (what == "jpeg" || what == "bmp") {
    QImage target(120, 100, QImage::Format_RGB32);
    ms = medianMs([&] {
      TImage image;
      image.resize(120, 100);
      image.loadFromFile(path);
      QPainter painter(&target);
      image.render(&painter);  // the first paint decodes a JPEG picture
    });
  } else if (what == "list") {
    if (::chdir(path.c_str()) != 0) return 1;
    TFileListBox list;  // takes the current directory
    list.setMask("*.*");
    ms = medianMs([&] {
      list.ReadFileNames();
      if (list.count() == 0) std::abort();
    });
  } else {
    return 2;
  }
  std::printf("%.2f\n", ms);
  return 0;
}
