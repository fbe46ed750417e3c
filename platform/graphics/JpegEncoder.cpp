// The compressed-stream buffer and the baseline encoder over libjpeg.
//
// libjpeg reports a fatal error by calling error_exit, from deep inside its own C frames. Ours
// longjmps back to the setjmp of the small function that made the library call; that function
// holds no object with a destructor, so nothing is skipped, and it returns a failure code that
// the C++ caller turns into an exception.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// The entropy coder's interface, for the encoder that hands its blocks on.
#include <jpegint.h>
// clang-format on

#include <type_traits>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegErrors.h"
#include "platform/sys/Errors.h"

namespace graphics {

namespace {

// The destination asks for at least this much free room each time it hands libjpeg a region;
// the buffer itself doubles, so the regions grow geometrically.
constexpr std::size_t kMinRegion = std::size_t{64} * 1024;

// A failure code that is not a libjpeg message code: the stream buffer could not grow.
constexpr int kStreamOutOfMemory = -1;

}  // namespace

JpegBuffer::~JpegBuffer() {
  std::free(data_);
}

bool JpegBuffer::reserveMore(std::size_t extra) noexcept {
  if (capacity_ - size_ >= extra) return true;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (extra > kMax - size_) return false;
  std::size_t wanted = size_ + extra;
  std::size_t next = capacity_ < kMinRegion ? kMinRegion : capacity_;
  while (next < wanted) {
    if (next > kMax / 2) {
      next = wanted;
      break;
    }
    next *= 2;
  }
  auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, next));
  if (grown == nullptr) return false;
  data_ = grown;
  capacity_ = next;
  return true;
}

struct JpegEncoder::State {
  jpeg_compress_struct cinfo{};
  JpegErrorExit errors{};
  jpeg_destination_mgr dest{};
  JpegBuffer* out = nullptr;
  std::size_t handed = 0;  // size of the free region last given to libjpeg
  JpegBlockSink* blocks = nullptr;
  jpeg_entropy_encoder handOn{};  // in place of the Huffman coder, with `blocks`
  bool streamOutOfMemory = false;
  int failure = 0;  // sticky: once the encoding failed, every later call reports it again

  explicit State(JpegBuffer& buffer);
  ~State() { jpeg_destroy_compress(&cinfo); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  int failureCode() const noexcept {
    return streamOutOfMemory ? kStreamOutOfMemory : JpegFailureCode(errors);
  }
};

namespace {

using State = JpegEncoder::State;

State* stateOf(j_compress_ptr cinfo) {
  return static_cast<State*>(cinfo->client_data);
}

// Gives libjpeg all the free room of the buffer, at least kMinRegion bytes of it.
void handOutRegion(State* s) {
  if (!s->out->reserveMore(kMinRegion)) {
    s->streamOutOfMemory = true;
    std::longjmp(s->errors.jump, 1);
  }
  s->handed = s->out->capacity() - s->out->size();
  s->dest.next_output_byte = s->out->end();
  s->dest.free_in_buffer = s->handed;
}

void initDestination(j_compress_ptr cinfo) {
  handOutRegion(stateOf(cinfo));
}

// Called only when the region handed out is full.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  State* s = stateOf(cinfo);
  s->out->grow(s->handed);
  handOutRegion(s);
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  State* s = stateOf(cinfo);
  s->out->grow(s->handed - s->dest.free_in_buffer);
  s->handed = 0;
  s->dest.free_in_buffer = 0;
}

static_assert(std::is_same_v<JCOEF, std::int16_t>, "blocks are handed on as the library has them");

// The entropy coder in place of the library's Huffman coder, once it has started: each MCU's
// blocks go to the sink, and nothing is coded.
void noPass(j_compress_ptr, boolean) {}
void noFinish(j_compress_ptr) {}
boolean handOnMcu(j_compress_ptr cinfo, JBLOCKROW* data) {
  const std::int16_t* blocks[C_MAX_BLOCKS_IN_MCU];
  const int count = cinfo->blocks_in_MCU;
  for (int i = 0; i < count; ++i) blocks[i] = data[i][0];
  stateOf(cinfo)->blocks->takeMcu(blocks, count);
  return TRUE;
}

}  // namespace

// Before jpeg_create_compress: that call can fail already, and keeps err and client_data.
JpegEncoder::State::State(JpegBuffer& buffer) : out(&buffer) {
  UseJpegErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), errors);
  cinfo.client_data = this;
}

namespace {

// The functions below run between setjmp and libjpeg: plain C, no destructors.

// cjpeg's order: the colour space, the quality, the sampling, the progression (whose script
// depends on the components), then the ICC profile once the compression has started.
int startCompress(State* s, JDIMENSION width, JDIMENSION height, int components,
                  J_COLOR_SPACE space, const JpegOptions* options, const JpegMetadata* metadata) {
  if (setjmp(s->errors.jump) != 0) return s->failureCode();
  jpeg_create_compress(&s->cinfo);
  s->dest.init_destination = initDestination;
  s->dest.empty_output_buffer = emptyOutputBuffer;
  s->dest.term_destination = termDestination;
  s->cinfo.dest = &s->dest;
  s->cinfo.image_width = width;
  s->cinfo.image_height = height;
  s->cinfo.input_components = components;
  s->cinfo.in_color_space = space;
  jpeg_set_defaults(&s->cinfo);
  if (options->grayscale) jpeg_set_colorspace(&s->cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&s->cinfo, options->quality, TRUE);
  if (!options->grayscale && options->sampling != JpegSampling::Half) {
    s->cinfo.comp_info[0].h_samp_factor = options->sampling == JpegSampling::HalfWide ? 2 : 1;
    s->cinfo.comp_info[0].v_samp_factor = 1;
  }
  if (options->progressive) jpeg_simple_progression(&s->cinfo);
  if (options->optimize) s->cinfo.optimize_coding = TRUE;
  s->cinfo.dct_method = JDCT_ISLOW;
  if (metadata->xDensity > 0 && metadata->yDensity > 0) {
    s->cinfo.density_unit = 1;  // dots per inch
    s->cinfo.X_density = metadata->xDensity;
    s->cinfo.Y_density = metadata->yDensity;
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  if (s->blocks != nullptr) {
    // The Huffman coder has written the scan's header; the blocks go past it from here on.
    s->handOn = {noPass, handOnMcu, noFinish};
    s->cinfo.entropy = &s->handOn;
  }
  if (!metadata->iccProfile.empty()) {
    jpeg_write_icc_profile(&s->cinfo, metadata->iccProfile.data(),
                           static_cast<unsigned>(metadata->iccProfile.size()));
  }
  return 0;
}

int writeScanline(State* s, JSAMPROW row) {
  if (setjmp(s->errors.jump) != 0) return s->failureCode();
  jpeg_write_scanlines(&s->cinfo, &row, 1);
  return 0;
}

int finishCompress(State* s) {
  if (setjmp(s->errors.jump) != 0) return s->failureCode();
  jpeg_finish_compress(&s->cinfo);
  return 0;
}

[[noreturn]] void throwFailure(int code) {
  if (code == kStreamOutOfMemory)
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  // The library's own allocations failing is memory running out like any other.
  if (code == JERR_OUT_OF_MEMORY) throw sys::OutOfMemoryError();
  throw sys::JpegError(code);
}

}  // namespace

JpegEncoder::JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                         JpegBuffer& out, int quality)
    : JpegEncoder(width, height, format, out, JpegOptions{.quality = quality}) {}

JpegEncoder::JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                         JpegBuffer& out, const JpegOptions& options, const JpegMetadata& metadata)
    : JpegEncoder(width, height, format, out, options, metadata, nullptr) {}

JpegEncoder::JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                         JpegBuffer& out, const JpegOptions& options, const JpegMetadata& metadata,
                         JpegBlockSink& blocks)
    : JpegEncoder(width, height, format, out, options, metadata, &blocks) {}

JpegEncoder::JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                         JpegBuffer& out, const JpegOptions& options, const JpegMetadata& metadata,
                         JpegBlockSink* blocks)
    : state_(std::make_unique<State>(out)) {
  state_->blocks = blocks;
  int components = 3;
  J_COLOR_SPACE space = JCS_RGB;
  switch (format) {
    case JpegRowFormat::Rgb:
      break;
    case JpegRowFormat::Bgr:
      space = JCS_EXT_BGR;
      break;
    case JpegRowFormat::Bgrx:
      components = 4;
      space = JCS_EXT_BGRX;
      break;
    case JpegRowFormat::Rgbx:
      components = 4;
      space = JCS_EXT_RGBX;
      break;
  }
  out.clear();
  // JDIMENSION is 32 bits wide; libjpeg itself refuses anything above its maximum dimension.
  // A profile larger than its markers can number is not the caller's to give.
  JpegMetadata kept = metadata;
  if (kept.iccProfile.size() > kJpegMaxIccProfileBytes) kept.iccProfile = {};
  int code = startCompress(state_.get(), width, height, components, space, &options, &kept);
  if (code != 0) throwFailure(code);
}

JpegEncoder::~JpegEncoder() = default;

void JpegEncoder::writeRow(const std::uint8_t* row) {
  State* s = state_.get();
  if (s->failure != 0) throwFailure(s->failure);
  // libjpeg only reads the row; its API just lacks the const.
  s->failure = writeScanline(s, const_cast<JSAMPROW>(row));
  if (s->failure != 0) throwFailure(s->failure);
}

void JpegEncoder::finish() {
  State* s = state_.get();
  if (s->failure != 0) throwFailure(s->failure);
  s->failure = finishCompress(s);
  if (s->failure != 0) throwFailure(s->failure);
}

}  // namespace graphics
