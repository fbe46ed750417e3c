// libjpeg's own optimal Huffman tables, for the stripes' join.

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/JpegErrors.h"
#include "platform/graphics/JpegJoin.h"

// The library makes its optimal tables with this routine, which it exports but does not declare
// in its public header.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

namespace graphics::join {

namespace {

struct Maker {
  jpeg_compress_struct cinfo{};
  JpegErrorExit errors{};
  Maker() { UseJpegErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), errors); }
  ~Maker() { jpeg_destroy_compress(&cinfo); }
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;
};

// Between setjmp and libjpeg: plain C, no destructors.
bool make(Maker* m, JHUFF_TBL* table, long* freq) {
  if (setjmp(m->errors.jump) != 0) return false;
  jpeg_create_compress(&m->cinfo);
  jpeg_gen_optimal_table(&m->cinfo, table, freq);
  return true;
}

}  // namespace

bool OptimalTable(const std::array<std::uint64_t, 257>& counts, DhtTable& out) {
  long freq[257];
  for (std::size_t k = 0; k < 257; ++k) freq[k] = static_cast<long>(counts[k]);
  JHUFF_TBL table{};
  Maker maker;
  if (!make(&maker, &table, freq)) return false;
  out.valueCount = 0;
  for (int len = 1; len <= 16; ++len) {
    out.counts[static_cast<std::size_t>(len - 1)] = table.bits[len];
    out.valueCount += table.bits[len];
  }
  if (out.valueCount > 256) return false;
  for (std::size_t k = 0; k < out.valueCount; ++k) out.values[k] = table.huffval[k];
  return true;
}

}  // namespace graphics::join
