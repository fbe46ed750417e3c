// The BMP reader against an independent decoder: for every input both give the same error, or
// the same picture, whole and in parts (a range of rows from any start, a range of columns).
// Anything else (a crash, a sanitizer report, an exception that is not a sys::Error, a
// difference) is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzLimits.h"
#include "platform/graphics/BmpReader.h"
#include "platform/sys/Errors.h"
#include "tests/support/BmpOracle.h"
#include "tests/support/ReaderPicture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  std::string error;
  try {
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(file);
    if (fuzzing::tooManyPixels(layout)) return 0;
    // The layout is the reader's promise about what it will read.
    if (layout.pixelOffset + layout.pixelBytes > size && layout.pixelBytes != 0) __builtin_trap();
  } catch (const sys::Error& e) {
    error = e.what();
  }
  const testsupport::OraclePicture want = testsupport::OracleDecodeBmp(file);
  if (want.error != error) __builtin_trap();
  if (!error.empty()) return 0;

  const graphics::BmpReader reader{graphics::BmpInput(file)};
  if (reader.width() != want.width || reader.height() != want.height) __builtin_trap();
  if (testsupport::ReaderRgb(reader) != want.rgb) __builtin_trap();
  if (reader.empty()) return 0;

  // A part chosen from the input's own bytes.
  const std::uint32_t w = reader.width(), h = reader.height();
  const std::uint32_t first = data[size / 2] % h, count = 1 + data[size / 3] % (h - first);
  const std::uint32_t left = data[size / 5] % w, across = 1 + data[size / 7] % (w - left);
  std::vector<std::uint8_t> part;
  for (std::uint32_t y = first; y < first + count; ++y) {
    const auto row = want.rgb.begin() + (std::size_t{y} * w + left) * 3;
    part.insert(part.end(), row, row + std::size_t{across} * 3);
  }
  if (testsupport::ReaderRgb(reader, first, count, {left, across}) != part) __builtin_trap();

  // Run-length data indexed in stretches on several threads gives the rows one walk gives.
  const graphics::BmpLayout& layout = reader.layout();
  if (layout.runLength()) {
    auto read = [&](std::uint64_t at, std::uint8_t* buffer, std::size_t n) -> std::size_t {
      if (at >= layout.pixelBytes) return 0;
      const std::size_t have =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, layout.pixelBytes - at));
      std::memcpy(buffer, data + layout.pixelOffset + at, have);
      return have;
    };
    using Index = graphics::BmpRunLengthIndex;
    std::vector<std::uint8_t> bytes(4 * Index::kMinWindowBytes);
    Index::Window scanOne({bytes.data(), Index::kMinWindowBytes}),
        scanMany({bytes.data() + Index::kMinWindowBytes, Index::kMinWindowBytes}),
        decodeOne({bytes.data() + 2 * Index::kMinWindowBytes, Index::kMinWindowBytes}),
        decodeMany({bytes.data() + 3 * Index::kMinWindowBytes, Index::kMinWindowBytes});
    const Index one(layout, read, scanOne);
    const Index many(layout, read, scanMany, 2 + data[size / 11] % 7);
    std::vector<std::uint8_t> rowOne(w), rowMany(w + Index::kRowSlack);
    for (std::uint32_t y = 0; y < h; ++y) {
      one.decodeRow(y, rowOne.data(), decodeOne);
      many.decodeWholeRow(y, rowMany.data(), decodeMany);
      if (!std::equal(rowOne.begin(), rowOne.end(), rowMany.begin())) __builtin_trap();
    }
  }
  return 0;
}
