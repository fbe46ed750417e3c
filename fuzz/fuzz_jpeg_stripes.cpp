// A picture encoded as stripes and joined must give the stream of the one-thread encoder, byte
// for byte, whatever its size, row format, content, stripe count, thread count and options;
// and it must be joined from stripes wherever it has more than one MCU row.
//
// The input: width - 1 and height - 1 (two bytes each, little-endian, below 1024), a byte with
// the row format (low 2 bits) and the stripe count - 1 (the next 4), a byte with the thread
// count - 1 (low 4 bits), the content's grain (the next 2: every pixel, or blocks of 4, 8 or
// 16 pixels square take one value, which gives flat blocks and long runs of equal DC values)
// and the quality (the top 2: 70, 100, 1 or 50), a byte of options (bit 0 optimal tables, bit 1
// the progression, bits 2 and 3 the sampling: 4:2:0, 4:2:2, 4:4:4, 4:2:0; bit 4 greyscale, bit
// 5 a profile of the first sample bytes and a density), then the sample bytes, repeated as far
// as the picture needs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"

namespace {

// Under the sanitizers a picture of this many pixels is encoded twice in well under a second.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::uint32_t width = 1 + ((data[0] | std::uint32_t{data[1]} << 8) % 1024);
  std::uint32_t height = 1 + ((data[2] | std::uint32_t{data[3]} << 8) % 1024);
  if (std::uint64_t{width} * height > kMaxPixels)
    height = static_cast<std::uint32_t>(kMaxPixels / width);
  const auto format = static_cast<graphics::JpegRowFormat>(data[4] & 3);
  const unsigned stripes = 1 + ((data[4] >> 2) & 15);
  const unsigned threads = 1 + (data[5] & 15);
  const unsigned grain = (data[5] >> 4) & 3;  // 0: every pixel, else blocks of 2^(grain+1)
  static constexpr int kQualities[] = {70, 100, 1, 50};
  const int quality = kQualities[data[5] >> 6];
  graphics::JpegOptions options;
  options.quality = quality;
  options.optimize = (data[6] & 1) != 0;
  options.progressive = (data[6] & 2) != 0;
  static constexpr graphics::JpegSampling kSamplings[] = {
      graphics::JpegSampling::Half, graphics::JpegSampling::HalfWide, graphics::JpegSampling::Full,
      graphics::JpegSampling::Half};
  options.sampling = kSamplings[(data[6] >> 2) & 3];
  options.grayscale = (data[6] & 16) != 0;
  const std::uint8_t* samples = data + 7;
  const std::size_t sampleCount = size - 7;
  graphics::JpegMetadata metadata;
  if ((data[6] & 32) != 0 && sampleCount > 0) {
    metadata.iccProfile = {samples, sampleCount < 300 ? sampleCount : 300};
    metadata.xDensity = 300;
    metadata.yDensity = 72;
  }
  const std::uint32_t pixelBytes =
      format == graphics::JpegRowFormat::Bgrx || format == graphics::JpegRowFormat::Rgbx ? 4 : 3;

  auto makeRow = [&](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t cell = grain == 0
                                     ? std::uint64_t{y} * width + x
                                     : (std::uint64_t{y >> (grain + 1)} << 16) + (x >> (grain + 1));
      for (std::uint32_t c = 0; c < pixelBytes; ++c)
        row[std::size_t{x} * pixelBytes + c] =
            sampleCount == 0 ? 0 : samples[(cell * pixelBytes + c) % sampleCount];
    }
  };
  const graphics::JpegStripeRows rows = [&](std::uint32_t first, std::uint32_t count,
                                            graphics::JpegStripeSink& sink) {
    std::vector<std::uint8_t> row(std::size_t{width} * pixelBytes);
    for (std::uint32_t y = first; y < first + count; ++y) {
      makeRow(y, row.data());
      sink.writeRow(row.data());
    }
  };

  static graphics::JpegBuffer whole, striped;
  {
    graphics::JpegEncoder encoder(width, height, format, whole, options, metadata);
    std::vector<std::uint8_t> row(std::size_t{width} * pixelBytes);
    for (std::uint32_t y = 0; y < height; ++y) {
      makeRow(y, row.data());
      encoder.writeRow(row.data());
    }
    encoder.finish();
  }
  const graphics::JpegStripesPath path = graphics::EncodeJpegStripes(
      width, height, format, stripes, threads, rows, striped, options, metadata);
  const std::uint32_t mcuHeight =
      options.grayscale || options.sampling != graphics::JpegSampling::Half ? 8 : 16;
  // A progressive scan, and one with optimal tables, is joined from even one stripe.
  const bool joinable = (stripes > 1 && (height + mcuHeight - 1) / mcuHeight > 1) ||
                        options.progressive || options.optimize;
  if ((path == graphics::JpegStripesPath::Joined) != joinable) __builtin_trap();
  if (striped.size() != whole.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i)
    if (striped.data()[i] != whole.data()[i]) __builtin_trap();
  return 0;
}
