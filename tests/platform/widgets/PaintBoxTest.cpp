// The paint box's canvas: the rule of its lines. (The preview's frame, drawn with it, is tested on
// the window in tests/ui.)

#include <QtTest>
#include <set>
#include <utility>

#include "platform/widgets/PaintBox.h"

using Pixel = std::pair<int, int>;
using Points = std::vector<Pixel>;
using Segment = std::pair<QPoint, QPoint>;  // a MoveTo and a LineTo

class PaintBoxTest : public QObject {
  Q_OBJECT

 private slots:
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
      QPainter painter(&target);
      TCanvas canvas(painter);
      for (const auto& [from, to] : segments) {
        if (from != QPoint(-1, -1)) canvas.MoveTo(from.x(), from.y());
        canvas.LineTo(to.x(), to.y());
      }
    }
    std::set<Pixel> drawn;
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
    const std::set<Pixel> want(pixels.begin(), pixels.end());
    QVERIFY(drawn == want);
  }
};

QTEST_MAIN(PaintBoxTest)
#include "PaintBoxTest.moc"
