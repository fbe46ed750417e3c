#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Memory.h"
#include "support/LibjpegFile.h"
#include "support/PpmOracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using graphics::DecodedJpeg;
using graphics::DecodeJpeg;
using graphics::ReadJpegHeader;

struct Fixture {
  std::uint32_t width = 40, height = 30;
  bool grey = false;
  bool progressive = false;
};

// A small photo-like picture: smooth gradients with some texture, so that every DCT
// coefficient band and the chroma planes carry something.
std::uint8_t sample(std::uint32_t x, std::uint32_t y, int channel) {
  const std::uint32_t texture = (x * 7 + y * 13 + static_cast<std::uint32_t>(channel) * 5) % 23;
  return static_cast<std::uint8_t>((x * 5 + y * (3 + channel) + texture * 4) & 0xFF);
}

// Made with libjpeg directly, so that the greyscale and progressive kinds need no tool.
Bytes makeJpeg(const Fixture& f) {
  const int components = f.grey ? 1 : 3;
  return testsupport::LibjpegFile(
      f.width, f.height, components, f.grey ? JCS_GRAYSCALE : JCS_RGB,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_quality(&cinfo, 80, TRUE);
        if (f.progressive) jpeg_simple_progression(&cinfo);
      },
      [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < f.width; ++x)
          for (int c = 0; c < components; ++c) row[x * components + c] = sample(x, y, c);
      });
}

Bytes cut(const Bytes& file, std::size_t keep) {
  return {file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)};
}

Bytes bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// The decoded picture as djpeg writes it: RGB or grey samples, indices looked up.
testsupport::Pnm asPnm(const DecodedJpeg& d, int channels) {
  testsupport::Pnm out{d.width, d.height, channels, {}};
  if (!d.indexed) {
    out.pixels = d.pixels;
    return out;
  }
  for (std::uint8_t index : d.pixels) {
    if (std::size_t{index} * 3 + 2 >= d.palette.size()) {
      ADD_FAILURE() << "index " << int{index} << " beyond the palette";
      return out;
    }
    for (int c = 0; c < channels; ++c) out.pixels.push_back(d.palette[index * 3u + c]);
  }
  return out;
}

TEST(ReadJpegHeader, GivesTheSizeAndComponents) {
  const struct {
    Fixture fixture;
    int components;
  } cases[] = {{{17, 9, false, false}, 3}, {{5, 70, true, false}, 1}, {{33, 2, false, true}, 3}};
  for (const auto& c : cases) {
    const auto header = ReadJpegHeader(makeJpeg(c.fixture));
    EXPECT_EQ(header.width, c.fixture.width);
    EXPECT_EQ(header.height, c.fixture.height);
    EXPECT_EQ(header.components, c.components);
  }
}

struct BadFile {
  const char* name;
  Bytes bytes;
  std::optional<int> code;  // empty: any libjpeg error will do
};

std::vector<BadFile> badFiles() {
  const Bytes good = makeJpeg({});
  return {
      {"Empty", {}, JERR_INPUT_EMPTY},
      {"TextFile", bytesOf("just some notes\n"), JERR_NO_SOI},
      {"OnlyStartOfImage", {0xFF, 0xD8}, JERR_NO_IMAGE},
      {"CutInsideTheHeader", cut(good, 40), std::nullopt},
      {"SingleByte", {0xFF}, std::nullopt},
  };
}

void PrintTo(const BadFile& f, std::ostream* os) {
  *os << f.name;
}

class JpegBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(JpegBadFiles, HeaderIsRefusedWithTheLibrarysCode) {
  const BadFile& f = GetParam();
  try {
    ReadJpegHeader(f.bytes);
    FAIL() << "no error";
  } catch (const sys::JpegError& e) {
    if (f.code) {
      EXPECT_EQ(e.code(), *f.code);
    }
    EXPECT_GT(e.code(), 0);
  }
}

TEST_P(JpegBadFiles, DecodingReportsTheSameCodeWithoutPixels) {
  const BadFile& f = GetParam();
  int headerCode = 0;
  try {
    ReadJpegHeader(f.bytes);
  } catch (const sys::JpegError& e) {
    headerCode = e.code();
  }
  const DecodedJpeg d = DecodeJpeg(f.bytes, false);
  ASSERT_TRUE(d.errorCode.has_value());
  EXPECT_EQ(*d.errorCode, headerCode);
  EXPECT_EQ(d.width, 0u);
  EXPECT_TRUE(d.pixels.empty());
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegBadFiles, ::testing::ValuesIn(badFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

struct OracleCase {
  const char* name;
  Fixture fixture;
  double keep;  // share of the file's bytes given to the decoder
  bool fewColours;
};

void PrintTo(const OracleCase& c, std::ostream* os) {
  *os << c.name;
}

class JpegDecodeMatchesDjpeg : public ::testing::TestWithParam<OracleCase> {};

// djpeg uses the library's file source and default settings, the same as ours: block
// smoothing on, fancy upsampling, ISLOW, and with -colors two-pass quantization with
// Floyd-Steinberg dithering.
TEST_P(JpegDecodeMatchesDjpeg, SampleForSample) {
  QUILLON_REQUIRE_DJPEG();
  const OracleCase& c = GetParam();
  const Bytes full = makeJpeg(c.fixture);
  const Bytes file = cut(full, static_cast<std::size_t>(full.size() * c.keep));
  const bool quantized = c.fewColours || c.fixture.grey;

  const DecodedJpeg ours = DecodeJpeg(file, c.fewColours);
  EXPECT_FALSE(ours.errorCode.has_value()) << *ours.errorCode;
  EXPECT_EQ(ours.indexed, quantized);
  EXPECT_EQ(ours.width, c.fixture.width);
  EXPECT_EQ(ours.height, c.fixture.height);
  if (quantized) {
    EXPECT_GT(ours.palette.size(), 0u);
    EXPECT_LE(ours.palette.size(), 236u * 3);
  } else {
    EXPECT_TRUE(ours.palette.empty());
  }

  const auto theirs = testsupport::DjpegOf(
      file, quantized ? std::vector<std::string>{"-colors", "236"} : std::vector<std::string>{});
  const auto mine = asPnm(ours, c.fixture.grey ? 1 : 3);
  ASSERT_EQ(theirs.channels, mine.channels);
  ASSERT_EQ(theirs.width, mine.width);
  ASSERT_EQ(theirs.height, mine.height);
  EXPECT_TRUE(theirs.pixels == mine.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, JpegDecodeMatchesDjpeg,
    ::testing::Values(OracleCase{"Colour", {40, 30, false, false}, 1.0, false},
                      OracleCase{"ColourOddSize", {17, 9, false, false}, 1.0, false},
                      OracleCase{"ColourOnFewColours", {40, 30, false, false}, 1.0, true},
                      OracleCase{"Grey", {40, 30, true, false}, 1.0, false},
                      OracleCase{"GreyOnFewColours", {23, 11, true, false}, 1.0, true},
                      OracleCase{"Progressive", {40, 30, false, true}, 1.0, false},
                      OracleCase{"TruncatedColour", {64, 64, false, false}, 0.5, false},
                      OracleCase{"TruncatedGrey", {64, 64, true, false}, 0.5, false},
                      // Block smoothing only acts on progressive files with scans missing.
                      OracleCase{"TruncatedProgressive", {64, 64, false, true}, 0.6, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Four-component pictures as print and prepress programs write them: quadrants of known ink.
struct Ink {
  std::uint8_t c, m, y, k;
};
struct InkFile {
  const char* name;
  J_COLOR_SPACE stored;  // JCS_CMYK or JCS_YCCK
  bool adobe;            // with Adobe's marker, whose samples are inverted (255: no ink)
};

constexpr Ink kInks[4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 128}, {0, 0, 0, 0}};
// What a screen shows of each: the light each ink leaves.
constexpr std::uint8_t kInkColours[4][3] = {
    {0, 255, 255}, {255, 0, 255}, {127, 127, 0}, {255, 255, 255}};

int quadrantOf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return (x * 2 / w) + 2 * (y * 2 / h);
}

Bytes makeInkJpeg(const InkFile& f, std::uint32_t w, std::uint32_t h) {
  return testsupport::LibjpegFile(
      w, h, 4, JCS_CMYK,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_colorspace(&cinfo, f.stored);  // which writes Adobe's marker
        cinfo.write_Adobe_marker = f.adobe ? TRUE : FALSE;
        jpeg_set_quality(&cinfo, 90, TRUE);
      },
      [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const Ink& ink = kInks[quadrantOf(x, y, w, h)];
          const std::uint8_t samples[4] = {ink.c, ink.m, ink.y, ink.k};
          for (int i = 0; i < 4; ++i)
            row[x * 4 + i] = f.adobe ? static_cast<std::uint8_t>(255 - samples[i]) : samples[i];
        }
      });
}

const InkFile kInkFiles[] = {
    {"AdobeCmyk", JCS_CMYK, true},
    {"AdobeYcck", JCS_YCCK, true},
    {"PlainCmyk", JCS_CMYK, false},
};

// Each quadrant shows the colour its ink leaves, on screens of every depth, whether the file
// keeps Adobe's inverted samples, YCCK, or the ink as it is.
TEST(DecodeJpeg, FourComponentPicturesShowTheColourOfTheirInk) {
  const std::uint32_t w = 32, h = 32;
  for (const InkFile& f : kInkFiles) {
    const Bytes file = makeInkJpeg(f, w, h);
    ASSERT_EQ(ReadJpegHeader(file).components, 4) << f.name;
    for (bool fewColours : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (fewColours ? " on few colours" : ""));
      const DecodedJpeg d = DecodeJpeg(file, fewColours);
      ASSERT_FALSE(d.errorCode.has_value()) << *d.errorCode;
      ASSERT_EQ(d.width, w);
      ASSERT_EQ(d.height, h);
      ASSERT_EQ(d.indexed, fewColours);
      const testsupport::Pnm shown = asPnm(d, 3);
      // Inside each quadrant, away from the blocks where two meet; dithering to a palette may
      // move a sample further than the compression does.
      const int tolerance = fewColours ? 40 : 3;
      for (std::uint32_t y = 3; y < h; y += 8) {
        for (std::uint32_t x = 3; x < w; x += 8) {
          const std::uint8_t* want = kInkColours[quadrantOf(x, y, w, h)];
          const std::uint8_t* got = shown.pixels.data() + (std::size_t{y} * w + x) * 3;
          for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], want[c], tolerance) << "at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

// Files with Adobe's marker come out as djpeg makes RGB of them, sample for sample.
TEST(DecodeJpeg, AdobeFourComponentPicturesMatchDjpeg) {
  QUILLON_REQUIRE_DJPEG();
  for (const InkFile& f : kInkFiles) {
    if (!f.adobe) continue;
    SCOPED_TRACE(f.name);
    const Bytes file = makeInkJpeg(f, 40, 24);
    const DecodedJpeg ours = DecodeJpeg(file, false);
    ASSERT_FALSE(ours.errorCode.has_value()) << *ours.errorCode;
    const auto theirs = testsupport::DjpegOf(file);
    const auto mine = asPnm(ours, 3);
    ASSERT_EQ(theirs.channels, 3);
    ASSERT_EQ(theirs.width, mine.width);
    ASSERT_EQ(theirs.height, mine.height);
    EXPECT_TRUE(theirs.pixels == mine.pixels);
  }
}

TEST(DecodeJpeg, TruncatedFileKeepsItsUpperPart) {
  const Fixture f{64, 64, false, false};
  const Bytes full = makeJpeg(f);
  const DecodedJpeg whole = DecodeJpeg(full, false);
  const DecodedJpeg top = DecodeJpeg(cut(full, full.size() / 2), false);
  ASSERT_FALSE(top.errorCode.has_value());
  ASSERT_EQ(top.pixels.size(), whole.pixels.size());
  const std::size_t rowBytes = std::size_t{f.width} * 3;
  // The first MCU row (16 picture rows) is complete in the first half of the file.
  EXPECT_TRUE(
      std::equal(whole.pixels.begin(), whole.pixels.begin() + 8 * rowBytes, top.pixels.begin()));
  // The bottom, beyond the data, is flat: the blocks that never came decode to mid-grey.
  const std::vector<std::uint8_t> lastRow(top.pixels.end() - rowBytes, top.pixels.end());
  for (std::uint8_t s : lastRow) EXPECT_EQ(s, lastRow[0]);
}

TEST(DecodeJpeg, FatalErrorAfterTheImageDataKeepsTheRows) {
  const Bytes good = makeJpeg({40, 30, false, false});
  // Replace the end-of-image marker with a second frame header: the library refuses it once
  // all rows are out, while finishing.
  Bytes bad = cut(good, good.size() - 2);
  const Bytes sof{0xFF, 0xC0, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0, 0xFF, 0xD9};
  bad.insert(bad.end(), sof.begin(), sof.end());

  const DecodedJpeg d = DecodeJpeg(bad, false);
  ASSERT_TRUE(d.errorCode.has_value());
  EXPECT_EQ(*d.errorCode, JERR_SOF_DUPLICATE);
  EXPECT_TRUE(d.pixels == DecodeJpeg(good, false).pixels);
}

TEST(DecodeJpeg, HugeClaimedSizeOverATinyFileIsRefusedBeforeAllocating) {
  Bytes file = makeJpeg({16, 16, false, false});
  // Patch the frame header's height and width to 65500.
  for (std::size_t at = 2; at + 9 < file.size(); ++at) {
    if (file[at] == 0xFF && file[at + 1] == 0xC0) {
      file[at + 5] = file[at + 7] = 0xFF;
      file[at + 6] = file[at + 8] = 0xDC;
      break;
    }
  }
  const auto header = ReadJpegHeader(file);
  ASSERT_EQ(header.width, 65500u);
  ASSERT_EQ(header.height, 65500u);
  for (bool fewColours : {false, true}) {
    try {
      DecodeJpeg(file, fewColours);
      FAIL() << "no error";
    } catch (const sys::OutOfMemoryError& e) {
      EXPECT_STREQ(e.what(), "Out of memory");
    }
  }
}

// A progressive picture whose whole-image coefficients take more than 2 GiB: 32000 x 32000, the
// luma sampled 4 x 4 (2 GiB of luma coefficients, 128 MiB for each chroma plane), its scans the
// DC of each plane. Made from a 32 x 32 picture whose frame header is then given that size: the
// library asks for the coefficients' memory as the decoding starts, before it reads any data.
Bytes progressivePastTwoGiB() {
  Bytes file = testsupport::LibjpegFile(
      32, 32, 3, JCS_RGB,
      [](jpeg_compress_struct& cinfo) {
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 4;
        // The DC of each plane, one scan each, chroma first.
        static const jpeg_scan_info scans[] = {
            {1, {1}, 0, 0, 0, 0}, {1, {2}, 0, 0, 0, 0}, {1, {0}, 0, 0, 0, 0}};
        cinfo.scan_info = scans;
        cinfo.num_scans = 3;
      },
      [](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < 32 * 3; ++x)
          row[x] = sample(x / 3, y, static_cast<int>(x % 3));
      });
  for (std::size_t at = 2; at + 9 < file.size(); ++at) {
    if (file[at] == 0xFF && file[at + 1] == 0xC2) {  // the progressive frame header
      file[at + 5] = file[at + 7] = 32000 >> 8;
      file[at + 6] = file[at + 8] = 32000 & 0xFF;
      break;
    }
  }
  return file;
}

// Stops the decoding at its first row.
struct FirstRow : graphics::JpegRowSink {
  struct Reached {};
  void begin(const DecodedJpeg&) override {}
  void row(std::uint32_t, const std::uint8_t*) override { throw Reached{}; }
};

// Keeps every row.
struct AllRows : graphics::JpegRowSink {
  Bytes pixels;
  std::size_t rowBytes = 0;
  void begin(const DecodedJpeg& shape) override { rowBytes = std::size_t{shape.width} * 3; }
  void row(std::uint32_t, const std::uint8_t* p) override {
    pixels.insert(pixels.end(), p, p + rowBytes);
  }
};

// The working memory given bounds only the whole-image buffers a progressive picture needs
// (here 48 KiB of coefficients, more rows than the library's window over them): more than that
// is "Out of memory", not one of the library's codes.
TEST(DecodeJpegRows, WholeImageBuffersGetTheWorkingMemoryGiven) {
  const struct {
    const char* tag;
    bool progressive;
    std::uint64_t workingMemory;
    bool decodes;
  } cases[] = {
      {"progressive beyond it", true, 4 << 10, false},
      {"progressive within it", true, 1 << 20, true},
      {"progressive, the machine's memory", true, sys::AvailableMemory(), true},
      {"baseline, which needs no whole-image buffer", false, 4 << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Bytes file = makeJpeg({64, 256, false, c.progressive});
    AllRows sink;
    if (!c.decodes) {
      EXPECT_THROW(graphics::DecodeJpegRows(file, false, sink, c.workingMemory),
                   sys::OutOfMemoryError);
      continue;
    }
    EXPECT_EQ(graphics::DecodeJpegRows(file, false, sink, c.workingMemory), std::nullopt);
    EXPECT_TRUE(sink.pixels == DecodeJpeg(file, false).pixels);
  }
}

// Counts the rows handed on.
struct CountRows : graphics::JpegRowSink {
  std::uint32_t rows = 0;
  void begin(const DecodedJpeg&) override {}
  void row(std::uint32_t, const std::uint8_t*) override { ++rows; }
};

// Each scan costs a pass over the picture however few bytes it takes: past the limit the
// decoding stops with its own code, as at any fatal error, before a row is shown; up to it, and
// for the progressions encoders write, the file decodes.
TEST(DecodeJpeg, ProgressiveFileOfTooManyScansIsRefused) {
  const struct {
    const char* tag;
    Bytes file;
    bool decodes;
  } cases[] = {
      {"the library's standard progression, 10 scans", makeJpeg({40, 30, false, true}), true},
      {"the same, in grey, 6 scans", makeJpeg({40, 30, true, true}), true},
      {"one scan repeated up to the limit",
       testsupport::RepeatedScanJpeg(16, 16, graphics::kMaxJpegScans), true},
      {"one scan past the limit",
       testsupport::RepeatedScanJpeg(16, 16, graphics::kMaxJpegScans + 1), false},
      {"thousands of scans", testsupport::RepeatedScanJpeg(64, 64, 5000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_GT(ReadJpegHeader(c.file).width, 0u);  // the header alone is no reason to refuse
    for (bool fewColours : {false, true}) {
      const DecodedJpeg d = DecodeJpeg(c.file, fewColours);
      CountRows rows;
      const std::optional<int> code = graphics::DecodeJpegRows(c.file, fewColours, rows);
      if (c.decodes) {
        EXPECT_EQ(d.errorCode, std::nullopt);
        EXPECT_EQ(code, std::nullopt);
        EXPECT_EQ(rows.rows, ReadJpegHeader(c.file).height);
      } else {
        EXPECT_EQ(d.errorCode, graphics::kJpegTooManyScans);
        EXPECT_TRUE(d.pixels.empty());
        EXPECT_EQ(code, graphics::kJpegTooManyScans);
        EXPECT_EQ(rows.rows, 0u);
      }
    }
  }
  // Beyond all of the library's own codes, so never taken for one of them.
  EXPECT_GT(graphics::kJpegTooManyScans, static_cast<int>(JMSG_LASTMSGCODE));
}

// What the machine cannot give after all (here an address-space limit, so that an allocation
// fails) is "Out of memory", not one of the library's codes.
TEST(DecodeJpegRows, MemoryNotToBeHadIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
#endif
  const Bytes file = progressivePastTwoGiB();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256u << 20);
    const struct rlimit space { room, room };
    if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(3);
    FirstRow sink;
    try {
      graphics::DecodeJpegRows(file, false, sink);
    } catch (const sys::OutOfMemoryError& e) {
      ::_exit(std::string(e.what()) == "Out of memory" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: no such error, 3: no limit set";
}

}  // namespace
