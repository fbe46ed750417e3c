// The plainest converter of one uncompressed 24-bit BMP file on several threads, for the floor
// under quillon-convert -j N: the same stripes' encoder and join, each stripe's rows read with
// on its own thread with pread, the stream written with one write. Nothing else: no locale, no
// plan, no checks of the file beyond what it needs, no unnamed file, no flush.
//
//   bench_floor BMP OUT [THREADS]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Thread.h"

namespace {

std::uint32_t little32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BMP OUT [THREADS]\n", argv[0]);
    return 2;
  }
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 15;
  sys::ShareOneHeapAmongWorkers();  // as the converter does
  sys::KeepThreadsReady(threads - 1);
  const int fd = ::open(argv[1], O_RDONLY);
  std::uint8_t header[54];
  if (fd < 0 || ::pread(fd, header, sizeof header, 0) != sizeof header) return 1;
  const std::uint32_t offset = little32(header + 10);
  const std::uint32_t width = little32(header + 18);
  const auto height = static_cast<std::int32_t>(little32(header + 22));
  if (header[28] != 24 || little32(header + 30) != 0 || height <= 0) {
    std::fprintf(stderr, "%s: not a bottom-up 24-bit BMP\n", argv[1]);
    return 1;
  }
  const std::uint32_t rows = static_cast<std::uint32_t>(height);
  const std::size_t rowBytes = (std::size_t{width} * 3 + 3) / 4 * 4;
  graphics::JpegBuffer out;
  const graphics::StripePlan plan = graphics::PlanStripes(width, rows, threads);
  graphics::EncodeJpegStripes(
      width, rows, graphics::JpegRowFormat::Bgr, plan.stripes, plan.threads,
      [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& sink) {
        // The stripe's rows lie together in the file, bottom row first: read in ranges of
        // about 128 KiB, from the stripe's top, into a buffer each thread keeps.
        thread_local std::vector<std::uint8_t> block;
        const std::uint32_t range =
            std::max<std::uint32_t>(1, static_cast<std::uint32_t>((128 << 10) / rowBytes));
        block.resize(range * rowBytes);
        for (std::uint32_t y = first; y < first + count; y += range) {
          const std::uint32_t n = std::min(range, first + count - y);
          const std::uint64_t at = offset + std::uint64_t{rows - y - n} * rowBytes;
          if (::pread(fd, block.data(), n * rowBytes, static_cast<off_t>(at)) !=
              static_cast<ssize_t>(n * rowBytes))
            std::abort();
          for (std::uint32_t i = n; i-- > 0;) sink.writeRow(block.data() + i * rowBytes);
        }
      },
      out);
  const int o = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || ::write(o, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
  ::close(o);
  return 0;
}
