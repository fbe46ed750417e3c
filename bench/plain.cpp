// The plainest converter of an 8-bit palette BMP, uncompressed or run-length (RLE8): the floor
// that quillon-convert -j 1 is held against on these files (bench/run, "plain"). The whole file
// is read with one read, its rows are made with the simplest loops into the four-byte words
// libjpeg takes, libjpeg-turbo encodes them with the converter's settings (quality 70, 4:2:0,
// the accurate DCT) into memory, and the JPEG is written with one write.
//
//   bench_plain BMP JPEG [rows|picture|words]
//
// It prints the milliseconds of its parts on the standard error: reading, making the rows
// before encoding (only where they are made first), encoding with making the rows, writing.
// Rows are made one of three ways:
//   rows     (the default) one pass notes where each row's codes begin, then each row, from the
//            top, is decoded straight into the row of words handed to libjpeg: a run is a fill
//            of one word, an absolute run is looked up byte by byte;
//   picture  one pass decodes the whole picture into one index a pixel, then each row, from
//            the top, is looked up into the row of words;
//   words    the whole picture is made into words first, and then encoded from memory as
//            tjbench -componly does: the encoding's own time in a new process.
// (Uncompressed rows are looked up row by row, except with words.)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "bench/Palette8.h"

namespace {

double now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void bench::fail(const char* what) {
  std::fprintf(stderr, "bench_plain: %s\n", what);
  std::exit(1);
}

using bench::fail;

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_plain BMP JPEG [rows|picture|words]");
  const std::string_view mode = argc < 4 ? "rows" : argv[3];
  const bool byRows = mode == "rows", allWords = mode == "words";
  if (!byRows && !allWords && mode != "picture") fail("the mode is rows, picture or words");
  const double started = now();

  // The whole file, with one read.
  const int in = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) fail("cannot open the BMP file");
  const auto fileSize = static_cast<std::size_t>(st.st_size);
  auto* file = static_cast<std::uint8_t*>(std::malloc(fileSize));
  if (file == nullptr || ::read(in, file, fileSize) != static_cast<ssize_t>(fileSize))
    fail("cannot read the BMP file");
  ::close(in);
  const double read = now();

  bench::Palette8File f = bench::ReadPalette8(file, fileSize);
  const std::size_t w = f.w, h = f.h;

  // Run-length data: where each stored row's codes begin (rows), or all of it as indices.
  std::vector<std::uint8_t> picture;
  if (f.compression == 1 && byRows) bench::FindRowStarts(f);
  if (f.compression == 1 && !byRows) {
    picture.assign(w * h, 0);
    const std::uint8_t* data = f.data;
    std::size_t p = 0, x = 0, y = 0;
    while (p + 1 < f.dataSize && y < h) {
      const unsigned a = data[p], b = data[p + 1];
      if (a != 0) {
        const std::size_t n = a < w - x ? a : w - x;
        std::memset(&picture[y * w + x], static_cast<int>(b), n);
        x += n;
        p += 2;
      } else if (b == 0) {
        p += 2;
        x = 0;
        ++y;
      } else if (b == 1) {
        break;
      } else if (b == 2) {
        fail("run-length data with a delta");
      } else {
        if (p + 2 + b > f.dataSize) fail("the pixel data is cut short");
        const std::size_t n = b < w - x ? b : w - x;
        std::memcpy(&picture[y * w + x], data + p + 2, n);
        x += n;
        p += 2 + b + (b & 1);
      }
    }
  }

  // All of the picture as words, from the top, for the words mode.
  std::vector<std::uint32_t> all;
  auto makeRow = [&](std::size_t top, std::uint32_t* out) {
    if (picture.empty()) return bench::MakeRow(f, top, out);
    const std::uint8_t* in = &picture[(h - 1 - top) * w];  // stored rows run from the bottom up
    for (std::size_t x = 0; x < w; ++x) out[x] = f.words[in[x]];
  };
  if (allWords) {
    all.resize(w * h);
    for (std::size_t top = 0; top < h; ++top) makeRow(top, &all[top * w]);
  }
  const double made = now();

  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  // Room for the JPEG from the start (a byte a pixel is far more than quality 70 takes), so
  // that libjpeg never grows it.
  unsigned long jpegSize = static_cast<unsigned long>(w * h);
  auto* jpeg = static_cast<unsigned char*>(std::malloc(jpegSize));
  jpeg_mem_dest(&cinfo, &jpeg, &jpegSize);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 70, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);

  std::vector<std::uint32_t> row(w);
  for (std::size_t top = 0; top < h; ++top) {
    std::uint32_t* out = allWords ? &all[top * w] : row.data();
    if (!allWords) makeRow(top, out);
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(out)};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  const double encoded = now();

  // The JPEG, with one write.
  const int target = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (target < 0 || ::write(target, jpeg, jpegSize) != static_cast<ssize_t>(jpegSize) ||
      ::close(target) != 0)
    fail("cannot write the JPEG file");
  const double written = now();
  std::fprintf(stderr, "read %.2f made first %.2f encoded %.2f written %.2f ms\n", read - started,
               made - read, encoded - made, written - encoded);
  std::free(jpeg);
  std::free(file);
  return 0;
}
