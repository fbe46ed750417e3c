#pragma once
// One picture encoded on several cores, giving the stream one JpegEncoder gives, byte for byte.
//
// The picture is cut into horizontal stripes on MCU-row boundaries (16 rows with our 4:2:0
// sampling, 8 with 4:2:2, 4:4:4 or greyscale). Colour conversion, chroma averaging, the DCT and
// quantisation of a block depend only on that block's pixels, and libjpeg pads only at the
// picture's right and bottom edges: so each stripe, encoded by libjpeg as a picture of its own
// rows, gives the same blocks as the whole picture does there, and its codes differ from the whole
// picture's only where DC prediction starts again from zero. The stripes' scans are joined into
// one: the first MCU's three DC differences of each stripe are coded again against the previous
// stripe's last DC values, each stripe's bits follow the previous one's last bit directly (its
// padding to a byte is dropped), and the 0xFF 0x00 stuffing is done again. Only the last stripe's
// padding and end marker stay.
//
// A stripe's last DC values and where its last code ends are not found by walking all its
// codes: its last MCU is encoded once more on its own, as a picture of one MCU (the same
// pixels and the same edge padding give the same blocks), whose few codes give the three DC
// values and the bits the stripe's codes must end with before the padding of ones.
//
// A progressive file is coded from the picture's quantised blocks, which do not depend on how
// they are coded: each stripe's encoder hands its blocks on in place of coding them, and they
// are coded in every scan of libjpeg's standard progression on the stripe's own thread as they
// come (JpegProgressive.h says how the stripes' parts of a scan then join).
//
// With optimal tables, libjpeg makes them from the counts of the scan's symbols alone. Each
// stripe's encoder hands its quantised blocks on in place of coding them, and their symbols are
// kept, with their extra bits, and counted; the counts add up over the stripes but for each
// stripe's first DC differences, which the joined scan codes against the stripe before. The
// tables made from them, by libjpeg's own routine, then code every stripe's symbols, on its own
// thread, straight into the scan's bytes with their stuffing: each stripe's length in bits is known
// from its counts, so it starts where its first bit falls within a byte, and only the bytes
// that two stripes share are merged in the join.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/graphics/Jpeg.h"

namespace graphics {

// Our 4:2:0 sampling's MCU is 16 x 16 pixels; stripes start on multiples of its rows (of 8 rows
// with other options: 4:2:2's MCU is 16 x 8, 4:4:4's and greyscale's 8 x 8).
inline constexpr std::uint32_t kJpegMcuColumns = 16;
inline constexpr std::uint32_t kJpegStripeRows = 16;

// Takes the rows of a stripe, top first, in the row format the stripes were asked for.
class JpegStripeSink {
 public:
  // Throws what JpegEncoder::writeRow throws.
  virtual void writeRow(const std::uint8_t* row) = 0;

 protected:
  ~JpegStripeSink() = default;
};

// Gives rows [firstRow, firstRow + rowCount) of the picture to `sink`, top first, one writeRow
// each. Runs on the stripe's own thread, for several stripes at once. May throw; the first
// error is what EncodeJpegStripes throws, once every stripe has stopped.
using JpegStripeRows =
    std::function<void(std::uint32_t firstRow, std::uint32_t rowCount, JpegStripeSink& sink)>;

// How a width x height picture is cut for `threads` threads (sys::kEveryCpu: the CPUs, counted
// only for a picture worth stripes).
struct StripePlan {
  // The threads it is worth: 1 when it is too small for them to pay for themselves or too big
  // for the encoder, and never more than `threads`.
  unsigned threads = 1;
  // The stripes for them: a few for each thread where the picture is large enough, so that a
  // thread that starts late or loses its core for a while leaves part of its share to the
  // others.
  unsigned stripes = 1;
};
StripePlan PlanStripes(std::uint32_t width, std::uint32_t height, unsigned threads);

// Encodes the width x height picture whose rows `rows` gives, at the JPEG quality `quality` as
// JpegEncoder takes it, as up to `stripes` stripes on up to `threads` threads, the calling
// thread among them, into `out` (cleared first). A picture of fewer MCU rows gets fewer
// stripes; a thread the system will not give leaves its stripes to the threads that did start,
// never a failure. With one stripe it is a plain one-thread encode. Throws what JpegEncoder and
// `rows` throw; a picture too big for the encoder fails before any row is asked for. Asked to
// stop (sys::StopRequested: a failure before it in a batch), it throws sys::Stopped within a
// row of MCUs.
void EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                       unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                       JpegBuffer& out, int quality = kJpegQuality);

// Told of the stream's bytes as they become final, while the stripes after them are still
// encoded: each call's bytes follow those of the call before. Called by whichever thread joins
// them, one call at a time.
class JpegFinalBytes {
 public:
  virtual void take(std::span<const std::uint8_t> bytes) noexcept = 0;
  // What it was told no longer holds: the picture is encoded again in one piece.
  virtual void withdraw() noexcept = 0;

 protected:
  ~JpegFinalBytes() = default;
};

// Which way EncodeJpegStripes went: stripes joined into one scan (a progressive picture's scans
// coded from its stripes' blocks, and a scan with optimal tables coded again, even from one
// stripe), or the picture encoded whole (one
// stripe, options the stripes do not take, or streams the join did not understand).
enum class JpegStripesPath { Joined, Whole };

// The same with `options` and `metadata` as JpegEncoder takes them. Optimal tables are made
// from the symbols of the whole scan, as libjpeg makes them, once the stripes' blocks are made;
// the scan is then coded with them. A progressive file's scans are
// coded from the blocks of the stripes' baseline scans, side by side. `finalBytes`, where given, is
// told of the stream's bytes as the stripes are joined (a baseline scan's, with optimal tables
// or without), so that they can be written on while later stripes are encoded; the bytes it was
// not told of, the end marker at least, are the rest of `out`.
JpegStripesPath EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                  unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                                  JpegBuffer& out, const JpegOptions& options,
                                  const JpegMetadata& metadata = {},
                                  JpegFinalBytes* finalBytes = nullptr);

}  // namespace graphics
