// The preview pane as the window builds it: an image control with a paint box over it drawing
// the frame, on a panel of button-face colour. Also the canvas's line rule on its own.

#include <QDir>
#include <QPalette>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <set>
#include <utility>

#include "platform/widgets/Image.h"
#include "platform/widgets/PaintBox.h"
#include "support/BmpBuilder.h"

using Pixel = std::pair<int, int>;
using Points = std::vector<Pixel>;
using Segment = std::pair<QPoint, QPoint>;  // a MoveTo and a LineTo

namespace {

// Panel, picture and the black frame have three distinct colours, so a pixel's colour tells which
// layer is visible there.
const QColor kPanel(212, 208, 200);
const QColor kPicture(30, 160, 90);
constexpr int kLeft = 20, kTop = 10;  // where the pane sits on the panel

// Writes a 5 x 3 picture of one colour. A single colour stays the same when stretched, so tests
// can compare exact pixels at the control's size. The stream closes on return, so the file is
// complete before a test loads it.
void writeSolidBmp(const std::string& name, QColor colour) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 5 * 3; ++i) {
    rgb.insert(rgb.end(),
               {static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
                static_cast<std::uint8_t>(colour.blue())});
  }
  const auto bytes = testsupport::BmpBuilder::rgb24(5, 3, rgb).build();
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The panel is the Qt parent of both controls and deletes them; the two pointers do not own
// anything and are valid as long as the Pane lives.
struct Pane {
  QWidget panel;
  TImage* image;
  TPaintBox* frame;

  Pane() {
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, kPanel);
    panel.setPalette(palette);
    panel.setAutoFillBackground(true);
    panel.resize(160, 130);
    image = new TImage(&panel);  // made first, so the paint box lies above it
    image->setGeometry(kLeft, kTop, 120, 100);
    frame = new TPaintBox(&panel);
    // One pixel wider and taller than the image, which covers 0 to 119 by 0 to 99. The right line
    // at x = 120 and the bottom line at y = 100 therefore fall outside the picture, while the top
    // and left lines cover its first row and column.
    frame->setGeometry(kLeft, kTop, 121, 101);
    frame->OnPaint = [](TCanvas& canvas) {
      // There is no MoveTo before this, so it relies on the pen starting at (0, 0). A line omits
      // its end pixel, and the next one starts on it: the top draws x 0 to 119, the right side
      // then draws (120, 0) to (120, 99), and so on round, which leaves no gap at the corners.
      canvas.LineTo(120, 0);
      canvas.MoveTo(120, 0);
      canvas.LineTo(120, 100);
      canvas.MoveTo(120, 100);
      canvas.LineTo(0, 100);
      canvas.MoveTo(0, 100);
      canvas.LineTo(0, 0);
    };
  }
  // The pane's 121 x 101 area in its own coordinates.
  QImage grab() {
    // Renders the panel with its children without showing a window, then crops so that (0, 0) is
    // the pane's corner rather than the panel's.
    return panel.grab().toImage().convertToFormat(QImage::Format_RGB32).copy(kLeft, kTop, 121, 101);
  }
};

// The first pixel of the pane that differs from a frame around `inside`.
QString frameDifference(const QImage& shot, QColor inside) {
  // The bounds are inclusive because the frame's area is 121 x 101. Rows are scanned from the top,
  // and an empty string means that no pixel differs; callers compare with QString() so that a
  // failure prints the position and both colours.
  for (int y = 0; y <= 100; ++y) {
    for (int x = 0; x <= 120; ++x) {
      const bool border = x == 0 || y == 0 || x == 120 || y == 100;
      const QColor want = border ? QColor(Qt::black) : inside;
      if (shot.pixelColor(x, y) != want) {
        return QString("(%1, %2): got %3, want %4")
            .arg(x)
            .arg(y)
            .arg(shot.pixelColor(x, y).name(), want.name());
      }
    }
  }
  return {};
}

}  // namespace

class PreviewPaneTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

 private slots:
  // Qt Test runs this once before the other tests. Changing the current directory lets them load
  // "shot.bmp" by its bare name, and the temporary directory takes the file away when it is
  // destroyed.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QDir::setCurrent(dir_.path()));
    writeSolidBmp("shot.bmp", kPicture);
  }

  void emptyPaneShowsPanelInsideFrame() {
    Pane pane;
    QCOMPARE(frameDifference(pane.grab(), kPanel), QString());
  }

  void frameLiesOverPicture() {
    Pane pane;
    pane.image->loadFromFile("shot.bmp");
    const QImage shot = pane.grab();
    for (QPoint corner : {QPoint(0, 0), QPoint(120, 0), QPoint(120, 100), QPoint(0, 100)}) {
      QCOMPARE(shot.pixelColor(corner), QColor(Qt::black));
    }
    // The image control's last pixel. The bitmap is just 5 x 3, so finding its colour here means
    // it was stretched to the full 120 x 100.
    QCOMPARE(shot.pixelColor(119, 99), kPicture);
    QCOMPARE(frameDifference(shot, kPicture), QString());
  }

  void hiddenPaneKeepsItsPicture() {
    Pane pane;
    pane.image->loadFromFile("shot.bmp");
    // The result is dropped; the call makes the picture be painted once before it is hidden.
    pane.grab();
    pane.image->setVisible(false);
    // The frame must survive, as the paint box is a sibling of the image and not its child. Inside
    // it the panel shows again.
    QCOMPARE(frameDifference(pane.grab(), kPanel), QString());
    QVERIFY(pane.image->hasPicture());
    pane.image->setVisible(true);
    QCOMPARE(frameDifference(pane.grab(), kPicture), QString());
  }

  void clicksPassThroughTheFrame() {
    Pane pane;
    // The paint box lies on top at this point, yet childAt must return the image, which it does
    // when the upper widget is transparent to the mouse. The cast gives QCOMPARE two operands of
    // the same type.
    QCOMPARE(pane.panel.childAt(kLeft + 60, kTop + 50), static_cast<QWidget*>(pane.image));
  }

  // Each line from the pen to its end, leaving out the end pixel.
  void lineLeavesOutItsEnd_data() {
    QTest::addColumn<std::vector<Segment>>("segments");
    QTest::addColumn<Points>("pixels");
    auto one = [](QPoint from, QPoint to) { return std::vector<Segment>{{from, to}}; };
    QTest::newRow("rightwards") << one({1, 2}, {5, 2}) << Points{{1, 2}, {2, 2}, {3, 2}, {4, 2}};
    QTest::newRow("leftwards") << one({5, 2}, {1, 2}) << Points{{5, 2}, {4, 2}, {3, 2}, {2, 2}};
    QTest::newRow("downwards") << one({3, 0}, {3, 3}) << Points{{3, 0}, {3, 1}, {3, 2}};
    QTest::newRow("upwards") << one({3, 3}, {3, 0}) << Points{{3, 3}, {3, 2}, {3, 1}};
    QTest::newRow("diagonal") << one({0, 0}, {3, 3}) << Points{{0, 0}, {1, 1}, {2, 2}};
    // The line rises 1 in 3, and y goes to the nearest row: at x = 2 it is 0.67, drawn at 1, and
    // at x = 5 it is 1.67, drawn at 2. The end (6, 2) is left out.
    QTest::newRow("shallow") << one({0, 0}, {6, 2})
                             << Points{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}};
    QTest::newRow("to the pen itself") << one({4, 4}, {4, 4}) << Points{};
    // With no MoveTo between, the second line starts where the first left the pen.
    QTest::newRow("pen stays at the end")
        << std::vector<Segment>{{{0, 0}, {2, 0}}, {{-1, -1}, {2, 2}}}
        << Points{{0, 0}, {1, 0}, {2, 0}, {2, 1}};
  }
  void lineLeavesOutItsEnd() {
    QFETCH(std::vector<Segment>, segments);
    QFETCH(Points, pixels);
    QImage target(10, 10, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
      // The inner scope ends the painter before the image's pixels are read.
      QPainter painter(&target);
      TCanvas canvas(painter);
      for (const auto& [from, to] : segments) {
        // (-1, -1) is a marker for "no MoveTo", not a position. In the last row the first line
        // leaves the pen at (2, 0), so the second one draws (2, 0) and (2, 1).
        if (from != QPoint(-1, -1)) canvas.MoveTo(from.x(), from.y());
        canvas.LineTo(to.x(), to.y());
      }
    }
    std::set<Pixel> drawn;
    // The whole image is scanned, not just the expected points, so a stray pixel fails the test
    // too.
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const QColor c = target.pixelColor(x, y);
        if (c == QColor(Qt::black)) {
          drawn.insert({x, y});
        } else {
          QCOMPARE(c, QColor(Qt::white));  // no grey from smoothing
        }
      }
    }
    // As sets, the two sides compare without regard to drawing order, so the rows can list pixels
    // in the direction of the line.
    const std::set<Pixel> want(pixels.begin(), pixels.end());
    QVERIFY(drawn == want);
  }
};

QTEST_MAIN(PreviewPaneTest)
#include "PreviewPaneTest.moc"
