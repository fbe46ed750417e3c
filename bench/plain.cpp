// The plainest converter of a BMP file: the floor that quillon-convert is held against, on one
// thread and on many (bench/run, "plain" and "stripes"). It takes the kinds of file
// bench_make_inputs writes: bottom-up, a 40-byte header, 24 or 32 bits a pixel uncompressed,
// 16 bits a pixel in bit fields (5-6-5, 5-5-5, any of 4 to 8 bits a channel) or 8 bits a pixel
// uncompressed or run-length (RLE8). The whole file is mapped; its rows are made with the
// simplest loops (24-bit and 32-bit rows are handed to the encoder straight from the file, as
// b, g, r and b, g, r, x; 8-bit and 16-bit rows are made into the four-byte words r, g, b, x,
// a 16-bit channel widened by repeating its bits as the converter widens it); the same
// stripes' encoder and join as the converter's encode them into memory (one thread: one plain
// libjpeg encode with the converter's settings), and the JPEG is written with one write. Nothing
// else: no locale, no plan, no checks of the file beyond what it needs, no unnamed file, no flush.
// What it writes is quillon-convert's file, byte for byte (bench/run checks it).
//
//   bench_plain BMP JPEG [THREADS] [rows|picture|words|read] [replace]
//   bench_plain --batch FOLDER THREADS
//
// With --batch, every BMP file of the folder becomes the JPEG file of its name beside it,
// files side by side on THREADS plain threads, each file read with one read into its thread's
// buffer: the floor of a batch on one thread and on many.
// With "replace" the JPEG file is written as a durable replacement is, the plainest way: into
// a file beside it, flushed, renamed over it, and its folder flushed: the floor of the
// converter's start-up with the flush that a replacement owes.
// It prints the milliseconds of its parts on the standard error: reading (on one thread; on
// more, the rows are read as they are encoded), making the rows before encoding (only where
// they are made first), encoding with making the rows, writing.
// Rows are made one of four ways:
//   rows     (the default) each row, from the top, is made as the encoder takes it; for
//            run-length data one pass first notes where each row's codes begin, and a row is
//            decoded straight into words: a run is a fill of one word, an absolute run is
//            looked up byte by byte;
//   picture  run-length data is decoded whole into one index a pixel first, and each row is
//            then looked up into words (other files are made as with rows);
//   words    the whole picture is made into rows first, and then encoded from memory as
//            tjbench -componly does: the encoding's own time in a new process;
//   read     (24-bit and 32-bit uncompressed files) not mapped: each stripe's thread reads
//            its rows with pread, 128 KiB at a time into a buffer it keeps, and hands them to
//            the encoder from there, as the converter reads them (a mapped file's rows come
//            to the encoder from memory the caches do not hold; read, from a strip they do).
// Bench tools, not a converter: what it does not handle (deltas in run-length data, among
// others) it refuses rather than decoding in full.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Heap.h"
#include "platform/sys/ThreadPool.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_plain: %s\n", what);
  std::exit(1);
}

double now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

struct Bmp {
  std::size_t w = 0, h = 0;
  unsigned bits = 0;              // 24, 32, 16 or 8
  std::uint32_t compression = 0;  // 0 uncompressed, 1 RLE8, 3 bit fields
  std::size_t stride = 0;         // of an uncompressed row
  const std::uint8_t* data = nullptr;
  std::size_t dataSize = 0;
  std::uint32_t words[256] = {};  // the palette in memory order; entries past the table black
  // 16-bit pixels: the words their low byte and their high byte give, ORed (as the
  // converter's plain loop makes them: each bit of a widened channel copies one bit of the pixel)
  std::uint32_t low16[256] = {}, high16[256] = {};
  std::vector<std::size_t> starts;    // RLE8: where each stored row's codes begin
  std::vector<std::uint8_t> indices;  // RLE8 decoded whole (picture), stored rows bottom up

  std::size_t rowBytes() const { return bits == 24 ? w * 3 : w * 4; }
};

// The head of the file's `fileSize` bytes at `file`, which must outlive the result.
Bmp readHead(const std::uint8_t* file, std::size_t fileSize) {
  if (fileSize < 54 || file[0] != 'B' || file[1] != 'M' || le32(file + 14) != 40)
    fail("not a BMP file with a 40-byte header");
  const std::uint32_t offset = le32(file + 10);
  const auto width = static_cast<std::int32_t>(le32(file + 18));
  const auto height = static_cast<std::int32_t>(le32(file + 22));
  Bmp f;
  f.bits = file[28] | (file[29] << 8);
  f.compression = le32(file + 30);
  const std::uint32_t used = le32(file + 46);
  const std::uint32_t entries = f.bits != 8 ? 0 : used == 0 || used > 256 ? 256 : used;
  const bool kind = ((f.bits == 24 || f.bits == 32) && f.compression == 0) ||
                    (f.bits == 16 && (f.compression == 0 || f.compression == 3)) ||
                    (f.bits == 8 && (f.compression == 0 || f.compression == 1));
  const std::uint32_t masks = f.compression == 3 ? 12 : 0;
  if (!kind || width <= 0 || height <= 0 || width > 65500 || height > 65500 || offset > fileSize ||
      54 + 4 * entries + masks > offset)
    fail(
        "not a bottom-up 24-bit, 32-bit or 16-bit file, or 8-bit palette file uncompressed or "
        "RLE8");
  if (f.bits == 16) {
    // Red, green, blue fields; a field of b bits (4 to 8) is widened to 8 by repeating its
    // bits: v << (8 - b) | v >> (2b - 8).
    unsigned shift[3] = {10, 5, 0}, bits[3] = {5, 5, 5};
    for (unsigned c = 0; c < 3 && masks != 0; ++c) {
      const std::uint32_t mask = le32(file + 54 + 4 * c);
      shift[c] = mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask));
      bits[c] = static_cast<unsigned>(std::popcount(mask));
      if (bits[c] < 4 || bits[c] > 8 || (mask >> shift[c]) != (1u << bits[c]) - 1)
        fail("a 16-bit field that is not one run of 4 to 8 bits");
    }
    auto word = [&](unsigned v) {
      std::uint8_t rgbx[4] = {0, 0, 0, 0xFF};
      for (unsigned c = 0; c < 3; ++c) {
        const unsigned b = bits[c], field = (v >> shift[c]) & ((1u << b) - 1);
        rgbx[c] = static_cast<std::uint8_t>((field << (8 - b)) | (field >> (2 * b - 8)));
      }
      std::uint32_t w;
      std::memcpy(&w, rgbx, 4);
      return w;
    };
    for (unsigned b = 0; b < 256; ++b) f.low16[b] = word(b), f.high16[b] = word(b << 8);
  }
  f.w = static_cast<std::size_t>(width);
  f.h = static_cast<std::size_t>(height);
  f.stride = (f.w * (f.bits / 8) + 3) & ~std::size_t{3};
  f.data = file + offset;
  f.dataSize = fileSize - offset;
  if (f.compression == 0 && f.stride * f.h > f.dataSize) fail("the pixel data is cut short");
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint8_t rgbx[4] = {0, 0, 0, 0xFF};
    if (i < entries) {
      const std::uint8_t* e = file + 54 + 4 * i;
      rgbx[0] = e[2], rgbx[1] = e[1], rgbx[2] = e[0];
    }
    std::memcpy(&f.words[i], rgbx, 4);
  }
  return f;
}

// One walk over the run-length codes, the plainest there is: where each stored row's codes
// begin, or (whole) every row decoded into indices.
void walkRunLength(Bmp& f, bool whole) {
  const std::size_t w = f.w, h = f.h;
  const std::uint8_t* data = f.data;
  f.starts.assign(h, f.dataSize);  // a row no code reaches has no codes
  f.starts[0] = 0;
  if (whole) f.indices.assign(w * h, 0);
  std::size_t p = 0, x = 0, y = 0;
  while (p + 1 < f.dataSize && y < h) {
    const unsigned a = data[p], b = data[p + 1];
    if (a != 0) {
      const std::size_t n = a < w - x ? a : w - x;
      if (whole) std::memset(&f.indices[y * w + x], static_cast<int>(b), n);
      x += n;
      p += 2;
    } else if (b == 0) {
      p += 2;
      x = 0;
      if (++y < h) f.starts[y] = p;
    } else if (b == 1) {
      break;
    } else if (b == 2) {
      fail("run-length data with a delta");
    } else {
      if (p + 2 + b > f.dataSize) fail("the pixel data is cut short");
      const std::size_t n = b < w - x ? b : w - x;
      if (whole) std::memcpy(&f.indices[y * w + x], data + p + 2, n);
      x += n;
      p += 2 + b + (b & 1);
    }
  }
}

// Picture row `top` (0 is the top) as the encoder takes it: a stored 24-bit or 32-bit row as
// it is, else words made into `words`.
const std::uint8_t* makeRow(const Bmp& f, std::size_t top, std::uint32_t* words) {
  const std::size_t w = f.w;
  const std::uint8_t* data = f.data;
  const std::size_t y = f.h - 1 - top;  // stored rows run from the bottom up
  if (f.bits == 24 || f.bits == 32) return data + y * f.stride;
  const auto* out = reinterpret_cast<const std::uint8_t*>(words);
  if (f.bits == 16) {
    const std::uint8_t* row = data + y * f.stride;
    for (std::size_t x = 0; x < w; ++x) words[x] = f.low16[row[2 * x]] | f.high16[row[2 * x + 1]];
    return out;
  }
  if (f.compression == 0 || !f.indices.empty()) {
    const std::uint8_t* row = f.compression == 0 ? data + y * f.stride : &f.indices[y * w];
    for (std::size_t x = 0; x < w; ++x) words[x] = f.words[row[x]];
    return out;
  }
  std::size_t p = f.starts[y], x = 0;
  while (p + 1 < f.dataSize && x < w) {
    const unsigned a = data[p], b = data[p + 1];
    if (a != 0) {
      const std::size_t n = a < w - x ? a : w - x;
      const std::uint32_t word = f.words[b];
      for (std::size_t i = 0; i < n; ++i) words[x + i] = word;
      x += n;
      p += 2;
    } else if (b < 3) {
      break;  // end of line or bitmap (deltas were refused by the walk)
    } else {
      const std::size_t n = b < w - x ? b : w - x;
      for (std::size_t i = 0; i < n; ++i) words[x + i] = f.words[data[p + 2 + i]];
      x += n;
      p += 2 + b + (b & 1);
    }
  }
  for (; x < w; ++x) words[x] = f.words[0];
  return out;
}

// Encodes the picture of `f` on `threads` threads, from `all` where its rows were made first.
void encode(const Bmp& f, const std::vector<std::uint32_t>& all, unsigned threads,
            graphics::JpegBuffer& jpeg, int fd = -1, std::size_t offset = 0) {
  const std::size_t rowWords = (f.rowBytes() + 3) / 4;
  const auto width = static_cast<std::uint32_t>(f.w);
  const auto height = static_cast<std::uint32_t>(f.h);
  const graphics::StripePlan plan = graphics::PlanStripes(width, height, threads);
  graphics::EncodeJpegStripes(
      width, height,
      f.bits == 24   ? graphics::JpegRowFormat::Bgr
      : f.bits == 32 ? graphics::JpegRowFormat::Bgrx
                     : graphics::JpegRowFormat::Rgbx,
      plan.stripes, plan.threads,
      [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& sink) {
        if (fd >= 0) {
          // Top rows y to y + n - 1 are stored rows h - 1 - y down to h - y - n, one read.
          thread_local std::vector<std::uint8_t> chunk;
          const std::size_t per = std::max<std::size_t>(1, 128 * 1024 / f.stride);
          chunk.resize(per * f.stride);
          for (std::uint32_t y = first; y < first + count;) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(per, first + count - y));
            const std::size_t lowest = f.h - 1 - (y + n - 1);
            const auto bytes = static_cast<ssize_t>(n * f.stride);
            if (::pread(fd, chunk.data(), static_cast<std::size_t>(bytes),
                        static_cast<off_t>(offset + lowest * f.stride)) != bytes)
              fail("cannot read the BMP file");
            for (std::uint32_t i = 0; i < n; ++i)
              sink.writeRow(chunk.data() + (n - 1 - i) * f.stride);
            y += n;
          }
          return;
        }
        thread_local std::vector<std::uint32_t> row;
        row.resize(rowWords);
        for (std::uint32_t y = first; y < first + count; ++y) {
          sink.writeRow(all.empty() ? makeRow(f, y, row.data())
                                    : reinterpret_cast<const std::uint8_t*>(&all[y * rowWords]));
        }
      },
      jpeg);
}

void writeAll(const std::string& name, const graphics::JpegBuffer& jpeg) {
  const int target = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (target < 0 ||
      ::write(target, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size()) ||
      ::close(target) != 0)
    fail("cannot write the JPEG file");
}

// The batch: every BMP file of the folder made into the JPEG file of the same name beside it,
// files side by side on `threads` threads that each take the next file, each file read into
// its thread's buffer with one read and encoded on its thread.
int convertFolder(const std::string& folder, unsigned threads) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name.size() > 4 && name.ends_with(".bmp"))
        names.emplace_back(name.substr(0, name.size() - 4));
    }
    ::closedir(dir);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<std::uint8_t> bytes;
    graphics::JpegBuffer jpeg;
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      const std::string base = folder + "/" + names[i];
      const int in = ::open((base + ".bmp").c_str(), O_RDONLY);
      struct stat st {};
      if (in < 0 || ::fstat(in, &st) != 0) fail("cannot open a BMP file");
      bytes.resize(static_cast<std::size_t>(st.st_size));
      if (::pread(in, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fail("cannot read a BMP file");
      ::close(in);
      Bmp f = readHead(bytes.data(), bytes.size());
      if (f.compression == 1) walkRunLength(f, false);
      jpeg.clear();
      encode(f, {}, 1, jpeg);
      writeAll(base + ".jpg", jpeg);
    }
  };
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(work);
  work();
  for (std::thread& t : others) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--batch") {
    sys::SetUpHeapForWorkers();  // as the converter does
    return convertFolder(argv[2], static_cast<unsigned>(std::max(1, std::atoi(argv[3]))));
  }
  if (argc < 3)
    fail(
        "usage: bench_plain BMP JPEG [THREADS] [rows|picture|words|read] [replace]\n"
        "       bench_plain --batch FOLDER THREADS");
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
  const std::string_view mode = argc > 4 ? argv[4] : "rows";
  if (threads == 0) fail("the threads are a count from 1");
  if (mode == "read") {
    if (argc > 5) fail("read: the file is written, not replaced");
    const double started = now();
    sys::SetUpHeapForWorkers();
    sys::KeepThreads(threads - 1);
    const int in = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) fail("cannot open the BMP file");
    std::vector<std::uint8_t> head(4096);
    const ssize_t got = ::pread(in, head.data(), head.size(), 0);
    if (got < 54) fail("cannot read the BMP file");
    Bmp f = readHead(head.data(), static_cast<std::size_t>(st.st_size));
    if (f.compression != 0 || (f.bits != 24 && f.bits != 32)) fail("read: 24 or 32 bits only");
    const auto offset = static_cast<std::size_t>(f.data - head.data());
    graphics::JpegBuffer jpeg;
    encode(f, {}, threads, jpeg, in, offset);
    writeAll(argv[2], jpeg);
    std::fprintf(stderr, "read and encoded %.2f ms\n", now() - started);
    return 0;
  }
  if (mode != "rows" && mode != "words" && mode != "picture")
    fail("the mode is rows, picture, words or read");
  const bool replace = argc > 5 && std::string_view(argv[5]) == "replace";
  const double started = now();
  sys::SetUpHeapForWorkers();  // as the converter does
  sys::KeepThreads(threads - 1);

  const int in = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) fail("cannot open the BMP file");
  const auto fileSize = static_cast<std::size_t>(st.st_size);
  // Mapped, not read: a read into fresh memory pays a fault a page, here behind the threads'
  // starts. One thread has the whole mapping filled at once; on more, each stripe's thread
  // faults in its own rows, side by side, as the converter's threads read theirs: filled here,
  // 36 MB took 2.5 ms of a 10 ms run on 15 threads while they waited.
  void* mapped =
      ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE | (threads == 1 ? MAP_POPULATE : 0), in, 0);
  if (mapped == MAP_FAILED) fail("cannot read the BMP file");
  ::close(in);
  const double read = now();

  Bmp f = readHead(static_cast<const std::uint8_t*>(mapped), fileSize);
  if (f.compression == 1) walkRunLength(f, mode == "picture");
  // All of the picture's rows, from the top, for the words mode.
  std::vector<std::uint32_t> all;
  const std::size_t rowWords = (f.rowBytes() + 3) / 4;
  if (mode == "words") {
    all.resize(rowWords * f.h);
    for (std::size_t top = 0; top < f.h; ++top) {
      std::uint32_t* out = &all[top * rowWords];
      const std::uint8_t* row = makeRow(f, top, out);
      if (row != reinterpret_cast<const std::uint8_t*>(out)) std::memcpy(out, row, f.rowBytes());
    }
  }
  const double made = now();

  graphics::JpegBuffer jpeg;
  encode(f, all, threads, jpeg);
  const double encoded = now();

  const std::string name = argv[2];
  const std::string written_as = replace ? name + ".new" : name;
  const int target = ::open(written_as.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (target < 0 ||
      ::write(target, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size()) ||
      (replace && ::fsync(target) != 0) || ::close(target) != 0)
    fail("cannot write the JPEG file");
  if (replace) {
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (::rename(written_as.c_str(), name.c_str()) != 0 || dir < 0 || ::fsync(dir) != 0)
      fail("cannot replace the JPEG file");
    ::close(dir);
  }
  const double written = now();
  std::fprintf(stderr, "read %.2f made first %.2f encoded %.2f written %.2f ms\n", read - started,
               made - read, encoded - made, written - encoded);
  ::munmap(mapped, fileSize);
  return 0;
}
