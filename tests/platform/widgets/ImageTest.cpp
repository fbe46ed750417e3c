// The image control: which graphic a name loads, how pictures are stretched to the control,
// when a JPEG picture decodes, and what a failed load or decode leaves behind.

#include <sys/stat.h>
#include <sys/types.h>

#include <QDir>
#include <QPalette>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <fstream>

// libjpeg needs size_t and FILE declared first; jerror.h gives its message codes.
#include <jerror.h>
#include <jpeglib.h>

#include "platform/graphics/Bmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "platform/widgets/Image.h"
#include "platform/widgets/Picture.h"
#include "support/BmpBuilder.h"
#include "support/BmpOracle.h"
#include "support/LibjpegFile.h"

using testsupport::BmpBuilder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Size in pixels of the control in each Pane. It divides unevenly into the test pictures, so
// rounding in the stretch shows up.
constexpr int kW = 120, kH = 100;
// Where the control paints nothing this colour shows through, so a solid image of it is the
// expected result for an undrawn picture.
const QColor kPanel(212, 208, 200);  // the panel's button face

// Writes relative to the current directory, which initTestCase sets to the temporary one. An
// existing file is truncated, and empty bytes give a zero-byte file, which several tests rely on.
void writeFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // On failure QVERIFY marks the running test as failed and returns from this helper only.
  QVERIFY(out.good());
}

// A picture of distinct colours, red from x and green from y.
Bytes gradient(int width, int height) {
  Bytes rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Dividing by width - 1 makes the last column exactly 255: at width 16 each step is 17, and
      // x = 15 gives 255. The max keeps a one-pixel width from dividing by zero.
      rgb.push_back(static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)));
      rgb.push_back(static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1)));
      rgb.push_back(77);
    }
  }
  return rgb;
}

// Sixteen equal pixels, so the stretched result is one flat colour and can be compared with
// solid().
Bytes solidBmp(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes rgb;
  for (int i = 0; i < 4 * 4; ++i) rgb.insert(rgb.end(), {r, g, b});
  return BmpBuilder::rgb24(4, 4, rgb).build();
}

Bytes encodeJpeg(int width, int height, const Bytes& rgb) {
  // Declared before the encoder that writes into it, so it is destroyed after it. The bytes are
  // copied out before both go.
  graphics::JpegBuffer buffer;
  graphics::JpegEncoder encoder(static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height), graphics::JpegRowFormat::Rgb,
                                buffer);
  for (int y = 0; y < height; ++y)
    encoder.writeRow(rgb.data() + static_cast<std::size_t>(y) * width * 3);
  // The encoder must finish before the buffer is read, because the closing part of the file is
  // only complete then.
  encoder.finish();
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// A four-component picture as prepress programs write it, with Adobe's marker and its inverted
// samples (255: no ink), stored as CMYK or YCCK.
Bytes encodeInkJpeg(int width, int height, J_COLOR_SPACE stored) {
  return testsupport::LibjpegFile(
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 4, JCS_CMYK,
      [&](jpeg_compress_struct& cinfo) { jpeg_set_colorspace(&cinfo, stored); },
      [&](std::uint32_t row, std::uint8_t* samples) {
        const int y = static_cast<int>(row);
        for (int x = 0; x < width; ++x) {
          // Each ink follows its own pattern, so swapped channels would show. In a 64 x 40
          // picture, x = 63 and y = 39 give inks 251, 248, 152 and 0, stored inverted as 4, 7, 103
          // and 255.
          const int ink[4] = {x * 255 / width, y * 255 / height, (x + y) % 64 * 4, x % 3 * 40};
          for (int i = 0; i < 4; ++i)
            samples[static_cast<std::size_t>(x) * 4 + i] = static_cast<std::uint8_t>(255 - ink[i]);
        }
      });
}

// The library's own decoding of a file, as djpeg writes it: the oracle for JPEG pixels.
QImage djpeg(const std::string& name) {
  // Needs the djpeg program on the search path. When it cannot start or takes over 30 seconds the
  // result is a null image, so callers compare the size before they read pixels.
  QProcess p;
  p.start("djpeg", {"-ppm", QString::fromStdString(name)});
  if (!p.waitForFinished(30000)) return {};
  // The exit code is not looked at: for a cut file djpeg ends with a warning status but still
  // writes the picture, and truncatedJpegShowsItsTopPart needs that picture.
  const QByteArray out = p.readAllStandardOutput();
  QImage image;
  image.loadFromData(out, "PPM");
  return image.convertToFormat(QImage::Format_RGB32);
}

// The expected stretch: target pixel (x, y) shows source pixel (x * w / 120, y * h / 100).
template <class Pixel>
QImage stretchOf(int width, int height, Pixel pixel) {
  QImage out(kW, kH, QImage::Format_RGB32);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The division rounds down, so one source pixel is picked and nothing is blended. With width
      // 1000, x = 1 picks column 8 and x = 119 picks column 991. The 64-bit product keeps wide
      // pictures from overflowing int.
      out.setPixel(x, y,
                   pixel(static_cast<int>(std::int64_t{x} * width / kW),
                         static_cast<int>(std::int64_t{y} * height / kH)));
    }
  }
  return out;
}

// The stretch of the picture the independent decoder of the tests sees.
QImage bmpStretch(const Bytes& file) {
  const testsupport::OraclePicture picture = testsupport::OracleDecodeBmp(file);
  const auto width = static_cast<int>(picture.width);
  return stretchOf(width, static_cast<int>(picture.height), [&](int x, int y) {
    // The decoder's pixels are read as rows of three bytes per pixel, top row first and without
    // padding, whatever order and padding the file uses.
    const std::uint8_t* p = picture.rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return qRgb(p[0], p[1], p[2]);
  });
}

// The expected pane when every pixel has the same colour, at the size Pane::grab() is compared
// against.
QImage solid(QColor colour) {
  QImage out(kW, kH, QImage::Format_RGB32);
  out.fill(colour);
  return out;
}

// The image control on a panel of button-face colour, as the window has it.
struct Pane {
  // Members are built in this order, so the panel exists when the image is created as its child.
  // The panel deletes the image with its other children, which is why nothing here does.
  QWidget panel;
  TImage* image;
  // Counts calls of the handler below. They arrive through the event loop, so the count is current
  // only after grab() has returned.
  int paintErrors = 0;
  std::string lastPaintError;

  Pane() : image(new TImage(&panel)) {
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, kPanel);
    panel.setPalette(palette);
    // Without this the panel would not be sure to paint its own background, and the checks for an
    // undrawn picture could not count on kPanel.
    panel.setAutoFillBackground(true);
    panel.resize(kW, kH);
    image->setGeometry(0, 0, kW, kH);
    // The handler captures this, so a Pane must stay where it was built; its QWidget member
    // already makes it impossible to copy.
    image->onPaintError = [this](const std::exception_ptr& e) {
      ++paintErrors;
      try {
        // Rethrowing is the way to get at the exception behind the pointer. A type other than
        // sys::Error is recorded as "?", which matches no message the tests expect.
        std::rethrow_exception(e);
      } catch (const sys::Error& error) {
        lastPaintError = error.what();
      } catch (...) {
        lastPaintError = "?";
      }
    };
  }
  // Paints the pane and lets the queued reports of that paint run.
  QImage grab() {
    // Rendering the panel also paints its child, so this triggers the decoding of a JPEG that has
    // not been drawn yet. The fixed format makes the pixels comparable with the expected images.
    QImage shot = panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCoreApplication::processEvents();
    // The second round picks up events that were queued while the first was being handled.
    QCoreApplication::processEvents();
    return shot;
  }
};

// Turns the outcome of a load into text that can be compared. A load that succeeds gives "(no
// error)", which equals none of the expected messages, and exceptions of other types pass through
// to the test.
std::string loadError(TImage& image, const std::string& name) {
  try {
    image.loadFromFile(name);
  } catch (const sys::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Pixels that differ by more than `tolerance` in a channel, described for the failure message.
QString firstDifference(const QImage& got, const QImage& want, int tolerance = 0) {
  // Checked first, since the loops below read both images at the same coordinates.
  if (got.size() != want.size()) return "size differs";
  for (int y = 0; y < got.height(); ++y) {
    for (int x = 0; x < got.width(); ++x) {
      const QRgb a = got.pixel(x, y), b = want.pixel(x, y);
      // Each channel is judged by itself and alpha is ignored. The comparison is strict, so
      // tolerance 0 demands equal colours and tolerance 6 accepts a difference of 6 but not 7.
      if (std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
          std::abs(qBlue(a) - qBlue(b)) > tolerance) {
        return QString("(%1, %2): got %3, want %4")
            .arg(x)
            .arg(y)
            .arg(QColor(a).name(), QColor(b).name());
      }
    }
  }
  // Callers compare this null string with QString(), so a mismatch prints the first differing
  // pixel as the actual value.
  return {};
}

}  // namespace

// Qt Test runs initTestCase once before the other slots. A slot whose name ends in _data fills the
// table for the slot of the same name without the ending, which then runs once per row.
class ImageTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Lets the tests use bare file names. The expected messages contain the name as it was passed,
    // for example "Cannot open file missing.bmp", so a full path would break them.
    QVERIFY(QDir::setCurrent(dir_.path()));
  }

  void bitmapFillsAreaInBlocks() {
    const Bytes rgb = gradient(16, 16);
    writeFile("blocks.bmp", BmpBuilder::rgb24(16, 16, rgb).build());
    Pane pane;
    pane.image->loadFromFile("blocks.bmp");
    // Sixteen columns over 120 make blocks 7 or 8 pixels wide: target columns 0 to 7 show source
    // column 0, and 8 to 14 show column 1. Any smoothing would fail the exact comparison.
    const QImage want = stretchOf(16, 16, [&](int x, int y) {
      const std::uint8_t* p = rgb.data() + (y * 16 + x) * 3;
      return qRgb(p[0], p[1], p[2]);
    });
    QCOMPARE(firstDifference(pane.grab(), want), QString());
  }

  // Every pixel layout the reader knows, stretched, against the independent decoder.
  void bitmapLayoutsStretch_data() {
    QTest::addColumn<Bytes>("file");
    std::vector<testsupport::Rgb> palette;
    for (int i = 0; i < 16; ++i) {
      // All three components differ from entry to entry, so a wrong index changes the colour.
      // Entry 15 is (240, 120, 75), so no component leaves the byte range.
      palette.push_back({static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 9),
                         static_cast<std::uint8_t>(i * 5)});
    }
    // Row bytes from a fixed sequence: every bit of a packed byte matters.
    auto rowsOf = [](std::size_t rowBytes, int height, std::uint8_t mask) {
      std::vector<Bytes> rows;
      // The sequence restarts in each call, and the unsigned arithmetic wraps in a defined way, so
      // every run tests the same bytes.
      std::uint32_t seed = 12345;
      for (int y = 0; y < height; ++y) {
        Bytes row(rowBytes);
        for (auto& b : row) {
          seed = seed * 1103515245u + 12345u;
          // The mask limits what a byte may hold. Rows of 8-bit indices use 0x0F because the
          // palette has only 16 entries.
          b = static_cast<std::uint8_t>((seed >> 16) & mask);
        }
        rows.push_back(row);
      }
      return rows;
    };
    // Thirteen pixels take two bytes, with three bits left over, so a reader that ignores the
    // width within the last byte would be noticed.
    QTest::newRow("1-bit, 13 wide") << BmpBuilder()
                                           .width(13)
                                           .height(9)
                                           .bits(1)
                                           .palette({palette[3], palette[12]})
                                           .rows(rowsOf(2, 9, 0xFF))
                                           .build();
    // With an odd width the last byte holds one pixel and a spare nibble. Each nibble from 0 to 15
    // has a palette entry, so the full mask is fine here.
    QTest::newRow("4-bit, 11 wide") << BmpBuilder()
                                           .width(11)
                                           .height(7)
                                           .bits(4)
                                           .palette(palette)
                                           .rows(rowsOf(6, 7, 0xFF))
                                           .build();
    QTest::newRow("8-bit, 7 wide") << BmpBuilder()
                                          .width(7)
                                          .height(5)
                                          .bits(8)
                                          .palette(palette)
                                          .rows(rowsOf(7, 5, 0x0F))
                                          .build();
    QTest::newRow("16-bit 5-5-5")
        << BmpBuilder().width(9).height(6).bits(16).rows(rowsOf(18, 6, 0xFF)).build();
    // Compression 3 means the masks in the file say where each colour lies. Green has six bits
    // here, unlike in the 5-5-5 row above.
    QTest::newRow("16-bit 5-6-5 fields") << BmpBuilder()
                                                .width(9)
                                                .height(6)
                                                .bits(16)
                                                .compression(3)
                                                .masks(0xF800, 0x07E0, 0x001F)
                                                .rows(rowsOf(18, 6, 0xFF))
                                                .build();
    // A negative height marks rows stored from the top down, so this picture has four rows and
    // must not be flipped.
    QTest::newRow("24-bit top-down")
        << BmpBuilder().width(5).height(-4).bits(24).rows(rowsOf(15, 4, 0xFF)).build();
    // Here the width shrinks, so most columns are skipped, while three rows are stretched to the
    // full height.
    QTest::newRow("24-bit 1000 x 3, reduced")
        << BmpBuilder().width(1000).height(3).bits(24).rows(rowsOf(3000, 3, 0xFF)).build();
    QTest::newRow("32-bit")
        << BmpBuilder().width(6).height(6).bits(32).rows(rowsOf(24, 6, 0xFF)).build();
    // These masks put red in the lowest byte, the reverse of the plain 32-bit layout, so a reader
    // that ignored them would swap red and blue.
    QTest::newRow("32-bit fields") << BmpBuilder()
                                          .width(6)
                                          .height(6)
                                          .bits(32)
                                          .compression(3)
                                          .masks(0x000000FF, 0x0000FF00, 0x00FF0000)
                                          .rows(rowsOf(24, 6, 0xFF))
                                          .build();
    // Runs per row: 3 of index 1, 4 of index 2, end of line; end of bitmap.
    QTest::newRow("RLE8") << BmpBuilder()
                                 .width(7)
                                 .height(2)
                                 .bits(8)
                                 .compression(1)
                                 .palette(palette)
                                 .pixels({3, 1, 4, 2, 0, 0, 2, 5, 5, 9, 0, 0, 0, 1})
                                 .build();
    // A run byte holds two indices used in turn: 5, 0x12 gives 1 2 1 2 1, and 2, 0x30 gives 3 0,
    // together the seven pixels of a row. The second row is one run alternating 14 and 4.
    QTest::newRow("RLE4") << BmpBuilder()
                                 .width(7)
                                 .height(2)
                                 .bits(4)
                                 .compression(2)
                                 .palette(palette)
                                 .pixels({5, 0x12, 2, 0x30, 0, 0, 7, 0xE4, 0, 0, 0, 1})
                                 .build();
  }
  void bitmapLayoutsStretch() {
    QFETCH(Bytes, file);
    writeFile("layout.bmp", file);
    Pane pane;
    pane.image->loadFromFile("layout.bmp");
    // Nothing is allowed to differ: the control's drawing and the independent decoder must agree
    // in every pixel.
    QCOMPARE(firstDifference(pane.grab(), bmpStretch(file)), QString());
  }

  // A header claiming a picture of 2^30 x 2^20 pixels over a file of a few bytes: the missing
  // pixels are colour-table entry 0, as for any file cut short, and only the pixels the stretch
  // picks are made (this once gave "Out of memory").
  void bitmapClaimingAHugePictureOverATinyFileShowsItsMissingPixels() {
    // The eight bytes present select entry 1, but they belong to the bottom row, since rows are
    // stored bottom up. The last target row picks source row 99 * 2^20 / 100 = 1038090, well above
    // the bottom one, so no pixel of entry 1 is ever picked.
    writeFile("huge.bmp", BmpBuilder()
                              .width(1 << 30)
                              .height(1 << 20)
                              .bits(1)
                              .palette({{10, 20, 30}, {200, 100, 50}})
                              .pixels(Bytes(8, 0xFF))
                              .build());
    Pane pane;
    pane.image->loadFromFile("huge.bmp");
    QCOMPARE(firstDifference(pane.grab(), solid(QColor(10, 20, 30))), QString());
  }

  void jpegStretchedDistorted() {
    // Bands of 100 columns, black and white in turn: each becomes 12 columns of the whole height.
    Bytes rgb;
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 1000; ++x) {
        const std::uint8_t v = (x / 100) % 2 ? 255 : 0;
        rgb.insert(rgb.end(), {v, v, v});
      }
    }
    writeFile("wide.jpg", encodeJpeg(1000, 10, rgb));
    Pane pane;
    pane.image->loadFromFile("wide.jpg");
    const QImage shot = pane.grab();
    for (int band = 0; band < 10; ++band) {
      for (int y : {0, 50, 99}) {
        // Samples the middle of a band, away from blurred JPEG edges: in band 3, x = 42 picks
        // source column 350. The three heights show that the band fills the control from top to
        // bottom.
        const int grey = qGray(shot.pixel(band * 12 + 6, y));
        QVERIFY2(band % 2 ? grey > 200 : grey < 55, qPrintable(QString("band %1").arg(band)));
      }
    }
    const QImage decoded = djpeg("wide.jpg");
    QCOMPARE(decoded.size(), QSize(1000, 10));
    // The bands above prove the layout with loose limits; this compares every pixel exactly with
    // the library's own decoding.
    const QImage want = stretchOf(1000, 10, [&](int x, int y) { return decoded.pixel(x, y); });
    QCOMPARE(firstDifference(shot, want), QString());
    QCOMPARE(pane.paintErrors, 0);
  }

  // Greyscale pictures decode to palette indices: they must come out as their grey levels.
  void greyscaleJpegDrawsItsGreys() {
    // A binary PGM header for 64 x 32 pixels with a maximum of 255, followed by one byte per
    // pixel. The levels climb by 4 from 0 to 252 across each row.
    QByteArray pgm("P5 64 32 255\n");
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) pgm.append(static_cast<char>(x * 4));
    }
    QProcess cjpeg;
    cjpeg.start("cjpeg", {"-quality", "95", "-outfile", "grey.jpg"});
    QVERIFY(cjpeg.waitForStarted());
    cjpeg.write(pgm);
    // Ends the program's standard input once the pending bytes are written, so that it sees the
    // end of the picture.
    cjpeg.closeWriteChannel();
    QVERIFY(cjpeg.waitForFinished(30000));
    QCOMPARE(cjpeg.exitCode(), 0);

    Pane pane;
    pane.image->loadFromFile("grey.jpg");
    const QImage decoded = djpeg("grey.jpg");
    QCOMPARE(decoded.size(), QSize(64, 32));
    // 236 levels with dithering stay within a few steps of the full-depth decoding.
    QCOMPARE(
        firstDifference(pane.grab(),
                        stretchOf(64, 32, [&](int x, int y) { return decoded.pixel(x, y); }), 6),
        QString());
    QCOMPARE(pane.paintErrors, 0);
  }

  // Print files previewed like any other: drawn as djpeg makes RGB of them, without an error.
  void fourComponentJpegDrawsLikeDjpeg_data() {
    QTest::addColumn<int>("stored");
    QTest::newRow("CMYK") << static_cast<int>(JCS_CMYK);
    QTest::newRow("YCCK") << static_cast<int>(JCS_YCCK);
  }
  void fourComponentJpegDrawsLikeDjpeg() {
    QFETCH(int, stored);
    writeFile("print.jpg", encodeInkJpeg(64, 40, static_cast<J_COLOR_SPACE>(stored)));
    Pane pane;
    pane.image->loadFromFile("print.jpg");
    const QImage shot = pane.grab();
    // The errors are checked before the pixels, so a failed decode is reported as such and not as
    // a colour difference.
    QCOMPARE(pane.paintErrors, 0);
    QCOMPARE(pane.lastPaintError, std::string());
    const QImage decoded = djpeg("print.jpg");
    QCOMPARE(decoded.size(), QSize(64, 40));
    QCOMPARE(
        firstDifference(shot, stretchOf(64, 40, [&](int x, int y) { return decoded.pixel(x, y); })),
        QString());
  }

  void jpegDecodesAtFirstPaint() {
    writeFile("late.jpg", encodeJpeg(16, 8, gradient(16, 8)));
    Pane pane;
    pane.image->loadFromFile("late.jpg");
    // The picture keeps the graphic; this pointer only watches it across the paint. The size is
    // already known from the load, while decoded() turns true only when grab() draws.
    auto* jpeg = dynamic_cast<TJPEGImage*>(pane.image->picture().Graphic());
    QVERIFY(jpeg != nullptr);
    QCOMPARE(jpeg->width(), 16u);
    QCOMPARE(jpeg->height(), 8u);
    QVERIFY(!jpeg->decoded());
    pane.grab();
    QVERIFY(jpeg->decoded());
  }

  // An empty JPEG loads without complaint and fails only when decoded. The failure is reported on
  // the first paint, and the second paint shows the bare panel again without a new report.
  void zeroByteJpegReportsOnceAtFirstPaint() {
    writeFile("empty.jpg", {});
    Pane pane;
    pane.image->loadFromFile("empty.jpg");  // no header step, no error
    QVERIFY(pane.image->hasPicture());
    QCOMPARE(pane.paintErrors, 0);
    QCOMPARE(firstDifference(pane.grab(), solid(kPanel)), QString());
    QCOMPARE(pane.paintErrors, 1);
    // The number comes from the library's own header, as its numbering may differ between libjpeg
    // variants.
    QCOMPARE(pane.lastPaintError, "JPEG error #" + std::to_string(JERR_INPUT_EMPTY));
    QCOMPARE(firstDifference(pane.grab(), solid(kPanel)), QString());
    QCOMPARE(pane.paintErrors, 1);
  }

  void paintErrorWithoutHandlerIsDropped() {
    writeFile("empty.jpeg", {});
    Pane pane;
    // With no handler set, the same failing paint must neither call the empty function nor let the
    // exception out.
    pane.image->onPaintError = nullptr;
    pane.image->loadFromFile("empty.jpeg");
    QCOMPARE(firstDifference(pane.grab(), solid(kPanel)), QString());
  }

  void truncatedJpegShowsItsTopPart() {
    // A tall strip, light above and dark below, textured so that every block row costs about
    // the same bytes; the cut keeps about a quarter of the entropy-coded data.
    Bytes rgb;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int base = y < 128 ? 235 : 0;
        // Pixels alternate between 235 and 255 above and between 0 and 20 below, so the sum stays
        // within a byte.
        const auto v = static_cast<std::uint8_t>(base + ((x + y) % 2) * 20);
        rgb.insert(rgb.end(), {v, v, v});
      }
    }
    Bytes file = encodeJpeg(16, 256, rgb);
    std::size_t scan = 0;
    for (std::size_t i = 0; i + 1 < file.size(); ++i) {
      // Finds the start-of-scan marker. Inside entropy-coded data a 0xFF byte is followed by a
      // stuffed zero or a restart marker, so this pair cannot turn up there by chance.
      if (file[i] == 0xFF && file[i + 1] == 0xDA) scan = i;
    }
    QVERIFY(scan > 0);
    // Keeps all the headers, with their tables, and a quarter of what follows the marker's start,
    // so the decoder can begin but runs out of data.
    file.resize(scan + (file.size() - scan) / 4);
    writeFile("cut.jpg", file);
    Pane pane;
    pane.image->loadFromFile("cut.jpg");
    const QImage shot = pane.grab();
    QCOMPARE(pane.paintErrors, 0);
    // Target row 5 picks source row 12, within the kept data. Row 95 picks source row 243, where
    // the whole picture would have greys near 0 to 20, so a value above 60 shows the dark part is
    // absent.
    QVERIFY(qGray(shot.pixel(60, 5)) > 200);
    // The dark lower part lies beyond the data: it does not appear.
    QVERIFY(qGray(shot.pixel(60, 95)) > 60);
    const QImage decoded = djpeg("cut.jpg");
    QCOMPARE(decoded.size(), QSize(16, 256));
    QCOMPARE(firstDifference(shot,
                             stretchOf(16, 256, [&](int x, int y) { return decoded.pixel(x, y); })),
             QString());
  }

  void nameChoosesGraphic_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("bitmap");
    QTest::newRow("upper-case BMP") << "SHOT.BMP" << true;
    QTest::newRow("only the extension") << ".bmp" << true;
    QTest::newRow("mixed-case JPG") << "Photo.JPG" << false;
    QTest::newRow("jpeg") << "photo.jpeg" << false;
    QTest::newRow("last dot counts") << "a.bmp.JpEg" << false;
  }
  void nameChoosesGraphic() {
    QFETCH(QString, name);
    QFETCH(bool, bitmap);
    const std::string file = name.toStdString();
    // The contents match the graphic the name should choose, so a wrong choice would also fail in
    // the load itself.
    writeFile(file, bitmap ? solidBmp(1, 2, 3) : encodeJpeg(8, 8, gradient(8, 8)));
    TImage image;
    image.loadFromFile(file);
    TGraphic* graphic = image.picture().Graphic();
    // Both casts are checked, so a null graphic or one of a third type cannot pass.
    QCOMPARE(dynamic_cast<TBitmap*>(graphic) != nullptr, bitmap);
    QCOMPARE(dynamic_cast<TJPEGImage*>(graphic) != nullptr, !bitmap);
  }

  // A failed load reports its error and leaves the picture that was there.
  void failedLoadKeepsPicture_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<Bytes>("contents");  // not written when empty and the name has "missing"
    QTest::addColumn<QString>("message");
    const std::string words = "A few lines of text, saved under a picture's name by mistake.\n";
    const Bytes text(words.begin(), words.end());
    QTest::newRow("missing bitmap") << "missing.bmp" << Bytes{} << "Cannot open file missing.bmp";
    QTest::newRow("missing JPEG") << "missing.jpg" << Bytes{} << "Cannot open file missing.jpg";
    QTest::newRow("FIFO bitmap") << "fifo.bmp" << Bytes{} << "Cannot open file fifo.bmp";
    QTest::newRow("FIFO JPEG") << "fifo.jpeg" << Bytes{} << "Cannot open file fifo.jpeg";
    QTest::newRow("text as bitmap") << "notes.bmp" << text << "Bitmap image is not valid";
    QTest::newRow("bitmap with two planes")
        << "planes.bmp" << BmpBuilder().planes(2).build() << "Bitmap image is not valid";
    QTest::newRow("bitmap cut in its header")
        << "short.bmp" << BmpBuilder().truncate(20).build() << "Stream read error";
    // Text does not begin with the start-of-image marker, so this one fails while loading, unlike
    // the zero-byte JPEG, which waits until it is painted.
    QTest::newRow("text as JPEG") << "notes.jpg" << text
                                  << QString("JPEG error #%1").arg(JERR_NO_SOI);
    QTest::newRow("unregistered extension")
        << "a.gif" << text << "Unknown picture file extension (.gif)";
  }
  void failedLoadKeepsPicture() {
    QFETCH(QString, name);
    QFETCH(Bytes, contents);
    QFETCH(QString, message);
    const std::string file = name.toStdString();
    // Clears a leftover of the same name, since mkfifo fails if the path exists. The result is
    // ignored because usually there is nothing to remove.
    std::remove(file.c_str());
    if (name.startsWith("fifo")) {
      // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
      // The load has to report an error instead of waiting.
      QCOMPARE(::mkfifo(file.c_str(), 0600), 0);
    } else if (!name.startsWith("missing")) {
      writeFile(file, contents);
    }

    // First the failure on a control that never had a picture: it must stay empty. The second pane
    // below repeats it with a picture already drawn.
    Pane fresh;
    QCOMPARE(QString::fromStdString(loadError(*fresh.image, file)), message);
    QVERIFY(!fresh.image->hasPicture());
    QCOMPARE(firstDifference(fresh.grab(), solid(kPanel)), QString());

    writeFile("good.bmp", solidBmp(200, 30, 40));
    Pane pane;
    pane.image->loadFromFile("good.bmp");
    const QImage before = pane.grab();
    QCOMPARE(firstDifference(before, solid(QColor(200, 30, 40))), QString());
    QCOMPARE(QString::fromStdString(loadError(*pane.image, file)), message);
    // Painting again after the failure is what proves the old picture is still whole, not merely
    // still referred to.
    QCOMPARE(firstDifference(pane.grab(), before), QString());
  }

  void newPictureReplacesDrawnOne() {
    writeFile("red.bmp", solidBmp(255, 0, 0));
    writeFile("blue.bmp", solidBmp(0, 0, 255));
    Pane pane;
    pane.image->loadFromFile("red.bmp");
    // The first picture is painted before the second is loaded, so anything kept from drawing red
    // would show up in the blue comparison.
    QCOMPARE(firstDifference(pane.grab(), solid(Qt::red)), QString());
    pane.image->loadFromFile("blue.bmp");
    QCOMPARE(firstDifference(pane.grab(), solid(Qt::blue)), QString());
  }

  // An empty bitmap file counts as a successful load, in contrast to the broken ones in
  // failedLoadKeepsPicture: it replaces the red picture, leaves hasPicture() true and paints
  // nothing, without an error.
  void zeroByteBitmapDrawsNothing() {
    writeFile("red.bmp", solidBmp(255, 0, 0));
    writeFile("empty.bmp", {});
    Pane pane;
    pane.image->loadFromFile("red.bmp");
    pane.grab();
    pane.image->loadFromFile("empty.bmp");
    QVERIFY(pane.image->hasPicture());
    QCOMPARE(firstDifference(pane.grab(), solid(kPanel)), QString());
    QCOMPARE(pane.paintErrors, 0);
  }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(ImageTest)
#include "ImageTest.moc"
