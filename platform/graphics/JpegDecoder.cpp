// The header reader and the display decoder over libjpeg.
//
// As in the encoder, error_exit longjmps back into the small function that made the library
// call, which holds no object with a destructor and returns the message code; the C++ caller
// then throws, or for the decoder records the code and keeps the rows decoded so far.

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegErrors.h"
#include "platform/sys/Errors.h"

namespace graphics {

namespace {

// What the source supplies once the file's bytes are used up, as the library's file source does.
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

struct Decoder {
  jpeg_decompress_struct cinfo{};
  JpegErrorExit errors{};
  jpeg_source_mgr src{};
  jpeg_progress_mgr progress{};  // stops a file of too many scans
  std::span<const std::uint8_t> file;
  bool startOfFile = true;
  // A four-component picture, decoded to CMYK (libjpeg turns YCCK into it) and made RGB here.
  bool cmyk = false;
  bool invertedCmyk = false;  // the Adobe marker's convention: 255 is no ink

  explicit Decoder(std::span<const std::uint8_t> bytes);
  ~Decoder() { jpeg_destroy_decompress(&cinfo); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

Decoder* decoderOf(j_decompress_ptr cinfo) {
  return static_cast<Decoder*>(cinfo->client_data);
}

void initSource(j_decompress_ptr cinfo) {
  decoderOf(cinfo)->startOfFile = true;
}

// The whole file at the first call; after that, an end-of-image marker each time, after a
// warning that goes nowhere. No bytes at all at the first call is the empty-input error.
boolean fillInputBuffer(j_decompress_ptr cinfo) {
  Decoder* d = decoderOf(cinfo);
  if (d->startOfFile && !d->file.empty()) {
    d->src.next_input_byte = d->file.data();
    d->src.bytes_in_buffer = d->file.size();
  } else {
    if (d->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    d->src.next_input_byte = kFakeEoi;
    d->src.bytes_in_buffer = sizeof kFakeEoi;
  }
  d->startOfFile = false;
  return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  auto left = static_cast<unsigned long>(count);
  while (left > src->bytes_in_buffer) {
    left -= src->bytes_in_buffer;
    fillInputBuffer(cinfo);
  }
  src->next_input_byte += left;
  src->bytes_in_buffer -= left;
}

void termSource(j_decompress_ptr) {}

// Called as the library takes in each row of blocks of each scan, before it reads on: past the
// limit it stops the decoding as a fatal error of the library's would.
void stopPastTheScanLimit(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
    ERREXIT1(cinfo, kJpegTooManyScans, kMaxJpegScans);
}

}  // namespace

namespace {

// Before jpeg_create_decompress: that call can fail already, and keeps err and client_data.
Decoder::Decoder(std::span<const std::uint8_t> bytes) : file(bytes) {
  UseJpegErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), errors);
  cinfo.client_data = this;
  src.init_source = initSource;
  src.fill_input_buffer = fillInputBuffer;
  src.skip_input_data = skipInputData;
  src.resync_to_restart = jpeg_resync_to_restart;
  src.term_source = termSource;
  progress.progress_monitor = stopPastTheScanLimit;
}

// One pixel of ink as a screen shows it: each of cyan, magenta and yellow takes its share of
// light away, and black takes its share of what is left. Files with Adobe's marker store every
// sample inverted (255 for no ink), as Adobe's programs write them; the others store the ink.
// Rounded as djpeg rounds when it writes a CMYK picture as PPM.
inline std::uint8_t lightLeft(unsigned ink, unsigned black, bool inverted) {
  const unsigned a = inverted ? ink : 255 - ink;
  const unsigned b = inverted ? black : 255 - black;
  return static_cast<std::uint8_t>((2 * a * b + 255) / 510);
}

void cmykToRgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    rgb[0] = lightLeft(cmyk[0], cmyk[3], inverted);
    rgb[1] = lightLeft(cmyk[1], cmyk[3], inverted);
    rgb[2] = lightLeft(cmyk[2], cmyk[3], inverted);
  }
}

// The functions below run between setjmp and libjpeg: plain C, no destructors. Each returns 0
// or the message code of the fatal error that stopped it.

int readHeader(Decoder* d) {
  if (setjmp(d->errors.jump) != 0) return JpegFailureCode(d->errors);
  jpeg_create_decompress(&d->cinfo);
  d->cinfo.src = &d->src;
  d->cinfo.progress = &d->progress;
  jpeg_read_header(&d->cinfo, TRUE);
  return 0;
}

// The display settings; the library's own choices after the header stand for everything else.
// `workingMemory` bounds the library's whole-image buffers (a progressive picture's
// coefficients, the two-pass quantizer's picture); beyond it the library fails with its
// no-backing-store error.
int prepareDecoding(Decoder* d, bool fewColours, long workingMemory) {
  if (setjmp(d->errors.jump) != 0) return JpegFailureCode(d->errors);
  jpeg_decompress_struct& c = d->cinfo;
  c.scale_num = 1;
  c.scale_denom = 1;
  c.do_block_smoothing = TRUE;
  // The library makes no RGB of four-component pictures: those are decoded to CMYK and made RGB
  // row by row here. Every other colour picture is decoded to RGB.
  d->cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  d->invertedCmyk = d->cmyk && c.saw_Adobe_marker;
  if (d->cmyk) {
    c.out_color_space = JCS_CMYK;
  } else if (c.out_color_space != JCS_GRAYSCALE) {
    c.out_color_space = JCS_RGB;
  }
  if (fewColours || c.out_color_space == JCS_GRAYSCALE) {
    c.quantize_colors = TRUE;
    c.desired_number_of_colors = 236;
  }
  c.mem->max_memory_to_use = workingMemory;
  jpeg_calc_output_dimensions(&c);
  return 0;
}

int startDecoding(Decoder* d) {
  if (setjmp(d->errors.jump) != 0) return JpegFailureCode(d->errors);
  jpeg_start_decompress(&d->cinfo);
  return 0;
}

// `cmykRow` takes the library's four samples a pixel of a CMYK picture that is not quantized,
// and is null otherwise.
int readRows(Decoder* d, std::uint8_t* row, std::uint8_t* cmykRow, JpegRowSink* sink) {
  if (setjmp(d->errors.jump) != 0) return JpegFailureCode(d->errors);
  jpeg_decompress_struct& c = d->cinfo;
  while (c.output_scanline < c.output_height) {
    const JDIMENSION y = c.output_scanline;
    JSAMPROW rows[1] = {cmykRow != nullptr ? cmykRow : row};
    if (jpeg_read_scanlines(&c, rows, 1) == 0) break;  // never with this source; no spinning
    // Our code, between library calls: nothing of it is jumped over.
    if (cmykRow != nullptr) cmykToRgb(cmykRow, row, c.output_width, d->invertedCmyk);
    sink->row(y, row);
  }
  jpeg_finish_decompress(&c);
  return 0;
}

// Copies every row into the kept picture.
class KeepAll : public JpegRowSink {
 public:
  explicit KeepAll(DecodedJpeg& result) : result_(result) {}
  void begin(const DecodedJpeg& shape) override {
    result_.width = shape.width;
    result_.height = shape.height;
    result_.indexed = shape.indexed;
    result_.palette = shape.palette;
    rowBytes_ = std::size_t{shape.width} * (shape.indexed ? 1 : 3);
    result_.pixels.resize(rowBytes_ * shape.height);
  }
  void row(std::uint32_t y, const std::uint8_t* pixels) override {
    std::memcpy(result_.pixels.data() + rowBytes_ * y, pixels, rowBytes_);
  }

 private:
  DecodedJpeg& result_;
  std::size_t rowBytes_ = 0;
};

// The library's own ways of saying that it could not have the memory it needed: an
// allocation that failed, and whole-image buffers beyond the memory it was given.
int orOutOfMemory(int code) {
  if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) throw sys::OutOfMemoryError();
  return code;
}

// Header, settings and start; on success `shape` holds the size and palette. A picture whose
// pixels would take more than `maxBytes` is refused before any pixel memory is taken; the
// library's whole-image buffers get `workingMemory` bytes at most.
int openDecoding(Decoder& d, bool fewColours, std::uint64_t maxBytes, std::uint64_t workingMemory,
                 DecodedJpeg& shape) {
  // Zero would tell the library that it has no limit at all.
  const long memory = static_cast<long>(std::clamp<std::uint64_t>(workingMemory, 1, LONG_MAX));
  int code = orOutOfMemory(readHeader(&d));
  if (code == 0) code = orOutOfMemory(prepareDecoding(&d, fewColours, memory));
  if (code != 0) return code;
  const jpeg_decompress_struct& c = d.cinfo;
  const bool indexed = c.quantize_colors != FALSE;
  const std::uint64_t bytes =  // both factors below 2^32: no overflow
      std::uint64_t{c.output_width} * (indexed ? 1 : 3) * c.output_height;
  if (bytes > maxBytes) throw sys::OutOfMemoryError();
  if (code = orOutOfMemory(startDecoding(&d)); code != 0) return code;
  shape.width = c.output_width;
  shape.height = c.output_height;
  shape.indexed = indexed;
  if (shape.indexed && c.colormap != nullptr) {
    const int colours = c.actual_number_of_colors;
    shape.palette.resize(static_cast<std::size_t>(colours) * 3);
    for (int i = 0; i < colours; ++i) {
      if (d.cmyk) {  // a map of inks: each entry made RGB as the pixels are
        const std::uint8_t ink[4] = {c.colormap[0][i], c.colormap[1][i], c.colormap[2][i],
                                     c.colormap[3][i]};
        cmykToRgb(ink, shape.palette.data() + static_cast<std::size_t>(i) * 3, 1, d.invertedCmyk);
        continue;
      }
      for (int channel = 0; channel < 3; ++channel) {
        // A greyscale map has one row: its entries are the ramp, the same in r, g and b.
        const int from = c.out_color_components == 3 ? channel : 0;
        shape.palette[static_cast<std::size_t>(i) * 3 + channel] = c.colormap[from][i];
      }
    }
  }
  return 0;
}

std::optional<int> decodeInto(Decoder& d, const DecodedJpeg& shape, JpegRowSink& sink) {
  std::vector<std::uint8_t> row, cmykRow;
  const bool fromCmyk = d.cmyk && !shape.indexed;
  sys::OrOutOfMemory([&] {
    row.resize(std::size_t{shape.width} * (shape.indexed ? 1 : 3));
    if (fromCmyk) cmykRow.resize(std::size_t{shape.width} * 4);
    sink.begin(shape);
  });
  if (int code =
          orOutOfMemory(readRows(&d, row.data(), fromCmyk ? cmykRow.data() : nullptr, &sink));
      code != 0)
    return code;
  return std::nullopt;
}

}  // namespace

JpegHeader ReadJpegHeader(std::span<const std::uint8_t> file) {
  Decoder d(file);
  if (int code = readHeader(&d); code != 0) throw sys::JpegError(code);
  return {d.cinfo.image_width, d.cinfo.image_height, d.cinfo.num_components};
}

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, bool fewColours) {
  DecodedJpeg result;
  Decoder d(file);
  DecodedJpeg shape;
  if (int code = openDecoding(d, fewColours, kMaxDecodedJpegBytes, 2 * kMaxDecodedJpegBytes, shape);
      code != 0) {
    result.errorCode = code;
    return result;
  }
  KeepAll keep(result);
  result.errorCode = decodeInto(d, shape, keep);
  return result;
}

std::optional<int> DecodeJpegRows(std::span<const std::uint8_t> file, bool fewColours,
                                  JpegRowSink& sink, std::uint64_t workingMemory) {
  Decoder d(file);
  DecodedJpeg shape;
  // Only one row is held here, so only the library's own working memory bounds the size.
  if (int code = openDecoding(d, fewColours, UINT64_MAX, workingMemory, shape); code != 0)
    return code;
  return decodeInto(d, shape, sink);
}

}  // namespace graphics
