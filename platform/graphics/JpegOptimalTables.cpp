// libjpeg's own optimal Huffman tables, for the stripes' join.

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/JpegErrors.h"
#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegProgressive.h"

// The library makes its optimal tables with this routine, which it exports but does not declare
// in its public header.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

namespace graphics::join {

namespace {

// A compress object of the library's for its routines alone: no picture goes through it.
struct Compressor {
  jpeg_compress_struct cinfo{};
  JpegErrorExit errors{};
  Compressor() { UseJpegErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), errors); }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// Between setjmp and libjpeg: plain C, no destructors.
bool make(Compressor* m, JHUFF_TBL* table, long* freq) {
  if (setjmp(m->errors.jump) != 0) return false;
  jpeg_create_compress(&m->cinfo);
  jpeg_gen_optimal_table(&m->cinfo, table, freq);
  return true;
}

// Between setjmp and libjpeg: plain C, no destructors.
bool progression(Compressor* s, bool grayscale) {
  if (setjmp(s->errors.jump) != 0) return false;
  jpeg_create_compress(&s->cinfo);
  s->cinfo.in_color_space = JCS_RGB;
  s->cinfo.input_components = 3;
  jpeg_set_defaults(&s->cinfo);
  if (grayscale) jpeg_set_colorspace(&s->cinfo, JCS_GRAYSCALE);
  jpeg_simple_progression(&s->cinfo);
  return true;
}

}  // namespace

std::vector<ProgressiveScan> StandardProgression(const JpegOptions& options) {
  Compressor script;
  if (!progression(&script, options.grayscale)) return {};
  std::vector<ProgressiveScan> scans;
  for (int i = 0; i < script.cinfo.num_scans; ++i) {
    const jpeg_scan_info& info = script.cinfo.scan_info[i];
    ProgressiveScan scan;
    scan.components = info.comps_in_scan;
    for (int c = 0; c < info.comps_in_scan && c < 4; ++c)
      scan.component[static_cast<std::size_t>(c)] = info.component_index[c];
    scan.ss = info.Ss;
    scan.se = info.Se;
    scan.ah = info.Ah;
    scan.al = info.Al;
    scans.push_back(scan);
  }
  return scans;
}

bool OptimalTable(const std::array<std::uint64_t, 257>& counts, DhtTable& out) {
  long freq[257];
  for (std::size_t k = 0; k < 257; ++k) freq[k] = static_cast<long>(counts[k]);
  JHUFF_TBL table{};
  Compressor maker;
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
