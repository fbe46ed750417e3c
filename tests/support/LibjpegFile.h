#pragma once
// JPEG files written by libjpeg itself, for the kinds no encoder of ours makes: greyscale,
// progressive, four components, scans of the test's choosing, a scan repeated many times.
//
//   const auto file = testsupport::LibjpegFile(w, h, 4, JCS_CMYK,
//       [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_YCCK); },
//       [&](std::uint32_t y, std::uint8_t* row) { /* w * 4 samples of row y */ });

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace testsupport {

// `settings(cinfo)` runs after the library's defaults, before the compression starts;
// `fillRow(y, row)` gives row y's samples, `components` to a pixel.
template <class Settings, class FillRow>
std::vector<std::uint8_t> LibjpegFile(std::uint32_t width, std::uint32_t height, int components,
                                      J_COLOR_SPACE space, Settings settings, FillRow fillRow) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  settings(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * static_cast<std::size_t>(components));
  for (std::uint32_t y = 0; y < height; ++y) {
    fillRow(y, row.data());
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

// A progressive greyscale file whose one scan, the DC of a small picture, comes `scans` times
// over: the kind of file that makes a decoder pass over the picture again and again for a few
// bytes a time. The library only warns of a scan that repeats one before it.
inline std::vector<std::uint8_t> RepeatedScanJpeg(std::uint32_t width, std::uint32_t height,
                                                  int scans) {
  const std::vector<std::uint8_t> once = LibjpegFile(
      width, height, 1, JCS_GRAYSCALE,
      [](jpeg_compress_struct& cinfo) {
        static const jpeg_scan_info dc[] = {{1, {0}, 0, 0, 0, 0}};
        cinfo.scan_info = dc;
        cinfo.num_scans = 1;
      },
      [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(x * 9 + y * 5);
      });
  // The markers before the scan, each with its length, then the scan up to the end of image.
  std::size_t at = 2;
  while (at + 3 < once.size() && once[at + 1] != 0xDA)
    at += 2 + (std::size_t{once[at + 2]} << 8 | once[at + 3]);
  if (at + 3 >= once.size() || once.size() < at + 2) std::abort();
  std::vector<std::uint8_t> file(once.begin(), once.begin() + static_cast<std::ptrdiff_t>(at));
  for (int i = 0; i < scans; ++i)
    file.insert(file.end(), once.begin() + static_cast<std::ptrdiff_t>(at), once.end() - 2);
  file.insert(file.end(), {0xFF, 0xD9});
  return file;
}

}  // namespace testsupport
