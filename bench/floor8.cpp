// The plainest converter of one 8-bit palette BMP file, uncompressed or RLE8, on several
// threads, for the floor under quillon-convert -j N on such files: the whole file mapped,
// one walk over run-length data noting where each row's codes begin, then the same stripes'
// encoder and join, each stripe's rows made straight into words r, g, b, x from the file's
// bytes (a run is a fill of one word, an absolute run a lookup a byte), the stream written
// with one write. Nothing else: no locale, no plan, no unnamed file, no flush.
//
//   bench_floor8 BMP OUT [THREADS]

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/Palette8.h"
#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Thread.h"

namespace {

double now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void bench::fail(const char* what) {
  std::fprintf(stderr, "bench_floor8: %s\n", what);
  std::exit(1);
}

using bench::fail;

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_floor8 BMP OUT [THREADS]");
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 15;
  const double started = now();
  sys::ShareOneHeapAmongWorkers();  // as the converter does
  sys::KeepThreadsReady(threads - 1);

  const int in = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) fail("cannot open the BMP file");
  const auto fileSize = static_cast<std::size_t>(st.st_size);
  // Mapped, not read: a read into fresh memory pays a fault a page, here behind the threads'
  // starts.
  void* mapped = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
  if (mapped == MAP_FAILED) fail("cannot read the BMP file");
  const auto* file = static_cast<const std::uint8_t*>(mapped);
  ::close(in);
  const double read = now();

  bench::Palette8File f = bench::ReadPalette8(file, fileSize);
  if (f.compression == 1) bench::FindRowStarts(f);
  const double indexed = now();

  graphics::JpegBuffer jpeg;
  const auto rows = static_cast<std::uint32_t>(f.h);
  const auto cols = static_cast<std::uint32_t>(f.w);
  const graphics::StripePlan plan = graphics::PlanStripes(cols, rows, threads);
  graphics::EncodeJpegStripes(
      cols, rows, graphics::JpegRowFormat::Rgbx, plan.stripes, plan.threads,
      [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& sink) {
        thread_local std::vector<std::uint32_t> row;
        row.resize(f.w);
        for (std::uint32_t y = first; y < first + count; ++y) {
          bench::MakeRow(f, y, row.data());
          sink.writeRow(reinterpret_cast<const std::uint8_t*>(row.data()));
        }
      },
      jpeg);
  const double encoded = now();

  const int o = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || ::write(o, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size()))
    fail("cannot write the JPEG file");
  ::close(o);
  if (std::getenv("BENCH_FLOOR8_TIMES") != nullptr) {
    std::fprintf(stderr, "read %.2f indexed %.2f encoded %.2f written %.2f ms\n", read - started,
                 indexed - read, encoded - indexed, now() - encoded);
  }
  ::munmap(mapped, fileSize);
  return 0;
}
