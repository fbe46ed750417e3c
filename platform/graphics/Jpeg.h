#pragma once
// libjpeg-turbo behind small wrappers. Each wrapper owns one libjpeg struct; libjpeg's fatal
// errors longjmp back into the wrapper, which then throws sys::JpegError with the library's
// message code. Warnings and trace messages are dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/graphics/RowFormat.h"
#include "platform/sys/Memory.h"

namespace graphics {

// A growable byte buffer for the compressed stream, reused between files so that its pages
// are touched once.
class JpegBuffer {
 public:
  JpegBuffer() = default;
  ~JpegBuffer();
  JpegBuffer(const JpegBuffer&) = delete;
  JpegBuffer& operator=(const JpegBuffer&) = delete;
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  void clear() noexcept { size_ = 0; }
  // Makes room for at least `extra` more bytes past size(); false when memory runs out.
  bool reserveMore(std::size_t extra) noexcept;
  std::uint8_t* end() noexcept { return data_ + size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void grow(std::size_t n) noexcept { size_ += n; }
  // Trades contents and room with `other`.
  void swap(JpegBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// How the rows handed to the encoder are laid out. Each gives the same file for the same
// picture: libjpeg-turbo applies the same colour equations to each.
using JpegRowFormat = RowFormat;

// The quality of every JPEG file the window writes, and of the converter's unless told otherwise.
inline constexpr int kJpegQuality = 70;

// How the chroma is sampled: at half the width and half the height of the picture (4:2:0, the
// window's), at half its width (4:2:2), or at full size (4:4:4).
enum class JpegSampling { Half, HalfWide, Full };

// What may be asked of a file beyond the window's; the defaults give the window's files. Each
// is set as libjpeg's own cjpeg sets it for its switch of that meaning.
struct JpegOptions {
  int quality = kJpegQuality;  // 1..100; libjpeg limits it, with baseline tables
  bool optimize = false;       // optimal Huffman tables (optimize_coding)
  bool progressive = false;    // libjpeg's standard progression, which optimises its tables too
  JpegSampling sampling = JpegSampling::Half;  // nothing to sample in a greyscale file
  bool grayscale = false;                      // one component, the luminance
  friend bool operator==(const JpegOptions&, const JpegOptions&) = default;
};

// What a file carries of its picture besides the pixels; empty by default, as the window's files.
struct JpegMetadata {
  // An ICC profile, written as ICC_PROFILE markers by jpeg_write_icc_profile.
  std::span<const std::uint8_t> iccProfile;
  // Dots per inch, written as the JFIF density when both are above 0 (else unit 0, 1:1).
  std::uint16_t xDensity = 0, yDensity = 0;
};

// The most an ICC profile can take: 255 markers of 65,519 bytes, the sequence numbers being
// single bytes.
inline constexpr std::uint64_t kJpegIccMarkerBytes = 65519;
inline constexpr std::uint64_t kJpegMaxIccProfileBytes = 255 * kJpegIccMarkerBytes;

// One JFIF encoding, by default baseline at quality 70: jpeg_set_defaults, then what the options
// ask in cjpeg's order (the colour space, jpeg_set_quality(q, TRUE), the sampling, the
// progression, optimize_coding), the ISLOW DCT, one row per jpeg_write_scanlines, into `out`
// (cleared first).
// Takes the quantised blocks of an encoder in place of their Huffman codes: each MCU's blocks in
// the scan's order, 64 coefficients each in natural order (row after row of the block), those
// past the picture's right and bottom edges included.
class JpegBlockSink {
 public:
  // Called from within the library, which must see no exception.
  virtual void takeMcu(const std::int16_t* const* blocks, int count) noexcept = 0;

 protected:
  ~JpegBlockSink() = default;
};

class JpegEncoder {
 public:
  // Starts the compression; throws sys::JpegError (an image too big among others). Another
  // `quality` (1..100; libjpeg limits it) scales the quantisation tables as jpeg_set_quality
  // does; kJpegQuality gives the window's files.
  JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format, JpegBuffer& out,
              int quality = kJpegQuality);
  JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format, JpegBuffer& out,
              const JpegOptions& options, const JpegMetadata& metadata = {});
  // The same, handing each MCU's blocks to `blocks` as the rows make them, once a row is
  // written, instead of coding them: the stream holds the markers before the scan and the end
  // marker, no codes. For options of one baseline scan with the standard tables alone.
  JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format, JpegBuffer& out,
              const JpegOptions& options, const JpegMetadata& metadata, JpegBlockSink& blocks);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // Hands the next row, top first. Throws sys::JpegError or sys::OutOfMemoryError
  // ("Out of memory while expanding memory stream").
  void writeRow(const std::uint8_t* row);
  // jpeg_finish_compress: the stream in `out` is then complete.
  void finish();

  struct State;

 private:
  JpegEncoder(std::uint32_t width, std::uint32_t height, JpegRowFormat format, JpegBuffer& out,
              const JpegOptions& options, const JpegMetadata& metadata, JpegBlockSink* blocks);

  std::unique_ptr<State> state_;
};

// The size a JPEG stream's header gives, read with jpeg_read_header on a decompressor destroyed
// right after. Throws sys::JpegError.
struct JpegHeader {
  std::uint32_t width = 0, height = 0;
  int components = 0;
};
JpegHeader ReadJpegHeader(std::span<const std::uint8_t> file);

// A decoded picture for display: 24-bit RGB rows, or 8-bit indices into `palette`.
struct DecodedJpeg {
  std::uint32_t width = 0, height = 0;
  bool indexed = false;
  std::vector<std::uint8_t> pixels;   // width*3 or width bytes per row, top row first
  std::vector<std::uint8_t> palette;  // indexed only: r, g, b per entry
  std::optional<int> errorCode;       // a fatal error stopped the decoding; pixels keep the rows
                                      // decoded before it (the rest zero)
};

// Decodes at full size with block smoothing, fancy upsampling and the ISLOW DCT. Greyscale
// pictures, and all pictures when `fewColours` (a screen of 8 bits or fewer), are quantized to
// 236 colours, two-pass, with Floyd-Steinberg dithering. Four-component (CMYK or YCCK) pictures
// are decoded to CMYK and shown as the light their ink leaves, their samples read as inverted
// when the file has Adobe's marker; on few colours they are quantized in CMYK, one pass. A stream
// cut short decodes as far as its data reaches without an error; no data at all is the library's
// empty-input error. Never throws sys::JpegError: a fatal error is returned in errorCode. A
// picture whose decoded pixels would take more than kMaxDecodedJpegBytes throws
// sys::OutOfMemoryError ("Out of memory") before they are allocated: a header alone cannot make
// it take more than that, and libjpeg's own whole-image buffers get twice as much at most. The
// library running out of memory, or past what it was given, throws the same.
inline constexpr std::uint64_t kMaxDecodedJpegBytes = std::uint64_t{1} << 30;
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, bool fewColours);

// A progressive file may hold any number of scans, and each costs the decoder a pass over the
// whole picture's blocks however few bytes it takes: a small file of thousands of near-empty
// scans would keep it busy for as long as it likes. Past this many scans the decoding stops
// with the message code kJpegTooManyScans, a fatal error like the library's own. The library's
// standard progression takes 10 scans (6 in grey), and the encoders we know of a few dozen at
// most.
inline constexpr int kMaxJpegScans = 500;
// The first code the library leaves to an application's own messages: beyond all of its own.
inline constexpr int kJpegTooManyScans = 1000;

// Takes the rows of a decoding one at a time, top first, instead of keeping the whole picture.
class JpegRowSink {
 public:
  virtual ~JpegRowSink() = default;
  // Called once before the first row: the picture's size, whether rows are indices, and the
  // palette of an indexed picture (`pixels` stays empty).
  virtual void begin(const DecodedJpeg& shape) = 0;
  // Row y: width*3 bytes r, g, b, or width indices.
  virtual void row(std::uint32_t y, const std::uint8_t* pixels) = 0;
};

// The same decoding as DecodeJpeg, handing each row to `sink` as it is decoded; only one row is
// held. libjpeg's whole-image buffers (a progressive picture's coefficients, which a 20000 x
// 20000 picture needs 2.4 GB for) get `workingMemory` bytes, by default what the machine can
// give when the decoding starts. Returns the code of a fatal error that stopped it (rows before
// it were handed on); memory not to be had, or more than it was given, throws
// sys::OutOfMemoryError. An error thrown by the sink ends the decoding and goes up.
std::optional<int> DecodeJpegRows(std::span<const std::uint8_t> file, bool fewColours,
                                  JpegRowSink& sink,
                                  std::uint64_t workingMemory = sys::AvailableMemory());

}  // namespace graphics
