// The plainest converter of one 8-bit palette BMP file, uncompressed or RLE8, on several
// threads, for the floor under quillon-convert -j N on such files: the whole file mapped,
// one walk over run-length data noting where each row's codes begin, then the same stripes'
// encoder and join, each stripe's rows made straight into words r, g, b, x from the file's
// bytes (a run is a fill of one word, an absolute run a lookup a byte), the stream written
// with one write. Nothing else: no locale, no plan, no unnamed file, no flush.
//
//   bench_floor8 BMP OUT [THREADS]
//
// A bench tool, not a converter: it takes the files bench_make_inputs writes and refuses what
// it does not handle (deltas, headers other than 40 bytes).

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

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Thread.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_floor8: %s\n", what);
  std::exit(1);
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

double now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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

  if (fileSize < 54 || file[0] != 'B' || file[1] != 'M' || le32(file + 14) != 40)
    fail("not a BMP file with a 40-byte header");
  const std::uint32_t offset = le32(file + 10);
  const auto width = static_cast<std::int32_t>(le32(file + 18));
  const auto height = static_cast<std::int32_t>(le32(file + 22));
  const unsigned bits = file[28] | (file[29] << 8);
  const std::uint32_t compression = le32(file + 30);
  const std::uint32_t used = le32(file + 46);
  const std::uint32_t entries = used == 0 || used > 256 ? 256 : used;
  if (bits != 8 || (compression != 0 && compression != 1) || width <= 0 || height <= 0 ||
      width > 65500 || height > 65500 || offset > fileSize || 54 + 4 * entries > offset)
    fail("not a bottom-up 8-bit palette file, uncompressed or RLE8");
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::uint8_t* data = file + offset;
  const std::size_t dataSize = fileSize - offset;
  const std::size_t stride = (w + 3) & ~std::size_t{3};
  if (compression == 0 && stride * h > dataSize) fail("the pixel data is cut short");

  std::uint32_t words[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint8_t rgbx[4] = {0, 0, 0, 0xFF};
    if (i < entries) {
      const std::uint8_t* e = file + 54 + 4 * i;
      rgbx[0] = e[2], rgbx[1] = e[1], rgbx[2] = e[0];
    }
    std::memcpy(&words[i], rgbx, 4);
  }

  // Where each stored row's codes begin: one walk, the plainest there is.
  std::vector<std::size_t> starts;
  if (compression == 1) {
    starts.assign(h, dataSize);  // a row no code reaches has no codes
    starts[0] = 0;
    std::size_t p = 0, x = 0, y = 0;
    while (p + 1 < dataSize && y < h) {
      const unsigned a = data[p], b = data[p + 1];
      if (a != 0) {
        x += a < w - x ? a : w - x;
        p += 2;
      } else if (b == 0) {
        p += 2;
        x = 0;
        if (++y < h) starts[y] = p;
      } else if (b == 1) {
        break;
      } else if (b == 2) {
        fail("run-length data with a delta");
      } else {
        if (p + 2 + b > dataSize) fail("the pixel data is cut short");
        x += b < w - x ? b : w - x;
        p += 2 + b + (b & 1);
      }
    }
  }
  const double indexed = now();

  auto makeRow = [&](std::size_t top, std::uint32_t* out) {
    const std::size_t y = h - 1 - top;  // stored rows run from the bottom up
    if (compression == 0) {
      const std::uint8_t* row = data + y * stride;
      for (std::size_t x = 0; x < w; ++x) out[x] = words[row[x]];
      return;
    }
    std::size_t p = starts[y], x = 0;
    while (p + 1 < dataSize && x < w) {
      const unsigned a = data[p], b = data[p + 1];
      if (a != 0) {
        const std::size_t n = a < w - x ? a : w - x;
        const std::uint32_t word = words[b];
        for (std::size_t i = 0; i < n; ++i) out[x + i] = word;
        x += n;
        p += 2;
      } else if (b < 3) {
        break;  // end of line or bitmap (deltas were refused above)
      } else {
        const std::size_t n = b < w - x ? b : w - x;
        for (std::size_t i = 0; i < n; ++i) out[x + i] = words[data[p + 2 + i]];
        x += n;
        p += 2 + b + (b & 1);
      }
    }
    for (; x < w; ++x) out[x] = words[0];
  };

  graphics::JpegBuffer jpeg;
  const auto rows = static_cast<std::uint32_t>(h);
  const auto cols = static_cast<std::uint32_t>(w);
  const unsigned share = graphics::JpegStripesWorthUsing(cols, rows, threads);
  graphics::EncodeJpegStripes(
      cols, rows, graphics::JpegRowFormat::Rgbx, graphics::JpegStripesToCut(cols, rows, share),
      share,
      [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& sink) {
        thread_local std::vector<std::uint32_t> row;
        row.resize(w);
        for (std::uint32_t y = first; y < first + count; ++y) {
          makeRow(y, row.data());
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
