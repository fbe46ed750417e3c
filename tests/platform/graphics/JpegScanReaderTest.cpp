// The Huffman tables read from a stream's header are its own segments' tables, whatever stream
// was read before on the same thread (a thread builds them once for the same bytes).

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegScanReader.h"

namespace {

using graphics::JpegBuffer;
using graphics::join::HuffmanTables;

// A small picture with the standard tables, or with optimal ones made for its pixels.
void encode(bool optimize, JpegBuffer& out) {
  const std::uint32_t width = 48, height = 32;
  graphics::JpegEncoder encoder(width, height, graphics::JpegRowFormat::Rgb, out,
                                graphics::JpegOptions{.optimize = optimize});
  std::vector<std::uint8_t> row(width * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * y * 7);
    encoder.writeRow(row.data());
  }
  encoder.finish();
}

HuffmanTables readOn(const JpegBuffer& stream) {
  graphics::join::StripeScan scan;
  HuffmanTables tables;
  EXPECT_TRUE(graphics::join::ReadScanHeader(stream.data(), stream.size(),
                                             graphics::join::ScanShapeOf({}), scan, tables));
  return tables;
}

// The tables as a thread that has read no other stream reads them.
HuffmanTables readAlone(const JpegBuffer& stream) {
  HuffmanTables tables;
  std::thread([&] { tables = readOn(stream); }).join();
  return tables;
}

void expectSame(const HuffmanTables& a, const HuffmanTables& b, const char* what) {
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(a.dc[t].length, b.dc[t].length) << what << ", DC table " << t;
    EXPECT_EQ(a.dc[t].code, b.dc[t].code) << what << ", DC table " << t;
    EXPECT_EQ(a.ac[t].length, b.ac[t].length) << what << ", AC table " << t;
    EXPECT_EQ(a.ac[t].code, b.ac[t].code) << what << ", AC table " << t;
    EXPECT_EQ(a.ac[t].look, b.ac[t].look) << what << ", AC table " << t;
  }
}

TEST(JpegScanReader, TablesAreEachStreamsOwnAfterAnotherStreamsOnTheSameThread) {
  JpegBuffer standard, optimal;
  encode(false, standard);
  encode(true, optimal);
  const HuffmanTables standardAlone = readAlone(standard), optimalAlone = readAlone(optimal);
  ASSERT_NE(standardAlone.ac[0].length, optimalAlone.ac[0].length) << "the tables must differ";
  std::thread([&] {
    expectSame(readOn(standard), standardAlone, "the standard tables first");
    expectSame(readOn(optimal), optimalAlone, "the optimal tables after the standard ones");
    expectSame(readOn(standard), standardAlone, "the standard tables after the optimal ones");
    expectSame(readOn(standard), standardAlone, "the standard tables again");
  }).join();
}

}  // namespace
